#pragma once

// The framework's own commands by name: which family answers each, and
// which are answered "not supported" on purpose.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/call.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace desktop {

class CommandTable {
 public:
  // Answers every command of one family; the access rule has already
  // admitted the call. Runs on the main thread.
  using Handler = std::function<Result<json::Value>(const Call&)>;
  struct Entry {
    Handler handler;
    bool supported = true;  // false: an explicit "not supported" answer
  };

  // Registers `family` for each of `names`; a name registered twice is a
  // mistake in the table and keeps its first handler.
  void add(std::span<const std::string_view> names, Handler family);
  // Names the platform knows and refuses to carry out, each answered with
  // the family's refusal.
  void unsupported(std::span<const std::string_view> names, Handler refusal);

  const Entry* find(std::string_view command) const;
  // Every registered name, in byte order.
  std::vector<std::string> names() const;
  std::vector<std::string> unsupported_names() const;

 private:
  void put(std::span<const std::string_view> names, const Handler& handler, bool supported);
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace desktop
