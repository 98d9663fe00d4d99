// DAT files: the lists of known good dumps that preservation projects publish, one entry a
// disc with its file name, size and digests. The user supplies them (nothing is shipped or
// downloaded); this module reads them, keeps an index of their entries in the settings
// folder, and judges a dump by them.
//
// Formats read: Logiqx XML (<datafile> with a <header> and <game> or <machine> elements
// holding <rom name size crc md5 sha1> entries) through the strict reader of xml.hpp, and
// the older clrmamepro text form (clrmamepro ( ... ) game ( ... rom ( ... ) )).
//
// The index: "dat-index.json" in the settings folder, one record per imported DAT keyed by
// its path, replaced whole by every import (written atomically; imports within the process
// are serialised). The setting "dat_files" lists the DATs in use; an indexed DAT that the
// setting no longer lists is ignored and dropped at the next import.
//
// Parsing and matching are pure and may run on any thread. Failures: DatError for a file
// that is not a DAT (its message says what was wrong), NotFound for a missing file, Error
// otherwise.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace tess::psp::dat {

class DatError : public Error {
 public:
  using Error::Error;
};

// The file in the settings folder that keeps the index.
inline constexpr std::string_view INDEX_NAME = "dat-index.json";
// A DAT larger than this is taken for something else (real ones are a few MiB).
inline constexpr std::uint64_t MAX_DAT_BYTES = 256u << 20;

// One dump the DAT knows: a rom of a game.
struct DatRom {
  std::string game;  // the game's name in the DAT
  std::string name;  // the file name the DAT gives the dump
  std::uint64_t size = 0;
  std::optional<std::string> crc;      // lower-case hexadecimal
  std::optional<std::string> md5;      // lower-case hexadecimal
  std::optional<std::string> sha1;     // lower-case hexadecimal
  std::optional<std::string> game_id;  // "ULUS10046": from a serial, else from the names
};
BOOST_DESCRIBE_STRUCT(DatRom, (), (game, name, size, crc, md5, sha1, game_id))

struct Dat {
  std::string path;  // where it was imported from
  std::string name;
  std::string description;
  std::string version;
  std::uint64_t games = 0;  // games with at least one rom
  std::vector<DatRom> roms;
};

// What POST /api/dat answers and GET /api/dat lists.
struct DatSummary {
  std::string name;
  std::string description;
  std::string version;
  std::uint64_t games = 0;
};
BOOST_DESCRIBE_STRUCT(DatSummary, (), (name, description, version, games))

// Reads a DAT in either form (told apart by its first character). Roms marked
// status="nodump" are left out. Throws DatError naming the line and what was wrong, also
// for a DAT that lists no rom at all.
Dat parse_dat(std::string_view text);

// The game id in the form the library uses ("ULUS10046") of a serial or name such as
// "ULUS-10046" or "Game (USA) [ULUS10046]"; nullopt when it holds none.
std::optional<std::string> game_id_in(std::string_view text);

// Reads the DAT at `path`, keeps its index (replacing an earlier one of that path) and adds
// the path to the setting "dat_files" when it is not there. Nothing is kept when the file
// is not a DAT. Throws DatError, NotFound or Error.
DatSummary import_dat(const std::string& path);

// The DATs that "dat_files" lists and the index holds, in the setting's order. A damaged
// index gives none. Never throws.
std::vector<Dat> load_dats();

// Each path of "dat_files" with its summary, or nullopt when the index does not hold it.
std::vector<std::pair<std::string, std::optional<DatSummary>>> list_dats();

// --- Matching ------------------------------------------------------------------------------

// The digests of one dump, lower-case hexadecimal; md5 only when it was asked for.
struct Digests {
  std::string crc32;
  std::string sha1;
  std::optional<std::string> md5;
};

// The verdict on one dump.
struct Verdict {
  std::string status = "unknown";            // "verified", "bad" or "unknown"
  std::optional<std::string> dat_name;       // the matched game's name in the DAT
  std::optional<std::string> expected_name;  // the file name the DAT gives it
};
BOOST_DESCRIBE_STRUCT(Verdict, (), (status, dat_name, expected_name))

// Judges dumps by the roms of a set of DATs, which must outlive it.
class Matcher {
 public:
  explicit Matcher(const std::vector<Dat>& dats);

  // Whether some rom carries an MD5 but no SHA-1, so that dumps must be hashed with MD5 too.
  bool wants_md5() const { return wants_md5_; }
  bool empty() const { return by_size_.empty(); }

  struct Match {
    Verdict verdict;
    const Dat* dat = nullptr;     // the DAT of the matched rom
    const DatRom* rom = nullptr;  // the matched rom; nullptr for "unknown"
  };
  // verified: a rom of this size whose strongest digest (SHA-1, else MD5, else CRC-32)
  // equals the dump's. bad: no such rom, but one of this size for the dump's game id (a
  // damaged or modified dump). unknown otherwise, and always without digests.
  Match judge(std::uint64_t size, const Digests* digests,
              const std::optional<std::string>& game_id) const;

 private:
  struct Ref {
    const Dat* dat;
    const DatRom* rom;
  };
  std::vector<std::pair<std::uint64_t, Ref>> by_size_;  // sorted by size
  bool wants_md5_ = false;
};

}  // namespace tess::psp::dat
