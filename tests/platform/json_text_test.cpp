#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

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

}  // namespace
}  // namespace tess::platform
