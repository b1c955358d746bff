/*
 * Checks the json library's reader, writer and Value tree against fixed cases and randomized
 * inputs. Numbers must keep the kind they were written in (unsigned, signed or double) and round
 * exactly. Strings must decode escapes, and bad UTF-8 or control bytes must be refused at the same
 * reported position wherever they fall. Writing is compact, with object keys in byte order. Read
 * trees are edited, split, moved across threads and outlive their root, and
 * json::mapped_tree_bytes must return to its starting figure once every part is gone; errors are
 * compared as full messages ending in a line and column, for read and read_unique alike.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using json::Array;
using json::Kind;
using json::Object;
using json::Value;

// Reads text expecting success; on failure it records a non-fatal test failure with the reader's
// message and returns a default Value, so the calling test keeps running. The value is copied out
// of the result, unlike read_moved further down.
Value read_ok(std::string_view text) {
  auto r = json::read(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << r.error();
  return r ? *r : Value();
}

// Wraps inner in depth copies of open and close, e.g. nested(2, "[", "", "]") gives "[[]]"; the
// depth tests count the containers each copy of open adds, which is two for an open like {"a":[.
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// ---------------------------------------------------------------------------
// Numbers keep the kind they were written in.

struct NumberCase {
  const char* text;
  // The value the text must read as; its kind is compared as well, so 7u and 7.0 are different
  // expectations.
  Value expected;
  // Exact output of json::write for the read value, which need not match the input: "100000.0"
  // writes as "1e5" and "-0" as "-0.0".
  const char* written;
};

TEST(JsonNumbers, KindAndValueAndWrittenForm) {
  // Smallest positive subnormal double, the value "5e-324" must read as.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // Integers that fit stay integers: 18446744073709551615 is the uint64 maximum, and one more
  // becomes a double that writes with a trailing .0 so it reads back as a double. Negative
  // integers are signed down to the int64 minimum; one below it becomes a double whose nearest
  // value writes as -9223372036854775808.0.
  const std::vector<NumberCase> cases = {
      {"0", Value(0u), "0"},
      {"7", Value(7u), "7"},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"18446744073709551616", Value(18446744073709551616.0), "18446744073709551616.0"},
      {"-1", Value(std::int64_t{-1}), "-1"},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"-9223372036854775809", Value(-9223372036854775809.0), "-9223372036854775808.0"},
      {"-0", Value(-0.0), "-0.0"},
      {"-0.0", Value(-0.0), "-0.0"},
      {"0.0", Value(0.0), "0.0"},
      {"1.0", Value(1.0), "1.0"},
      {"1e2", Value(100.0), "100.0"},
      {"1E+2", Value(100.0), "100.0"},
      {"0e0", Value(0.0), "0.0"},
      {"1.5", Value(1.5), "1.5"},
      {"-2.5e-3", Value(-0.0025), "-0.0025"},
      {"1e20", Value(1e20), "1e20"},
      {"1e-7", Value(1e-7), "1e-7"},
      {"100000.0", Value(100000.0), "1e5"},
      {"-1.5e-10", Value(-1.5e-10), "-1.5e-10"},
      {"0.1", Value(0.1), "0.1"},
      {"1.7976931348623157e308", Value(1.7976931348623157e308), "1.7976931348623157e308"},
      {"5e-324", Value(tiny), "5e-324"},
      // Too small for a double: reads as zero of its sign rather than failing.
      {"1e-400", Value(0.0), "0.0"},
      {"-1e-400", Value(-0.0), "-0.0"},
      // Correct rounding: halfway between two doubles rounds to even.
      {"9007199254740993.0", Value(9007199254740992.0), "9007199254740992.0"},
      {"2.2250738585072011e-308", Value(2.225073858507201e-308), "2.225073858507201e-308"},
      {"123456789012345678901234567890", Value(1.2345678901234568e29), "1.2345678901234568e29"},
      // Twenty digits: the longest whole numbers, on both sides of the limit.
      {"10000000000000000000", Value(std::uint64_t{10000000000000000000u}), "10000000000000000000"},
      {"9999999999999999999", Value(std::uint64_t{9999999999999999999u}), "9999999999999999999"},
      {"18446744073709551620", Value(18446744073709551620.0), "18446744073709551616.0"},
      {"99999999999999999999", Value(1e20), "1e20"},
      {"-18446744073709551615", Value(-18446744073709551615.0), "-18446744073709551616.0"},
      {"-9223372036854775807", Value(std::int64_t{-9223372036854775807}), "-9223372036854775807"},
      {"184467440737095516150", Value(184467440737095516150.0), "184467440737095516160.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = read_ok(c.text);
    // Kind is checked before the value, so a failure shows whether a number landed in the wrong
    // kind.
    EXPECT_EQ(v.kind(), c.expected.kind());
    EXPECT_EQ(v, c.expected);
    // Sign bits are compared directly so that -0.0 against 0.0 is checked whatever Value equality
    // makes of zeros.
    if (v.is_double()) {
      EXPECT_EQ(std::signbit(*v.as_double()), std::signbit(*c.expected.as_double()));
    }
    EXPECT_EQ(json::write(v), c.written);
  }
}

// Short decimals take a quicker path than long ones; both must give the
// correctly rounded double that std::from_chars gives, sign of zero included.
TEST(JsonNumbers, DecimalsAreCorrectlyRounded) {
  std::mt19937_64 rng(7);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
  };
  // Each text has a fraction, an exponent or both, so it can only read as a double; the whole part
  // has at most 20 digits and the exponent at most 39, which keeps every value inside double
  // range.
  for (int i = 0; i < 200000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    std::string whole = digits(1 + static_cast<int>(rng() % 20));
    while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
    text += whole;
    const bool fraction = rng() % 4 != 0;
    if (fraction) text += "." + digits(1 + static_cast<int>(rng() % 20));
    if (!fraction || rng() % 2) {
      text += rng() % 2 ? "e" : "E";
      // The exponent gets no sign, a plus or a minus, one in three each.
      const int sign = static_cast<int>(rng() % 3);
      if (sign == 1) text += "+";
      if (sign == 2) text += "-";
      text += std::to_string(rng() % 40);
    }
    double expected = 0;
    // std::from_chars is the reference: for the same text it gives the correctly rounded double,
    // including -0.0 for a negative zero.
    std::from_chars(text.data(), text.data() + text.size(), expected);
    auto r = json::read(text);
    ASSERT_TRUE(r.has_value()) << text << " -> " << r.error();
    ASSERT_TRUE(r->is_double()) << text;
    // Bit patterns are compared because zeros of opposite sign compare equal as doubles but differ
    // here.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*r->as_double()), std::bit_cast<std::uint64_t>(expected))
        << text;
  }
}

TEST(JsonNumbers, ValuesBuiltInCodeMatchTheReader) {
  // A plain int becomes unsigned when non-negative and signed when negative, and a non-negative
  // int64_t is unsigned too: the same kinds the reader gives "5" and "-5", so built and read
  // values compare equal.
  EXPECT_TRUE(Value(5).is_unsigned());
  EXPECT_TRUE(Value(-5).is_signed());
  EXPECT_TRUE(Value(std::int64_t{5}).is_unsigned());
  EXPECT_EQ(Value(5), read_ok("5"));
  EXPECT_EQ(Value(-5), read_ok("-5"));
}

TEST(JsonNumbers, DoublesRoundTripThroughTheWriter) {
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    // Random 64-bit patterns cover every exponent, subnormals included; infinities and NaNs are
    // skipped because they write as null.
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text = json::write(Value(d));
    Value back = read_ok(text);
    ASSERT_TRUE(back.is_double()) << text;
    // The written text must read back to the identical bit pattern, so the writer has to emit
    // enough digits for every finite double.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back.as_double()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

TEST(JsonNumbers, NonFiniteDoublesAreWrittenAsNull) {
  // Infinity and NaN have no JSON form, so both write as the literal null.
  EXPECT_EQ(json::write(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(json::write(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

// ---------------------------------------------------------------------------
// Equality

TEST(JsonEquality, KindAware) {
  // Equality respects kind: an unsigned 1 and the double 1.0 differ, as do unsigned 0 and the
  // double -0.0.
  EXPECT_NE(read_ok("1"), read_ok("1.0"));
  EXPECT_NE(read_ok("-1"), read_ok("-1.0"));
  EXPECT_NE(read_ok("0"), read_ok("-0"));
  EXPECT_NE(read_ok("null"), read_ok("false"));
  EXPECT_NE(read_ok("\"1\""), read_ok("1"));
  // Array order counts, object member order does not (see the equal pair below), and keys compare
  // by their exact bytes.
  EXPECT_NE(read_ok("[1,2]"), read_ok("[2,1]"));
  EXPECT_NE(read_ok("{\"a\":1}"), read_ok("{\"a\":1,\"b\":1}"));
  EXPECT_NE(read_ok("{\"a\":1}"), read_ok("{\"A\":1}"));
  EXPECT_EQ(read_ok("{\"b\":[1,{\"y\":2,\"x\":1}],\"a\":null}"),
            read_ok("{ \"a\" : null , \"b\" : [ 1 , { \"x\" : 1 , \"y\" : 2 } ] }"));
  EXPECT_EQ(read_ok("\"\\u0041\""), read_ok("\"A\""));
}

// ---------------------------------------------------------------------------
// Strings

TEST(JsonStrings, EscapesAreResolved) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
      {"\"long plain run of ascii text, then \\n an escape and \xD0\xB6 more\"",
       "long plain run of ascii text, then \n an escape and \xD0\xB6 more"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Value v = read_ok(text);
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(*v.as_string(), expected);
  }
}

// The reader scans strings many bytes at a time and decodes escaped strings
// apart from plain ones: every piece of text, at every offset from the
// string's start and its end, reads the same, as a value and as a key.
TEST(JsonStrings, EveryPieceAtEveryOffset) {
  // Each piece pairs raw text as it appears between quotes with its decoded bytes; the raw
  // multi-byte pieces sit at range edges of UTF-8, such as ED 9F BF just below the surrogates and
  // E0 A0 80, the smallest three-byte form.
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"\\n", "\n"},
      {"\\\\", "\\"},
      {"\\\"", "\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud83d\\ude80", "\xF0\x9F\x9A\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x7F", "\x7F"},
  };
  for (const auto& [raw, decoded] : pieces) {
    for (std::size_t before = 0; before <= 40; ++before) {
      // The run after the piece includes length 0, so the piece also ends the string.
      for (std::size_t after : {0, 1, 7, 15, 16, 17, 33}) {
        // With the lead \t the string is escaped from its first bytes; without it, everything
        // before the piece is plain.
        for (const char* lead : {"", "\\t"}) {
          const std::string raw_text =
              lead + std::string(before, 'a') + raw + std::string(after, 'b');
          const std::string text =
              (*lead ? "\t" : "") + std::string(before, 'a') + decoded + std::string(after, 'b');
          SCOPED_TRACE(raw_text);
          auto as_value = json::read("\"" + raw_text + "\"");
          ASSERT_TRUE(as_value.has_value()) << as_value.error();
          EXPECT_EQ(*as_value->as_string(), text);
          // As a key, the raw text names two members, one plain and one with y appended;
          // read_unique must keep them apart, and the member is then found by its decoded text.
          auto as_key = json::read_unique("{\"" + raw_text + "\":\"" + raw_text + "x\",\"" +
                                          raw_text + "y\":1}");
          ASSERT_TRUE(as_key.has_value()) << as_key.error();
          const Value* member = as_key->find(text);
          ASSERT_NE(member, nullptr);
          EXPECT_EQ(*member->as_string(), text + "x");
          EXPECT_NE(as_key->find(text + "y"), nullptr);
        }
      }
    }
  }
}

// Faults inside a string are reported at the same byte wherever they fall,
// before or after the string's first escape.
TEST(JsonStrings, FaultsAtEveryOffset) {
  // A fault's bytes, the offset of the reported byte from the first of them, and the message
  // expected before the position.
  struct Fault {
    std::string bytes;
    std::size_t column_past;  // the fault's column, counted from its first byte
    std::string message;
  };
  const std::vector<Fault> faults = {
      {"\x01", 0, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x1F", 0, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xC0\x80", 0, "invalid UTF-8 in string"},
      {"\x80", 0, "invalid UTF-8 in string"},
      {"\xC3\x28", 1, "invalid UTF-8 in string"},
      {"\xED\xA0\x80", 1, "invalid UTF-8 in string"},
      {"\xE0\x80\x80", 1, "invalid UTF-8 in string"},
      {"\xE2\x82\x28", 2, "invalid UTF-8 in string"},
      {"\xF4\x90\x80\x80", 1, "invalid UTF-8 in string"},
      {"\xF5\x80\x80\x80", 0, "invalid UTF-8 in string"},
      {"\\x", 1, "invalid escape"},
      {"\\udc00", 5, "invalid unicode code point"},
  };
  for (const Fault& f : faults) {
    for (std::size_t before = 0; before <= 34; ++before) {
      for (const char* lead : {"", "\\n"}) {
        const std::string prefix = "\"" + std::string(lead) + std::string(before, 'a');
        // Twenty z bytes after the fault keep it away from the string's end, so the fault itself,
        // not the end of input, is reported.
        const std::string doc = prefix + f.bytes + std::string(20, 'z') + "\"";
        SCOPED_TRACE(doc);
        // Columns are 1-based: with no lead and before 0 the prefix is one quote, so a fault at
        // offset 0 is reported at column 2.
        const std::string expected =
            f.message + " at line 1 column " + std::to_string(prefix.size() + 1 + f.column_past);
        auto r = json::read(doc);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), expected);
        // The same string cut short inside a multi-byte sequence or before
        // its closing quote ends the input instead.
        const std::string cut = prefix + "\xE2\x82";
        // Cut inputs report the column of their last byte: cut.size() here and prefix.size() for
        // the prefix alone.
        EXPECT_EQ(json::read(cut).error(),
                  "EOF while parsing a string at line 1 column " + std::to_string(cut.size()));
        EXPECT_EQ(json::read(prefix).error(),
                  "EOF while parsing a string at line 1 column " + std::to_string(prefix.size()));
      }
    }
  }
}

TEST(JsonStrings, LongTextsWithManyEscapes) {
  std::string raw = "\"";
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    raw += "word ";
    text += "word ";
    if (i % 3 == 0) {
      raw += "\\\"q\\\" \\u0416\xD0\x96 ";
      text += "\"q\" \xD0\x96\xD0\x96 ";
    }
  }
  raw += "\"";
  auto r = json::read(raw);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r->as_string(), text);
  // One bad byte at the very end of a long escaped text is still found.
  std::string bad = raw;
  // The control byte sits just before the closing quote; its 1-based column is bad.size() - 1.
  bad.insert(bad.size() - 1, "\x02");
  EXPECT_EQ(json::read(bad).error(),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                std::to_string(bad.size() - 1));
}

TEST(JsonStrings, WriterEscapesOnlyQuoteReverseSolidusAndControls) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  EXPECT_EQ(json::write(Value(all_controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  // Solidus, DEL and multi-byte UTF-8 are written as they are; only the quote and the reverse
  // solidus get a backslash.
  EXPECT_EQ(json::write(Value("a\"b\\c/d\x7F\xC3\xA9\xF0\x9F\x98\x80")),
            "\"a\\\"b\\\\c/d\x7F\xC3\xA9\xF0\x9F\x98\x80\"");
  // Every byte string made of valid UTF-8 survives writing and reading.
  std::string mixed = all_controls + "\"\\/ plain \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  EXPECT_EQ(*read_ok(json::write(Value(mixed))).as_string(), mixed);
}

// ---------------------------------------------------------------------------
// Documents

TEST(JsonWrite, CompactWithObjectsInByteOrderOfKeys) {
  // Keys are written sorted by their bytes: "" first, then B (0x42), "a b", b, and last the key
  // whose first byte is C3; white space is dropped and numbers keep their written kind.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {" { \"b\" : 1 , \"a\" : [ true , false , null ] } ", R"({"a":[true,false,null],"b":1})"},
      // Byte order: upper case before lower case, multi-byte keys last.
      {R"({"\u00e9":1,"b":2,"B":3,"":4,"a b":5})",
       "{\"\":4,\"B\":3,\"a b\":5,\"b\":2,\"\xC3\xA9\":1}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"\t\r\n\"x\"\n", R"("x")"},
      {R"({"k":{"z":-1,"y":1.25e-10}})", R"({"k":{"y":1.25e-10,"z":-1}})"},
  };
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(text);
    Value v = read_ok(text);
    EXPECT_EQ(json::write(v), written);
    // Reading the written text gives an equal value, so the compact form loses nothing.
    EXPECT_EQ(read_ok(json::write(v)), v);
  }
}

TEST(JsonWrite, AppendsToAnExistingBuffer) {
  std::string out = "x=";
  // The two-argument write appends to out rather than replacing it.
  json::write(Value(Array{Value(1), Value("s")}), out);
  EXPECT_EQ(out, "x=[1,\"s\"]");
}

TEST(JsonRead, LongAndNestedArraysKeepTheirElementsInOrder) {
  // Lengths around and across the reader's internal block boundaries, with
  // arrays nested inside long arrays at different offsets.
  Array outer;
  // i % 250 == 3 places six long inner arrays at i = 3, 253, ..., 1253, each of 511 to 513
  // elements (i = 3 gives 511, i = 253 gives 512); every seventh element is an object and the rest
  // are strings.
  for (int i = 0; i < 1500; ++i) {
    if (i % 250 == 3) {
      Array inner;
      for (int j = 0; j < 511 + i % 3; ++j) inner.push_back(Value(i * 10000 + j));
      outer.push_back(Value(std::move(inner)));
    } else if (i % 7 == 0) {
      Object member;
      member.emplace("n", i);
      Array pair;
      pair.emplace_back(-i);
      pair.emplace_back("x");
      member.emplace("a", std::move(pair));
      outer.emplace_back(std::move(member));
    } else {
      outer.push_back(Value(std::to_string(i)));
    }
  }
  Value doc(std::move(outer));
  std::string text = json::write(doc);
  Value back = read_ok(text);
  EXPECT_EQ(back, doc);
  // Writing the read-back tree reproduces the text byte for byte.
  EXPECT_EQ(json::write(back), text);
}

// ---------------------------------------------------------------------------
// A tree as read (moved out of the result, never copied) is edited, taken
// apart and outlived by its parts like a tree built in code.

constexpr const char* kTree =
    R"({"a long key, longer than fifteen":["a string longer than fifteen bytes",[1,2,3],)"
    R"({"inner key is long too":"and so is its value here"}],)"
    R"("short":"another long string value in the tree","n":[10,20]})";

// Moves the value out of the result instead of copying it, so the tests below work on the tree
// exactly as the reader built it.
Value read_moved(std::string_view text) {
  auto r = json::read(text);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? std::move(*r) : Value();
}

// Member named key of an object Value, reached through as_object()->at.
Value& at(Value& v, std::string_view key) { return v.as_object()->at(key); }

// A named edit applied to a freshly read kTree, and the JSON text the edited tree must write the
// same as.
struct EditCase {
  const char* name;
  void (*edit)(Value&);
  const char* expected;
};

TEST(JsonTree, ReadTreesTakeEveryEdit) {
  const EditCase cases[] = {
      {"push onto a read array", [](Value& t) { at(t, "n").as_array()->push_back(Value(30)); },
       R"({"a long key, longer than fifteen":["a string longer than fifteen bytes",[1,2,3],)"
       R"({"inner key is long too":"and so is its value here"}],)"
       R"("short":"another long string value in the tree","n":[10,20,30]})"},
      {"grow a nested array far past its read size",
       [](Value& t) {
         Array& a = *at(t, "a long key, longer than fifteen").as_array()->at(1).as_array();
         for (int i = 4; i <= 40; ++i) a.push_back(Value(i));
         // Pushing 37 values grows [1,2,3] far past its read size; erasing from index 3 brings it
         // back to three elements, so the expected result is kTree itself.
         a.erase(a.begin() + 3, a.end());
       },
       kTree},
      {"insert members into a read object",
       [](Value& t) {
         (*t.as_object())["b a new key that is long"] = Value("a new value that is long too");
         // Assignment through at replaces a value inside the read tree; the new key added above
         // sorts between the long key and "short".
         at(at(t, "a long key, longer than fifteen").as_array()->at(2), "inner key is long too") =
             Value(1);
       },
       R"({"a long key, longer than fifteen":["a string longer than fifteen bytes",[1,2,3],)"
       R"({"inner key is long too":1}],"b a new key that is long":"a new value that is long too",)"
       R"("short":"another long string value in the tree","n":[10,20]})"},
      {"erase members and elements",
       [](Value& t) {
         // Erasing a member, then an element, then inserting at the front shifts the read elements
         // in place.
         t.as_object()->erase("short");
         Array& a = *at(t, "a long key, longer than fifteen").as_array();
         a.erase(a.begin());
         a.insert(a.begin(), Value("put back in front of the others"));
       },
       R"({"a long key, longer than fifteen":["put back in front of the others",[1,2,3],)"
       R"({"inner key is long too":"and so is its value here"}],"n":[10,20]})"},
      {"swap two parts of one tree", [](Value& t) { at(t, "short").swap(at(t, "n")); },
       R"({"a long key, longer than fifteen":["a string longer than fifteen bytes",[1,2,3],)"
       R"({"inner key is long too":"and so is its value here"}],)"
       R"("short":[10,20],"n":"another long string value in the tree"})"},
      {"replace the tree by one of its parts",
       [](Value& t) { t = std::move(at(t, "a long key, longer than fifteen")); },
       R"(["a string longer than fifteen bytes",[1,2,3],)"
       R"({"inner key is long too":"and so is its value here"}])"},
      {"clear the top", [](Value& t) { t.as_object()->clear(); }, "{}"},
  };
  // Each case reads its own tree so edits do not add up; both sides go through json::write, which
  // orders keys, so the expected text is free in member order.
  for (const EditCase& c : cases) {
    Value tree = read_moved(kTree);
    c.edit(tree);
    EXPECT_EQ(json::write(tree), json::write(read_ok(c.expected))) << c.name;
  }
}

TEST(JsonTree, PartsOutliveTheirTree) {
  // Enough long strings that the tree's pieces are spread over many blocks.
  std::string text = "[";
  // 400 objects of one member each, with key and value well past fifteen bytes.
  for (int i = 0; i < 400; ++i) {
    if (i != 0) text += ',';
    text += R"({"key number )" + std::to_string(i) + R"( of many":"value number )" +
            std::to_string(i) + R"( of many, long enough"})";
  }
  text += "]";
  std::vector<Value> kept;
  std::vector<json::String> keys;
  Object last;
  {
    Value tree = read_moved(text);
    Array& a = *tree.as_array();
    // Stepping by 37 keeps indices 0, 37, ..., 370: eleven values, the count checked below.
    for (std::size_t i = 0; i < a.size(); i += 37) {
      Object& o = *a[i].as_object();
      // Keys are copied, values moved out, and the last object is moved whole; all must stay valid
      // after tree is destroyed at the closing brace.
      keys.push_back(o.begin()->first);
      kept.push_back(std::move(o.begin()->second));
    }
    last = std::move(*a.back().as_object());
  }
  ASSERT_EQ(kept.size(), 11u);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::string n = std::to_string(k * 37);
    EXPECT_EQ(keys[k], "key number " + n + " of many");
    EXPECT_EQ(kept[k], Value("value number " + n + " of many, long enough"));
  }
  EXPECT_EQ(json::write(Value(std::move(last))),
            R"({"key number 399 of many":"value number 399 of many, long enough"})");
}

TEST(JsonTree, PartsOfOneTreeGoOnManyThreads) {
  std::string text = "[";
  for (int i = 0; i < 64; ++i) {
    if (i != 0) text += ',';
    text += R"(["a string that is too long to sit inline", {"and a key just as long": [1, 2]}])";
  }
  text += "]";
  // Fifty rounds vary how the threads' work interleaves with the tree's destruction.
  for (int round = 0; round < 50; ++round) {
    Value tree = read_moved(text);
    Array& a = *tree.as_array();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      std::vector<Value> share;
      // Thread t takes elements t, t+4, t+8, ..., sixteen of the 64, moved out of the tree.
      for (std::size_t i = t; i < a.size(); i += 4) share.push_back(std::move(a[i]));
      // Each thread writes its first element, which is the same as every other, and then destroys
      // its share, so parts are freed on threads other than the reader's.
      threads.emplace_back([share = std::move(share)]() mutable {
        EXPECT_EQ(
            json::write(share.front()),
            R"(["a string that is too long to sit inline",{"and a key just as long":[1,2]}])");
        share.clear();
      });
    }
    // The tree is emptied on the main thread while the threads may still run, so the tree and its
    // former parts are released at the same time.
    tree = Value();
    for (std::thread& t : threads) t.join();
  }
}

// A large document's tree lives partly in mappings of the reader's own
// (blocks of 2 MiB and more, and an array too large to share a block). Every
// way a part can leave the tree must still give its mapping back, once.
TEST(JsonTree, LargeTreesGiveTheirMappingsBack) {
  std::string text = R"({"numbers":[)";
  constexpr int kNumbers = 262000;  // just under 4 MiB of elements, an array alone
  for (int i = 0; i < kNumbers; ++i) {
    if (i != 0) text += ',';
    text += std::to_string(i);
  }
  text += R"(],"texts":[)";
  constexpr int kTexts = 60000;  // about 3 MB of strings, carved in blocks
  for (int i = 0; i < kTexts; ++i) {
    if (i != 0) text += ',';
    text += "\"text number " + std::to_string(i) + " is long enough to be carved\"";
  }
  text += "]}";

  // The final check compares against this baseline rather than against zero.
  const std::size_t before = json::mapped_tree_bytes();
  Value numbers;
  Value text_kept;
  std::size_t while_alive = 0;
  {
    Value tree = read_moved(text);
    while_alive = json::mapped_tree_bytes();
    // Two parts leave before the tree is destroyed at the closing brace: the whole numbers array
    // and the last of the texts.
    numbers = std::move(at(tree, "numbers"));
    text_kept = std::move((*at(tree, "texts").as_array())[kTexts - 1]);
  }
  ASSERT_EQ(numbers.as_array()->size(), static_cast<std::size_t>(kNumbers));
  EXPECT_EQ((*numbers.as_array())[kNumbers - 1], Value(std::uint64_t{kNumbers - 1}));
  EXPECT_EQ(text_kept, Value("text number 59999 is long enough to be carved"));
  // Growing the kept array moves it to the heap and frees its mapping.
  numbers.as_array()->emplace_back(Value(true));
  EXPECT_EQ(json::write(numbers.as_array()->back()), "true");
  // The kept text is moved into a new thread and destroyed there, away from the thread that read
  // it.
  std::thread([moved = std::move(text_kept)]() mutable { moved = Value(); }).join();
  numbers = Value();
  // Exactly the baseline again: the growth, the other thread and the reset together returned every
  // mapping the tree took.
  EXPECT_EQ(json::mapped_tree_bytes(), before);
  // Where the system hands out huge pages on request, the tree did use them.
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  // If the file cannot be opened, offer stays empty and the huge-page check is skipped; "[never]"
  // marks the setting that disables them.
  std::string offer((std::istreambuf_iterator<char>(thp)), std::istreambuf_iterator<char>());
  if (!offer.empty() && offer.find("[never]") == std::string::npos) {
    // 4 << 20 is 4 MiB: at least that much more was mapped while the tree lived.
    EXPECT_GE(while_alive - before, std::size_t{4} << 20);
  }
}

TEST(JsonRead, RepeatedKeyKeepsLastValueUnlessUnique) {
  // The plain reader keeps the last value for the repeated key "a"; the written order follows key
  // bytes, not the order read.
  Value v = read_ok(R"({"a":1,"b":2,"a":{"c":3}})");
  EXPECT_EQ(json::write(v), R"({"a":{"c":3},"b":2})");
  auto unique = json::read_unique(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_FALSE(unique.has_value());
  // Column 16 is the closing quote of the second "a".
  EXPECT_EQ(unique.error(), "Duplicate JSON key at line 1 column 16");
  // The same key in different objects is not a repeat.
  EXPECT_TRUE(json::read_unique(R"({"a":{"a":1},"b":{"a":2}})").has_value());
}

// ---------------------------------------------------------------------------
// Faults and their positions

struct FaultCase {
  std::string text;
  std::string message;
};

TEST(JsonRead, FaultsNameTheMessageAndPosition) {
  const std::vector<FaultCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r ", "EOF while parsing a value at line 2 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      // An escape is cut off by the end of the input after other escapes.
      {"\"\\n\\", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n  }", "expected value at line 2 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1:2]", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,,}", "key must be a string at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"{\"a\":1 , }", "trailing comma at line 1 column 10"},
      {"[,1]", "expected value at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} ,", "trailing characters at line 1 column 4"},
      {"[]\n\n]", "trailing characters at line 3 column 1"},
      {"1x", "trailing characters at line 1 column 2"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"[-012]", "invalid number at line 1 column 4"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e.5", "invalid number at line 1 column 3"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e99999]", "number out of range at line 1 column 11"},
      {std::string(400, '9'), "number out of range at line 1 column 400"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u00G1\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "invalid unicode code point at line 1 column 8"},
      {"\"\\ud800x\"", "invalid unicode code point at line 1 column 8"},
      {"\"\\ud800\\n\"", "invalid unicode code point at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"\\ud800\\ud800\"", "invalid unicode code point at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"[\"\\uDFFF\\uD800\"]", "invalid unicode code point at line 1 column 8"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // A line feed inside a string ends its line like any other, so the
      // reader stops at column 0 of the next line.
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC1\xBF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xED\xBF\xBF\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xF0\x80\x80\xAF\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xF5\x80\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"ab\xC3\"", "invalid UTF-8 in string at line 1 column 5"},
      {"\"\xE2\x82x\"", "invalid UTF-8 in string at line 1 column 4"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"{\"\xFF\":1}", "invalid UTF-8 in string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Both readers must refuse each text with the same message; read_unique differs only on
    // repeated keys, and none appear here.
    for (auto reader : {&json::read, &json::read_unique}) {
      auto r = reader(c.text);
      // The streamed write runs only when the assertion fails, which is when r does hold a value.
      ASSERT_FALSE(r.has_value()) << json::write(*r);
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(JsonRead, DuplicateKeyPositions) {
  const std::vector<FaultCase> cases = {
      {R"({"a":1,"a":2})", "Duplicate JSON key at line 1 column 10"},
      {R"({"a":1,"a":1})", "Duplicate JSON key at line 1 column 10"},
      // White space after the key is read before the repeat is judged.
      {"{\"a\":1,\"a\"  :2}", "Duplicate JSON key at line 1 column 12"},
      {"{\"a\":1,\n  \"a\"\n:2}", "Duplicate JSON key at line 3 column 0"},
      {R"({"ab":1,"a\u0062":2})", "Duplicate JSON key at line 1 column 17"},
      {R"([{"x":[{"k":1,"j":2,"k":3}]}])", "Duplicate JSON key at line 1 column 23"},
      // The repeat is refused before the colon and value are looked at.
      {R"({"a":1,"a"})", "Duplicate JSON key at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read_unique(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
  // Keys compare by exact bytes, so a and A are distinct.
  EXPECT_TRUE(json::read_unique(R"({"a":1,"A":2})").has_value());
}

TEST(JsonRead, AtMost127ContainersOpen) {
  for (auto reader : {&json::read, &json::read_unique}) {
    // 127 open containers are accepted; nested(126, "[", "{}", "]") also reaches 127 with the
    // inner object.
    EXPECT_TRUE(reader(nested(127, "[", "", "]")).has_value());
    EXPECT_TRUE(reader(nested(127, "{\"k\":", "1", "}")).has_value());
    EXPECT_TRUE(reader(nested(126, "[", "{}", "]")).has_value());

    auto arrays = reader(nested(128, "[", "", "]"));
    ASSERT_FALSE(arrays.has_value());
    // The 128th opening bracket, at column 128, is refused.
    EXPECT_EQ(arrays.error(), "recursion limit exceeded at line 1 column 128");

    auto objects = reader(nested(128, "{\"k\":", "1", "}"));
    ASSERT_FALSE(objects.has_value());
    // Each {"k": adds five bytes, so the 128th brace sits at 127 * 5 + 1 = 636.
    EXPECT_EQ(objects.error(), "recursion limit exceeded at line 1 column 636");

    // Siblings do not add up: only containers open at the same time count.
    std::string wide = "[" + nested(126, "[", "", "]") + "," + nested(126, "[", "", "]") + "]";
    // Each half reaches 127 open containers with the outer bracket, but never both at once.
    EXPECT_TRUE(reader(wide).has_value());
  }
}

TEST(JsonRead, HostileInputNeverCrashes) {
  // Deep nesting far past the bound, unterminated.
  EXPECT_EQ(json::read(std::string(1000000, '[')).error(),
            "recursion limit exceeded at line 1 column 128");
  // The first input is refused at its 128th bracket however long it runs; in the second each
  // {"a":[ opens two containers in six bytes, so the 128th container is the 64th bracket, at 63 *
  // 6 + 6 = 384.
  EXPECT_EQ(json::read(nested(200, "{\"a\":[", "", "]}")).error(),
            "recursion limit exceeded at line 1 column 384");
  // Random bytes and random mutations of a valid document: every outcome is
  // a value or a message with a position.
  const std::string seed =
      R"({"a":[1,-2,3.5e-7,"x\u00e9\ud83d\ude00",{"b":null,"c":true}],"d":"plain","e":[[[]]]})";
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seed;
    // One to four edits, each replacing a byte, erasing up to three (std::string::erase stops at
    // the end) or inserting a random byte.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text.erase(at, 1 + rng() % 3); break;
        default: text.insert(at, 1, static_cast<char>(rng())); break;
      }
      // An erase can empty the text; "[" keeps the next rng() % text.size() from dividing by zero.
      if (text.empty()) text = "[";
    }
    auto r = json::read_unique(text);
    if (r) {
      // An accepted text must survive writing and reading back with plain read as an equal value.
      EXPECT_EQ(json::read(json::write(*r)), *r);
    } else {
      // A refusal must carry a position.
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
  for (int i = 0; i < 2000; ++i) {
    // One to 64 purely random bytes; only refusals are checked, for their position.
    std::string text(1 + rng() % 64, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    auto r = json::read(text);
    if (!r) {
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
}

}  // namespace
