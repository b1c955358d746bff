/*
 * Checks that update::emit, which writes a json::Value to an output sink in pieces, produces
 * exactly the bytes of json::write. It checks every suite document the lenient reader accepts and
 * a hand-built value with control characters and edge-case numbers. Each check runs emit twice:
 * once into StringOut to compare text, and once into CountOut to confirm that the counted size
 * equals that text's length.
 */
#include "update/json_out.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/json.hpp"

namespace {

// State files are streamed in pieces; the pieces must add up to exactly the
// bytes of the compact writer, or records would read back differently.
void expect_same_as_writer(const json::Value& value, const std::string& label) {
  std::string pieces;
  update::StringOut out(pieces);
  update::emit(value, out);
  EXPECT_EQ(pieces, json::write(value)) << label;
  update::CountOut count;
  update::emit(value, count);
  EXPECT_EQ(count.size(), pieces.size()) << label;
}

TEST(Emit, MatchesTheWriterOnEveryAcceptedConformanceDocument) {
  int compared = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QOR_TESTDATA_DIR) +
                                                           "/json-test-suite/test_parsing")) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("y_")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto value = json::read(text.str());
    // Files the lenient reader refuses are skipped, not failed, since only emit is under test
    // here.
    if (!value) continue;
    expect_same_as_writer(*value, name);
    ++compared;
  }
  // Without this floor a missing or emptied directory would pass with no comparisons.
  EXPECT_GT(compared, 90);
}

TEST(Emit, MatchesTheWriterOnEscapesAndNumbers) {
  std::string all_controls;
  // Every control byte from 0x00 to 0x1F, so each escape form the writer uses gets compared.
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  json::Object o;
  o["controls"] = json::Value(all_controls + "\"\\/\x7f\xc3\xa9");
  // A key holding a newline, then edge numbers: negative zero, a large double, an inexact decimal,
  // the largest uint64, and the smallest int64, spelled -9223372036854775807 - 1 because the
  // positive literal does not fit in int64.
  o["\n key"] = json::Value(json::Array{json::Value(-0.0), json::Value(1e300), json::Value(0.1),
                                        json::Value(std::uint64_t{18446744073709551615u}),
                                        json::Value(std::int64_t{-9223372036854775807 - 1})});
  o["empty"] = json::Value(json::Object{});
  o["nothing"] = json::Value();
  o["yes"] = json::Value(true);
  expect_same_as_writer(json::Value(std::move(o)), "constructed");
}

}  // namespace
