// Writes seed inputs for the fuzz targets. "fuzz_seeds <out>" writes the PARAM.SFO seeds
// (one of which goes into the image); "fuzz_seeds <out> <image made by xorriso>" the rest.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/cso_writer.hpp"
#include "support/iso_builder.hpp"

namespace {

// Creates the parent folders first, so each seed can go into its target's subfolder under the
// output folder. Opening without append truncates, so running again overwrites a seed.
void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Any other count of arguments exits with 2 before anything is written.
  if (argc != 2 && argc != 3) return 2;
  std::filesystem::path out = argv[1];
  using namespace tess::test;
  put(out / "sfo" / "game", game_sfo("  Some Game  ", "ULUS10041"));
  // One key appears twice, one entry has format 0, and one text is not valid UTF-8. The int value
  // is built with an explicit length because its four bytes include NULs.
  put(out / "sfo" / "mixed",
      build_sfo({{"TITLE", tess::psp::sfo::FMT_UTF8, "caf\xff"},
                 {"N", tess::psp::sfo::FMT_INT32, std::string("\1\0\0\0", 4)},
                 {"R", 0, "raw"},
                 {"TITLE", tess::psp::sfo::FMT_UTF8_SPECIAL, "again"}}));
  // The XML seed holds a doctype, an entity, a comment, a CDATA section, a character reference in
  // a rom name and a nodump status, with both game and machine elements for mutations to start
  // from.
  put(out / "dat" / "logiqx",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management "
      "Datafile//EN\" \"http://www.logiqx.com/Dats/datafile.dtd\">\n<datafile>\n  <header>"
      "<name>PSP</name><description>PSP &amp; more</description><version>1</version>"
      "</header>\n  <game name=\"A (Europe)\"><serial>ULES-00001</serial><rom name=\"A.iso\" "
      "size=\"4096\" crc=\"0A0B0C0D\" md5=\"0123456789abcdef0123456789abcdef\" "
      "sha1=\"00112233445566778899aabbccddeeff00112233\"/></game>\n  <machine "
      "name=\"B [ULUS10002]\"><!-- c --><rom name=\"B.iso\" size=\"1\" crc=\"11111111\" "
      "status=\"nodump\"/><rom name=\"&#x42;.cue\" size=\"2\" crc=\"22222222\"/>"
      "<![CDATA[x]]></machine>\n</datafile>\n");
  // The same game in the bracketed text format, with lowercase digests and no md5.
  put(out / "dat" / "clrmamepro",
      "clrmamepro (\n\tname \"PSP\"\n\tversion 1\n)\n\ngame (\n\tname \"A (Europe)\"\n"
      "\tserial \"ULES-00001\"\n\trom ( name \"A.iso\" size 4096 crc 0a0b0c0d sha1 "
      "00112233445566778899aabbccddeeff00112233 )\n)\n");
  // With only the output folder given, the SFO and dat seeds are all that is written.
  if (argc == 2) return 0;

  std::ifstream in(argv[2], std::ios::binary);
  std::string iso((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An image of fewer than 17 sectors of 2048 bytes holds nothing past the 16-sector system area,
  // so it is refused with 1.
  if (iso.size() < 17 * 2048) return 1;

  // The 16 system-area sectors are cut off because fuzz_iso_read prepends 16 blank ones itself.
  // The seed therefore starts at the volume descriptors.
  put(out / "iso_read" / "game", iso.substr(16 * 2048));

  CsoOptions mixed;
  mixed.align = 2;
  // The form follows the block index mod 3, so blocks 0, 1, 2, 3 are plain, zlib, deflate, plain.
  // One seed thus carries every block form.
  mixed.form = [](std::uint64_t b) {
    return b % 3 == 0 ? BlockForm::plain : b % 3 == 1 ? BlockForm::zlib : BlockForm::deflate;
  };
  put(out / "cso_read" / "mixed", make_cso(iso, mixed));
  CsoOptions large;
  large.block = 16384;
  put(out / "cso_read" / "large_blocks", make_cso(iso, large));
  // The first 5000 bytes only, with default options, for a short image.
  put(out / "cso_read" / "small", make_cso(iso.substr(0, 5000)));
  return 0;
}
