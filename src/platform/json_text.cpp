/*
 * Writes Boost.JSON values as text and reads text back into values. to_json_text recurses through
 * write, write_array and write_object, carrying the nesting depth for indent2 line breaks, and
 * hands strings to append_json_string and doubles to format_double. parse_json drives Boost's
 * basic_parser with the ExactNumbers handler, which pushes each event onto a value_stack and
 * converts numbers with a fraction or an exponent again with std::from_chars; release() then gives
 * the finished value. truthy maps each kind to a boolean.
 */
#include "platform/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>

#include "platform/text.hpp"

namespace tess::platform {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  static const char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

void write(std::string& out, const boost::json::value& v, JsonStyle style, int depth);

void newline(std::string& out, int depth) {
  out += '\n';
  // Two spaces per level: depth 2 gives four spaces.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_array(std::string& out, const boost::json::array& a, JsonStyle style, int depth) {
  if (a.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : a) {
    // The compact style puts ", " between items; indent2 puts only "," because the line break and
    // indent come next.
    if (!first) out += style == JsonStyle::compact ? ", " : ",";
    first = false;
    if (style == JsonStyle::indent2) newline(out, depth + 1);
    write(out, item, style, depth + 1);
  }
  // The closing bracket goes back to the parent's depth.
  if (style == JsonStyle::indent2) newline(out, depth);
  out += ']';
}

void write_object(std::string& out, const boost::json::object& o, JsonStyle style, int depth) {
  if (o.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& member : o) {
    if (!first) out += style == JsonStyle::compact ? ", " : ",";
    first = false;
    if (style == JsonStyle::indent2) newline(out, depth + 1);
    append_json_string(out, member.key());
    out += ": ";
    write(out, member.value(), style, depth + 1);
  }
  if (style == JsonStyle::indent2) newline(out, depth);
  out += '}';
}

void write(std::string& out, const boost::json::value& v, JsonStyle style, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      out += format_double(v.get_double());
      break;
    case boost::json::kind::string:
      append_json_string(out, v.get_string());
      break;
    case boost::json::kind::array:
      write_array(out, v.get_array(), style, depth);
      break;
    case boost::json::kind::object:
      write_object(out, v.get_object(), style, depth);
      break;
  }
}

// Printable ASCII other than the two characters JSON escapes (DEL passes through as is).
bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text is plain ASCII that needs no escape: copy each such run at once.
    std::size_t run = i;
    while (run < s.size() && is_plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;
    // Only a character that needs an escape, or a byte of 0x80 or above, reaches this point.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          append_u_escape(out, c);
          break;  // the other control characters
      }
      ++i;
      continue;
    }
    // The loop relies on this call to move i past the bytes of the sequence it reads.
    char32_t cp = decode_utf8_one(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Beyond the BMP the code point is split into a surrogate pair: U+1F600 minus 0x10000 is
      // 0xF600, whose top ten bits give 0xD83D and whose low ten bits give 0xDE00.
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out += '"';
}

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  // NaN and the infinities are written as the bare words NaN, Infinity and -Infinity.
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char sci[64];
  // The shortest round-trip scientific form comes first, to read off the decimal exponent.
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  auto e_pos = s.find('e');
  int exponent = std::atoi(std::string(s.substr(e_pos + 1)).c_str());
  // Exponents from -4 to 15 are written in fixed form: 1e16 stays "1e+16", 0.0001 becomes
  // "0.0001", and 1e-5 stays "1e-05".
  if (exponent < -4 || exponent >= 16) return std::string(s);
  char fixed[400];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  std::string out(fixed, f.ptr);
  // A whole number gets ".0" so that it reads as a double: 100 becomes "100.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string to_json_text(const boost::json::value& v, JsonStyle style) {
  std::string out;
  write(out, v, style, 0);
  return out;
}

namespace {

// Builds the value as Boost.JSON's own parser does, except for numbers with a fraction or an
// exponent: their text is converted here, rounded correctly to the nearest double, where
// Boost 1.81's own conversion can be one unit in the last place off (so a value written and
// read again would drift).
class ExactNumbers {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // The stack allocates from sp, so the parsed value lives in that storage.
  explicit ExactNumbers(boost::json::storage_ptr sp) { stack.reset(std::move(sp)); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    stack.push_string(s);
    return true;
  }
  // A number may arrive in pieces; its text is gathered in number_ until the final event.
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    // Integers are taken as the parser gives them, and the gathered text is dropped.
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    // The last piece completes the text, so number_ then holds the number as written.
    number_.append(s.data(), s.size());
    double exact = 0.0;
    auto [ptr, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    // Beyond the range of a double the parser's own value (an infinity) stands.
    if (ec == std::errc() && ptr == number_.data() + number_.size()) d = exact;
    // Cleared so that the next number starts from empty.
    number_.clear();
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  // Comments carry no value; nothing is pushed.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // Public so that parse_json can release the finished value from it.
  boost::json::value_stack stack;

 private:
  std::string number_;
};

}  // namespace

bool parse_json(std::string_view text, boost::json::value& out, boost::json::storage_ptr sp) {
  try {
    boost::json::basic_parser<ExactNumbers> parser(boost::json::parse_options(), std::move(sp));
    boost::system::error_code ec;
    // false for `more` means the text is the whole document.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // Text left over after a complete value fails too: "1 2" is rejected.
    if (ec || !parser.done() || used != text.size()) return false;
    // out is assigned only here, so every false return leaves it unchanged.
    out = parser.handler().stack.release();
    return true;
  } catch (const std::exception&) {
    return false;  // out of memory for a huge text: as unreadable
  }
}

bool truthy(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return false;
    case boost::json::kind::bool_: return v.get_bool();
    case boost::json::kind::int64: return v.get_int64() != 0;
    case boost::json::kind::uint64: return v.get_uint64() != 0;
    // Both 0.0 and -0.0 count as false; NaN counts as true, since it compares unequal to 0.0.
    case boost::json::kind::double_: return v.get_double() != 0.0;
    case boost::json::kind::string: return !v.get_string().empty();
    case boost::json::kind::array: return !v.get_array().empty();
    case boost::json::kind::object: return !v.get_object().empty();
  }
  // Reached only for a kind outside the eight handled above.
  return false;
}

// A null pointer counts as false before anything is dereferenced.
bool truthy(const boost::json::value* v) { return v && truthy(*v); }

}  // namespace tess::platform
