/*
 * Tests for the DAT reader and the matcher built on it. parse_dat is fed an XML DAT and a
 * block-text DAT with the same first two games. The tests check the header fields, the per-rom
 * digests and game ids, and that both forms agree rom by rom. They also check the exact DatError
 * message for each kind of bad input, and the id pattern that game_id_in accepts. Matcher::judge
 * is then run on sizes, digests and ids against the parsed XML fixture, to check its verdict and
 * the DAT entry it names.
 */
#include "psp/dat.hpp"

#include <gtest/gtest.h>

namespace tess::psp::dat {
namespace {

// Four entries: an id inside brackets in a machine name, an id in a serial attribute, an id in a
// serial element beside a nodump rom, and one game whose only rom is nodump. The digests are mixed
// in case so the test can check that they are lower-cased.
const char* LOGIQX = R"DAT(<?xml version="1.0"?>
<!DOCTYPE datafile PUBLIC "-//Logiqx//DTD ROM Management Datafile//EN" "http://www.logiqx.com/Dats/datafile.dtd">
<datafile>
  <header>
    <name>Handheld Discs</name>
    <description>Handheld Discs (2024-01-01)</description>
    <version>2024-01-01</version>
  </header>
  <game name="Alpha (Europe)">
    <category>Games</category>
    <description>Alpha (Europe)</description>
    <rom name="Alpha (Europe).iso" size="4096" crc="0A0B0C0D" md5="0123456789ABCDEF0123456789ABCDEF" sha1="00112233445566778899AABBCCDDEEFF00112233" serial="ULES-00001"/>
  </game>
  <machine name="Beta [ULUS10002]">
    <rom name="Beta.iso" size="8192" crc="11111111"/>
  </machine>
  <game name="Gamma &amp; Delta">
    <serial>NPJH-50003</serial>
    <rom name="Gamma.iso" size="2048" crc="22222222" md5="fedcba9876543210fedcba9876543210"/>
    <rom name="Gamma.cue" size="100" status="nodump"/>
  </game>
  <game name="Nothing dumped">
    <rom name="x.iso" size="1" status="nodump"/>
  </game>
</datafile>
)DAT";

// Repeats the XML fixture's first two games in block-text form, so their roms can be compared
// index by index with the XML ones.
const char* CLRMAMEPRO = R"DAT(clrmamepro (
	name "Handheld Discs"
	description "Handheld Discs (text)"
	version 20240101
)

game (
	name "Alpha (Europe)"
	description "Alpha (Europe)"
	serial "ULES-00001"
	rom ( name "Alpha (Europe).iso" size 4096 crc 0a0b0c0d md5 0123456789abcdef0123456789abcdef sha1 00112233445566778899aabbccddeeff00112233 )
)

game (
	name "Beta [ULUS10002]"
	rom ( name Beta.iso size 8192 crc 11111111 )
)
)DAT";

TEST(Dat, ReadsLogiqxXml) {
  Dat d = parse_dat(LOGIQX);
  EXPECT_EQ(d.name, "Handheld Discs");
  EXPECT_EQ(d.description, "Handheld Discs (2024-01-01)");
  EXPECT_EQ(d.version, "2024-01-01");
  EXPECT_EQ(d.games, 3u);  // the game with only a nodump rom does not count
  // Three roms: Alpha.iso, Beta.iso and Gamma.iso. Both nodump roms are dropped, which is why
  // roms[2] is Gamma.iso and not Gamma.cue.
  ASSERT_EQ(d.roms.size(), 3u);
  const DatRom& a = d.roms[0];
  EXPECT_EQ(a.game, "Alpha (Europe)");
  EXPECT_EQ(a.name, "Alpha (Europe).iso");
  EXPECT_EQ(a.size, 4096u);
  EXPECT_EQ(a.crc, "0a0b0c0d");  // digests are kept lower-cased
  EXPECT_EQ(a.md5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a.sha1, "00112233445566778899aabbccddeeff00112233");
  // The serial attribute "ULES-00001" loses its hyphen to become "ULES00001".
  EXPECT_EQ(a.game_id, "ULES00001");
  EXPECT_EQ(d.roms[1].game_id, "ULUS10002");  // from the game's name
  // Beta's rom carries only a crc, so a digest the DAT omits comes back as nullopt.
  EXPECT_EQ(d.roms[1].sha1, std::nullopt);
  // The XML entity in the game name is decoded.
  EXPECT_EQ(d.roms[2].game, "Gamma & Delta");
  EXPECT_EQ(d.roms[2].game_id, "NPJH50003");  // from the <serial> element
}

TEST(Dat, ReadsTheClrmameproTextFormAlike) {
  Dat text = parse_dat(CLRMAMEPRO);
  Dat xml = parse_dat(LOGIQX);
  EXPECT_EQ(text.name, "Handheld Discs");
  // The text form's version token is kept as written.
  EXPECT_EQ(text.version, "20240101");
  ASSERT_EQ(text.roms.size(), 2u);
  // Pairing by index works only because both parsers keep the roms in file order.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(text.roms[i].name, xml.roms[i].name);
    EXPECT_EQ(text.roms[i].size, xml.roms[i].size);
    EXPECT_EQ(text.roms[i].crc, xml.roms[i].crc);
    EXPECT_EQ(text.roms[i].sha1, xml.roms[i].sha1);
    EXPECT_EQ(text.roms[i].game_id, xml.roms[i].game_id);
  }
}

