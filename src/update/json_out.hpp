#pragma once

// Receivers of compact JSON text written in pieces.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace update {

// Receivers of compact JSON text in pieces. Large state documents are
// measured and then written to their file piece by piece, so that a state
// write never holds a second whole copy of a document of up to 96 MiB.
using JsonOut = json::Sink;

// Collects the text.
class StringOut final : public JsonOut {
 public:
  explicit StringOut(std::string& out) : out_(out) {}
  void append(std::string_view text) override { out_.append(text); }

 private:
  std::string& out_;
};

// Only counts the bytes.
class CountOut final : public JsonOut {
 public:
  void append(std::string_view text) override { size_ += text.size(); }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// Exactly the bytes of json::write(value), handed over in pieces.
inline void emit(const json::Value& value, JsonOut& out) { json::write(value, out); }
inline void emit_string(std::string_view text, JsonOut& out) { json::write_string(text, out); }

}  // namespace update
