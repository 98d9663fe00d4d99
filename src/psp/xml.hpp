// A small, strict reader of the XML that data files such as DATs are written in: elements,
// attributes, text, CDATA sections, comments, processing instructions and a DOCTYPE line.
// What a well-formed document may hold beyond that subset is refused rather than guessed
// at: a DOCTYPE with declarations of its own (entities are never defined or expanded, so
// nothing refers to other files or grows without bound), entities other than the five
// predefined ones and character references, text that is not UTF-8.
//
// Works on bytes in memory; pure; any thread. A document that breaks a rule throws
// xml::ParseError, whose message names the line and what was wrong.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace tess::psp::xml {

class ParseError : public Error {
 public:
  using Error::Error;
};

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order
  std::vector<Element> children;
  std::string text;        // the element's own character data, its children's left out
  std::size_t offset = 0;  // where its start tag begins in the document

  // The value of attribute `key`, or nullptr.
  const std::string* attribute(std::string_view key) const;
  // The first child named `child_name`, or nullptr.
  const Element* child(std::string_view child_name) const;
};

// Elements may nest at most this deep.
inline constexpr int MAX_DEPTH = 64;

// The document's root element. Throws ParseError.
Element parse(std::string_view document);

// The line (from 1) of byte `offset` of the document, for messages.
int line_of(std::string_view document, std::size_t offset);

}  // namespace tess::psp::xml
