/*
 * Parses a document in one forward pass over its bytes. Reader keeps a single position into the
 * text: document() reads what may stand around the one root, and element() reads the root with all
 * its descendants without recursion, keeping the still-open elements on a stack and attaching each
 * finished one to its parent. Every error goes through fail(), which names the line of the current
 * position, so where a step leaves pos_ before failing decides the line reported.
 */
#include "psp/xml.hpp"

#include <cstdint>

#include "platform/text.hpp"

namespace tess::psp::xml {

// Linear search in document order; a key can appear only once, because attributes() refuses
// duplicates.
const std::string* Element::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Element* Element::child(std::string_view child_name) const {
  for (const Element& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Names: ASCII letters, "_" and ":" first, then also digits, "-" and "."; any byte of a
// multi-byte UTF-8 character counts as a letter (the text as a whole is checked for UTF-8).
bool is_name_start(char c) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as negative
  // and fail the test.
  auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

class Reader {
 public:
  explicit Reader(std::string_view doc) : doc_(doc) {}

  Element document() {
    if (!platform::is_valid_utf8(doc_)) fail("the file is not UTF-8 text");
    // Checked after the UTF-8 test, and only at the very start, so a BOM anywhere else is ordinary
    // text and fails as text before the root.
    if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    bool have_root = false;
    Element root;
    // Between markup only white space, processing instructions, comments and one DOCTYPE may
    // stand, before and after the root; a second root or any other text fails.
    for (;;) {
      skip_space();
      if (at_end()) break;
      if (peek() != '<')
        fail(have_root ? "text after the root element" : "text before the root element");
      if (starts("<?")) {
        skip_past("?>", "a processing instruction that is never closed");
      } else if (starts("<!--")) {
        comment();
      } else if (starts("<!DOCTYPE")) {
        if (have_root) fail("a DOCTYPE after the root element");
        doctype();
      } else if (starts("<!")) {
        fail("a markup declaration outside any element");
      } else {
        if (have_root) fail("a second root element");
        root = element();
        have_root = true;
      }
    }
    if (!have_root) fail("no root element");
    return root;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ParseError("line " + std::to_string(line_at(pos_)) + ": " + what);
  }
  // Counts from the document's start on each call; this runs only when a parse is failing.
  int line_at(std::size_t p) const { return line_of(doc_, p); }
  bool at_end() const { return pos_ >= doc_.size(); }
  char peek() const { return doc_[pos_]; }
  bool starts(std::string_view s) const { return doc_.substr(pos_).starts_with(s); }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }
  void expect(char c, const std::string& what) {
    if (at_end() || peek() != c) fail(what);
    ++pos_;
  }
  // Leaves pos_ just past `end`; when it is missing, pos_ is unchanged, so the message names the
  // line where the construct opened.
  void skip_past(std::string_view end, const std::string& what) {
    std::size_t at = doc_.find(end, pos_);
    if (at == std::string_view::npos) fail(what);
    pos_ = at + end.size();
  }

  // The first "--" after "<!--" must begin "-->": "<!-- a -- b -->" fails at the inner "--", and
  // pos_ is moved there so the message names its line.
  void comment() {
    pos_ += 4;
    std::size_t at = doc_.find("--", pos_);
    if (at == std::string_view::npos) fail("a comment that is never closed");
    if (doc_.substr(at).starts_with("-->")) {
      pos_ = at + 3;
      return;
    }
    pos_ = at;
    fail("\"--\" inside a comment");
  }

  // <!DOCTYPE name [PUBLIC "id" "uri" | SYSTEM "uri"]>: read past, never followed.
  void doctype() {
    // Nine is the length of "<!DOCTYPE". Quoted literals are skipped whole, so a ">" or "[" inside
    // quotes neither ends nor refuses the DOCTYPE.
    pos_ += 9;
    while (!at_end() && peek() != '>') {
      char c = peek();
      if (c == '[') fail("a DOCTYPE with declarations of its own, which are not read");
      if (c == '"' || c == '\'') {
        std::size_t close = doc_.find(c, pos_ + 1);
        if (close == std::string_view::npos) fail("a DOCTYPE that is never closed");
        pos_ = close + 1;
      } else {
        ++pos_;
      }
    }
    expect('>', "a DOCTYPE that is never closed");
  }

  std::string name(const std::string& what) {
    if (at_end() || !is_name_start(peek())) fail(what);
    std::size_t start = pos_;
    while (!at_end() && is_name_char(peek())) ++pos_;
    return std::string(doc_.substr(start, pos_ - start));
  }

  // An entity or character reference at "&"; appends what it stands for.
  void reference(std::string& out) {
    // pos_ is at "&". At most 11 bytes may stand between "&" and ";": "&#x10FFFF;" passes, while
    // "a & b;" fails because the next ";" is too far or absent.
    std::size_t semi = doc_.find(';', pos_);
    if (semi == std::string_view::npos || semi - pos_ > 12)
      fail("a \"&\" that starts no reference");
    std::string_view ref = doc_.substr(pos_ + 1, semi - pos_ - 1);
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.starts_with('#')) {
      // Only a lowercase "x" marks hex: "&#X41;" fails on the digit "X".
      bool hex = ref.size() > 1 && ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) fail("an empty character reference");
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) fail("a character reference with a bad digit");
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Checked after every digit, so cp never exceeds 0x10FFFF before the next multiply and
        // cannot overflow 32 bits; "&#x110000;" fails on its last digit.
        if (cp > 0x10FFFF) fail("a character reference beyond Unicode");
      }
      // XML's Char range: no C0 controls but tab, LF and CR, no surrogates D800–DFFF, and neither
      // FFFE nor FFFF.
      bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                     (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
      if (!allowed) fail("a character reference to a character XML does not allow");
      platform::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      fail("the entity &" + std::string(ref) + "; which is not defined");
    }
    pos_ = semi + 1;
  }

  void attributes(Element& e) {
    for (;;) {
      std::size_t before = pos_;
      skip_space();
      if (at_end()) fail("a start tag that is never closed");
      if (peek() == '>' || peek() == '/') return;
      // `before` is taken before the white space is skipped, so an attribute that follows the name
      // or the previous closing quote directly, as in <a b="1"c="2">, fails.
      if (pos_ == before) fail("attributes not separated by white space in <" + e.name + ">");
      std::string key = name("a bad attribute name");
      if (e.attribute(key)) fail("the attribute " + key + " twice in <" + e.name + ">");
      skip_space();
      expect('=', "an attribute without \"=\" in <" + e.name + ">");
      skip_space();
      if (at_end() || (peek() != '"' && peek() != '\'')) {
        fail("an attribute value without quotes in <" + e.name + ">");
      }
      // The opening quote is remembered, so the other kind of quote may stand inside the value.
      char quote = doc_[pos_++];
      std::string value;
      for (;;) {
        if (at_end()) fail("an attribute value that is never closed");
        char c = peek();
        if (c == quote) break;
        if (c == '<') fail("\"<\" inside an attribute value");
        if (c == '&') {
          // reference() moves pos_ past the ";" itself.
          reference(value);
          continue;
        }
        // Attribute values are normalized: white-space characters become spaces.
        value += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
        ++pos_;
      }
      ++pos_;
      e.attributes.emplace_back(std::move(key), std::move(value));
    }
  }

  // At "<" of a start tag: reads the element with everything inside it.
  Element element() {
    std::vector<Element> open;
    for (;;) {
      // A start tag.
      Element e;
      e.offset = pos_;
      ++pos_;
      e.name = name("a bad element name");
      attributes(e);
      // attributes() returns only at "/" or ">", so the else branch below steps over ">".
      bool empty = peek() == '/';
      if (empty) {
        ++pos_;
        expect('>', "\"/\" not followed by \">\" in <" + e.name + ">");
      } else {
        ++pos_;
      }
      if (!empty) {
        // With MAX_DEPTH 64, a start tag fails when 63 non-empty elements are already open.
        if (static_cast<int>(open.size()) + 1 >= MAX_DEPTH) fail("elements nested too deep");
        open.push_back(std::move(e));
      } else if (open.empty()) {
        return e;
      } else {
        open.back().children.push_back(std::move(e));
      }
      // Content until the next start tag, or until the outermost open element closes.
      for (;;) {
        if (at_end()) fail("<" + open.back().name + "> is never closed");
        char c = peek();
        if (c == '&') {
          // Text always goes to the innermost open element and is joined across its children:
          // <a>x<b/>y</a> gives a the text "xy". White space, indentation included, is kept byte
          // for byte.
          reference(open.back().text);
        } else if (c != '<') {
          // Looks back at the bytes before ">", so text holding "a]]>b" fails at the ">".
          if (c == '>' && doc_.substr(0, pos_).ends_with("]]")) fail("\"]]>\" in text");
          open.back().text += c;
          ++pos_;
        } else if (starts("<!--")) {
          comment();
        } else if (starts("<![CDATA[")) {
          // Nine is the length of "<![CDATA["; the contents are copied raw, with no references
          // read.
          pos_ += 9;
          std::size_t close = doc_.find("]]>", pos_);
          if (close == std::string_view::npos) fail("a CDATA section that is never closed");
          open.back().text += doc_.substr(pos_, close - pos_);
          pos_ = close + 3;
        } else if (starts("<?")) {
          skip_past("?>", "a processing instruction that is never closed");
        } else if (starts("<!")) {
          fail("a markup declaration inside an element");
        } else if (starts("</")) {
          pos_ += 2;
          std::string closing = name("a bad end tag");
          skip_space();
          expect('>', "an end tag that is never closed");
          if (closing != open.back().name) {
            fail("</" + closing + "> where </" + open.back().name + "> was expected");
          }
          Element done = std::move(open.back());
          open.pop_back();
          // The outermost element has closed; anything left is for document() to read.
          if (open.empty()) return done;
          open.back().children.push_back(std::move(done));
        } else {
          // pos_ stays at the child's "<", and the outer loop reads its start tag next.
          break;  // a child's start tag
        }
      }
    }
  }

  // A view only: the text must outlive the Reader. The Elements built hold their own strings.
  std::string_view doc_;
  std::size_t pos_ = 0;
};

}  // namespace

Element parse(std::string_view document) { return Reader(document).document(); }

int line_of(std::string_view document, std::size_t offset) {
  int line = 1;
  for (std::size_t i = 0; i < offset && i < document.size(); ++i) line += document[i] == '\n';
  return line;
}

}  // namespace tess::psp::xml
