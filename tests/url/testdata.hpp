#pragma once

// Reading the URL conformance data (tests/data/whatwg-url).

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "support/json.hpp"

namespace testdata {

// The suite is written for a JavaScript engine, where a lone surrogate in a
// string reaches the URL code as U+FFFD; the JSON reader rightly refuses lone
// surrogates, so they are replaced before reading.
inline std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&](std::size_t i, char first_lo, char first_hi) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 3])));
    return a == 'd' && b >= first_lo && b <= first_hi;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += text.substr(i, 2);
      i += 2;
      continue;
    }
    if (surrogate_at(i, '8', 'b')) {
      if (surrogate_at(i + 6, 'c', 'f')) {
        out += text.substr(i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    if (surrogate_at(i, 'c', 'f')) {
      out += "\\uFFFD";
      i += 6;
      continue;
    }
    out += text[i++];
  }
  return out;
}

inline json::Value load(const std::string& name) {
  std::ifstream in(std::string(QOR_TESTDATA_DIR) + "/whatwg-url/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::read(replace_lone_surrogates(text.str()));
  EXPECT_TRUE(value.has_value()) << name << ": " << (value ? "" : value.error());
  return value ? *value : json::Value();
}

}  // namespace testdata
