#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace tess::platform {
namespace {

namespace json = boost::json;

TEST(JsonText, DoublesInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},          {100.0, "100.0"},        {0.0, "0.0"},
      {-0.0, "-0.0"},        {1e16, "1e+16"},          {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},    {0.00001, "1e-05"},       {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"}, {123456789.125, "123456789.125"},
      {-2.5e-7, "-2.5e-07"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(JsonText, CompactSeparatorsAndOrder) {
  json::object o;
  o["b"] = 1;
  o["a"] = json::array{1, "x", nullptr, true, 2.0};
  o["c"] = json::object();
  o["d"] = json::array();
  o["e"] = std::uint64_t{18446744073709551615ull};
  EXPECT_EQ(to_json_text(o),
            R"({"b": 1, "a": [1, "x", null, true, 2.0], "c": {}, "d": [], "e": 18446744073709551615})");
}

TEST(JsonText, EscapesEverythingOutsideAscii) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"\"both ends\"", R"("\"both ends\"")"},
      {"G\xC3\xA4mes", R"("G\u00e4mes")"},
      {"\xE2\x80\x94", R"("\u2014")"},
      {"\xF0\x9F\x8E\xAE", R"("\ud83c\udfae")"},  // beyond the BMP: a surrogate pair
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", R"("\n\r\t\b\f\u0001\u001f)" "\x7f" R"(")"},
      {"bad\xFFutf8", R"("bad\ufffdutf8")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonText, IndentedFormHasNoTrailingLineBreak) {
  json::object o;
  o["name"] = "x";
  o["list"] = json::array{1, json::object{{"k", false}}};
  o["empty"] = json::array();
  EXPECT_EQ(to_json_text(o, JsonStyle::indent2),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": false\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
  EXPECT_EQ(to_json_text(json::object(), JsonStyle::indent2), "{}");
}

TEST(JsonText, ParseRejectsInvalidJsonAndUtf8) {
  json::value v = 7;
  EXPECT_FALSE(parse_json("{oops", v));
  EXPECT_FALSE(parse_json("\"\xFF\"", v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(parse_json("[1, 2]", v));
  EXPECT_TRUE(v.is_array());
}

// Numbers read back exactly as they were written: every decimal text is rounded to the
// nearest double (as strtod does), also where Boost's own conversion is one unit off, and
// integers keep every digit.
TEST(JsonText, NumbersReadBackExactly) {
  const char* decimals[] = {
      "1797319671.8928277",  // a time stamp written with 17 digits
      "1797319671.8928275",
      "2.2250738585072014e-308",  // the smallest normal double
      "2.2250738585072011e-308",  // just below it: subnormal
      "4.9406564584124654e-324",  // the smallest subnormal
      "1.7976931348623157e308",   // the largest double
      "9007199254740993.0",       // 2^53 + 1: halfway, rounds to even
      "9007199254740991.5",
      "0.30000000000000004",
      "0.1",
      "1e23",
      "8.98846567431158e307",  // 2^1023
      "4503599627370496.5",    // 2^52 + 0.5: halfway between neighbours
      "1.00000000000000011102230246251565404236316680908203125",  // 1 + 2^-53 exactly
      "-0.0",
      "123456789012345678901234567890",  // beyond 64-bit integers
  };
  for (const char* text : decimals) {
    SCOPED_TRACE(text);
    boost::json::value v;
    ASSERT_TRUE(parse_json(std::string("[") + text + "]", v));
    const boost::json::value& n = v.as_array()[0];
    ASSERT_TRUE(n.is_double());
    const double expected = std::strtod(text, nullptr);
    const double got = n.get_double();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof expected), 0)
        << format_double(got) << " != " << format_double(expected);
    // What is written reads back as the same value.
    boost::json::value again;
    ASSERT_TRUE(parse_json(to_json_text(n), again));
    EXPECT_EQ(again.as_double(), n.get_double());
  }
  EXPECT_TRUE(std::signbit([] {
    boost::json::value v;
    parse_json("-0.0", v);
    return v.as_double();
  }()));

  // Integers keep every digit, beyond 2^53 included.
  boost::json::value v;
  ASSERT_TRUE(parse_json("[9007199254740993, 18446744073709551615, -9223372036854775808]", v));
  EXPECT_EQ(v.as_array()[0].as_int64(), 9007199254740993);
  EXPECT_EQ(v.as_array()[1].as_uint64(), 18446744073709551615u);
  EXPECT_EQ(v.as_array()[2].as_int64(), INT64_MIN);
  // Numbers split over keys and nesting are read whole.
  ASSERT_TRUE(parse_json(R"({"created": 1797319671.8928277, "n": [1.5e-3, -2]})", v));
  EXPECT_EQ(v.at("created").as_double(), 1797319671.8928277);
  EXPECT_EQ(v.at("n").as_array()[0].as_double(), 0.0015);
  EXPECT_EQ(v.at("n").as_array()[1].as_int64(), -2);
  // Text after the value is not JSON.
  EXPECT_FALSE(parse_json("1.5 2", v));
  EXPECT_FALSE(parse_json("", v));
  EXPECT_TRUE(parse_json("  7  ", v));
  EXPECT_EQ(v.as_int64(), 7);
}

}  // namespace
}  // namespace tess::platform
