/*
 * Tests the XML reader. `parse` turns a document into an `Element` tree holding a name,
 * attributes, children, text and a byte offset, and `line_of` maps an offset back to a line
 * number. Input that is malformed, or that falls outside the supported subset, throws `ParseError`
 * with a message that starts with its line. Nesting is bounded by `MAX_DEPTH`.
 */
#include "psp/xml.hpp"

#include <gtest/gtest.h>

namespace tess::psp::xml {
namespace {

TEST(Xml, ReadsElementsAttributesTextAndTheDocumentsExtras) {
  // Everything outside root is skipped: the leading bytes, the declaration, a DOCTYPE with no
  // declarations of its own, comments and the processing instruction. That leaves root with only
  // its two item elements.
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
      "\"http://www.logiqx.com/Dats/datafile.dtd\">\n"
      "<!-- a comment -->\n"
      "<root a='1' b=\"x &amp; y&#33;&#x263A;\">\n"
      "  <item name=\"one\"/>\n"
      "  <item name=\"two\">t&lt;e&gt;xt<![CDATA[<raw & kept>]]></item>\n"
      "  <?skip me?>\n"
      "</root>\n"
      "<!-- trailing -->\n";
  Element root = parse(doc);
  EXPECT_EQ(root.name, "root");
  ASSERT_EQ(root.attributes.size(), 2u);
  EXPECT_EQ(*root.attribute("a"), "1");
  // Named, decimal and hexadecimal references are all decoded, the hexadecimal one into its
  // multi-byte UTF-8 form.
  EXPECT_EQ(*root.attribute("b"), "x & y!\xE2\x98\xBA");
  EXPECT_EQ(root.attribute("c"), nullptr);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(*root.children[0].attribute("name"), "one");
  EXPECT_EQ(root.child("item"), &root.children[0]);
  // Escaped text and CDATA join into one string, and CDATA is kept literally, so its "<" and "&"
  // survive.
  EXPECT_EQ(root.children[1].text, "t<e>xt<raw & kept>");
  EXPECT_EQ(line_of(doc, root.children[1].offset), 6);
}

TEST(Xml, RefusesWhatIsNotWellFormedOrOutsideTheSubsetNamingTheLine) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"", "line 1: no root element"},
      {"just text", "line 1: text before the root element"},
      {"<a>\n<b>\n</a>", "line 3: </a> where </b> was expected"},
      {"<a>\n<b>", "line 2: <b> is never closed"},
      {"<a></a><a/>", "line 1: a second root element"},
      {"<a></a>tail", "line 1: text after the root element"},
      {"<a x=1/>", "line 1: an attribute value without quotes in <a>"},
      {"<a x='1' x='2'/>", "line 1: the attribute x twice in <a>"},
      {"<a x='1'y='2'/>", "line 1: attributes not separated by white space in <a>"},
      {"<a x='<'/>", "line 1: \"<\" inside an attribute value"},
      {"<a>&nbsp;</a>", "line 1: the entity &nbsp; which is not defined"},
      {"<a>&#0;</a>", "line 1: a character reference to a character XML does not allow"},
      {"<a>fish & chips</a>", "line 1: a \"&\" that starts no reference"},
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>",
       "line 1: a DOCTYPE with declarations of its own, which are not read"},
      {"<a><!-- open </a>", "line 1: a comment that is never closed"},
      {"<a><!-- a -- b --></a>", "line 1: \"--\" inside a comment"},
      {"<a>]]></a>", "line 1: \"]]>\" in text"},
      {"<a>\xC3\x28</a>", "line 1: the file is not UTF-8 text"},
      {"<1a/>", "line 1: a bad element name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    try {
      parse(c.doc);
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Xml, RefusesNestingBeyondTheLimitWithoutRecursing) {
  std::string deep;
  // This string is also never closed, so it proves only that some `ParseError` is thrown.
  for (int i = 0; i < MAX_DEPTH; ++i) deep += "<a>";
  EXPECT_THROW(parse(deep), ParseError);
  std::string fine;
  // Each pass wraps the previous string, building `MAX_DEPTH - 1` balanced levels from the inside
  // out.
  for (int i = 0; i < MAX_DEPTH - 1; ++i) fine = "<a>" + fine + "</a>";
  EXPECT_EQ(parse(fine).name, "a");
}

}  // namespace
}  // namespace tess::psp::xml