TEST(Dat, RefusesWhatIsNotADatSayingWhatWasWrong) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string game = "<datafile><game name=\"G\">";
  const Case cases[] = {
      {"", "the file is empty"},
      {"\x89PNG\r\n", "neither Logiqx XML nor clrmamepro text"},
      {"<html><body/></html>", "the root element is <html>, not the <datafile> of a DAT"},
      {"<datafile>\n<game name=\"G\">\n</datafile>",
       "not well-formed XML: line 3: </datafile> where </game> was expected"},
      {"<datafile><header><name>Empty</name></header></datafile>", "it lists no game with a dump"},
      {"<datafile>\n<game><rom name=\"a\" size=\"1\" crc=\"00000000\"/></game></datafile>",
       "line 2: a game without a name"},
      {game + "<rom size=\"1\" crc=\"00000000\"/></game></datafile>",
       "line 1, game \"G\": a rom without a name"},
      {game + "<rom name=\"a\" size=\"-1\" crc=\"00000000\"/></game></datafile>",
       "line 1, game \"G\": the rom \"a\" has no usable size"},
      {game + "<rom name=\"a\" size=\"1\" crc=\"xyz\"/></game></datafile>",
       "line 1, game \"G\": the rom \"a\" has a bad crc"},
      {game + "<rom name=\"a\" size=\"1\" sha1=\"00\"/></game></datafile>",
       "line 1, game \"G\": the rom \"a\" has a bad sha1"},
      {game + "<rom name=\"a\" size=\"1\"/></game></datafile>",
       "line 1, game \"G\": the rom \"a\" has no digest"},
      {"clrmamepro (\n name \"x\"\n", "line 3: the block \"clrmamepro\" is never closed"},
      {"game ( name \"G\" rom ( name \"a size 1 ) )", "line 1: a quoted text that is never closed"},
      {"game ( name )", "line 1: \"name\" has no value"},
      {"name \"x\"", "line 1: \"name\" outside any block"},
  };
  // Any input that parses counts as a failure. Each refusal must be a DatError whose message
  // matches exactly; any other exception escapes and fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_dat(c.text);
      ADD_FAILURE() << "read as a DAT";
    } catch (const DatError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Going by these cases, an id is four upper-case letters, an optional hyphen and five digits, and
// it may sit inside other text. Lower case, a sixth digit, and a letter or underscore right before
// it all reject it.
TEST(Dat, GameIdsInSerialsAndNames) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"ULUS-10046", "ULUS10046"},
      {"ULUS10046", "ULUS10046"},
      {"Game [UCES-00001] (EU)", "UCES00001"},
      {"ulus-10046", std::nullopt},
      {"ULUS-100467", std::nullopt},
      {"XULUS10046", std::nullopt},
      {"Game_ULUS10046", std::nullopt},
      {"Lumines (USA)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(game_id_in(c.text), c.id);
  }
}

// wants_md5 reports whether a file's MD5 must be worked out. Here it must, because one DAT rom can
// only be checked by MD5.
TEST(DatMatcher, VerifiedBadAndUnknownByTheStrongestDigestOfARomOfTheSameSize) {
  std::vector<Dat> dats{parse_dat(LOGIQX)};
  Matcher m(dats);
  EXPECT_TRUE(m.wants_md5());  // "Gamma" has an MD5 but no SHA-1
  // The fields go in the order crc, sha1, md5, as the gamma cases show.
  const Digests alpha{"0a0b0c0d", "00112233445566778899aabbccddeeff00112233", std::nullopt};
  const Digests wrong{"0a0b0c0d", "ffffffffffffffffffffffffffffffffffffffff", std::nullopt};
  struct Case {
    const char* label;
    std::uint64_t size;
    const Digests* digests;
    std::optional<std::string> game_id;
    const char* status;
    const char* dat_name;
  };
  // The DAT holds only a crc for Beta, so the "aa" SHA-1 is never compared.
  const Digests beta{"11111111", "aa", std::nullopt};
  // Gamma's crc does not match, yet the file is verified: its DAT rom has an MD5 and no SHA-1, so
  // the MD5 alone decides.
  const Digests gamma{"00000000", "bb", "fedcba9876543210fedcba9876543210"};
  const Digests gamma_wrong_md5{"22222222", "bb", "00000000000000000000000000000000"};
  // A verdict of bad needs a game id that matches the DAT rom, and a hyphenated id such as
  // "NPJH-50003" matches too. Without an id, or with another id, a digest mismatch gives unknown.
  // A null digests pointer stands for a file not yet hashed.
  const Case cases[] = {
      {"SHA-1 and size match", 4096, &alpha, std::nullopt, "verified", "Alpha (Europe)"},
      {"SHA-1 decides over a matching CRC", 4096, &wrong, "ULES00001", "bad", "Alpha (Europe)"},
      {"another id is not this game", 4096, &wrong, "ULUS99999", "unknown", nullptr},
      {"no id, no verdict of bad", 4096, &wrong, std::nullopt, "unknown", nullptr},
      {"another size is another dump", 4097, &alpha, "ULES00001", "unknown", nullptr},
      {"not hashed yet", 4096, nullptr, "ULES00001", "unknown", nullptr},
      {"CRC and size without SHA-1", 8192, &beta, std::nullopt, "verified", "Beta [ULUS10002]"},
      {"MD5 without SHA-1", 2048, &gamma, std::nullopt, "verified", "Gamma & Delta"},
      {"MD5 decides over a matching CRC", 2048, &gamma_wrong_md5, "NPJH-50003", "bad",
       "Gamma & Delta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Matcher::Match got = m.judge(c.size, c.digests, c.game_id);
    EXPECT_EQ(got.verdict.status, c.status);
    EXPECT_EQ(got.verdict.dat_name,
              c.dat_name ? std::optional<std::string>(c.dat_name) : std::nullopt);
    // The matched rom pointer is set exactly when the verdict names a DAT entry.
    EXPECT_EQ(got.rom != nullptr, c.dat_name != nullptr);
  }
}

}  // namespace
}  // namespace tess::psp::dat
