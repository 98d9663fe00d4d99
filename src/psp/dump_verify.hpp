// The dump check of the library: hashes every game file against the DATs the user imported
// (dat.hpp) and tells, for each, whether it is a known good dump ("verified"), a damaged or
// modified one ("bad") or not known ("unknown"); lists the DATs' games that the library
// lacks; and names verified games as their DAT does, for organize.
//
// `verify_library` is the long operation, run in a job: it hashes only the files whose
// size or modification time changed since they were last hashed (dump_hash.hpp keeps the
// results in the settings folder, saved after every file, so a stopped run loses only the
// file it was reading). Everything else reads the DATs' index and those results afresh and
// never hashes: a file changed since its last hashing is "unknown" until the next run.
// Any thread; nothing is held in memory between calls.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "psp/dat.hpp"
#include "psp/library.hpp"
#include "psp/work.hpp"

namespace tess::psp::dump_verify {

// What a check found, the result of the job.
struct VerifyResult {
  std::uint64_t games = 0;   // game files in the library
  std::uint64_t hashed = 0;  // read and hashed by this run
  std::uint64_t cached = 0;  // unchanged since an earlier run, not read again
  std::uint64_t verified = 0;
  std::uint64_t bad = 0;
  std::uint64_t unknown = 0;
  std::vector<std::string> unreadable;  // file names that could not be read or decoded
};
BOOST_DESCRIBE_STRUCT(VerifyResult, (), (games, hashed, cached, verified, bad, unknown, unreadable))

// Hashes the library's changed files and judges every file. Reports a plan of the image
// bytes to hash (one item a file to hash), the phase "Hashing", and keeps {"hashed": n}
// as it goes. A file that cannot be read is logged and counted unreadable. Throws as
// scan_library, and Cancelled when stopped.
VerifyResult verify_library(const std::string& directory, Work& work);

// The verdict on each entry of a listing, in its order; all "unknown" when no DAT is in use.
// Never hashes. Never throws: a file whose status cannot be read is "unknown".
std::vector<dat::Verdict> verdicts(const std::vector<library::LibraryEntry>& entries);

// One line of the report for a library file.
struct ReportItem {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string title;
  std::optional<std::string> game_id;
  std::string status;
  std::optional<std::string> dat;  // the name of the DAT that judged it
  std::optional<std::string> dat_name;
  std::optional<std::string> expected_name;
  std::optional<std::string> crc32;  // null until the file was hashed
  std::optional<std::string> md5;
  std::optional<std::string> sha1;
};
BOOST_DESCRIBE_STRUCT(ReportItem, (),
                      (name, path, size, title, game_id, status, dat, dat_name, expected_name,
                       crc32, md5, sha1))

// A DAT entry that no library file matches (verified or bad).
struct MissingGame {
  std::string dat;
  std::string game;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> game_id;
  std::optional<std::string> crc;
  std::optional<std::string> md5;
  std::optional<std::string> sha1;
};
BOOST_DESCRIBE_STRUCT(MissingGame, (), (dat, game, name, size, game_id, crc, md5, sha1))

struct Report {
  std::string library_dir;
  std::vector<std::string> dats;  // the names of the DATs in use
  std::vector<ReportItem> items;
  std::vector<MissingGame> missing;
};
BOOST_DESCRIBE_STRUCT(Report, (), (library_dir, dats, items, missing))

// The report of `directory`. Throws as scan_library.
Report make_report(const std::string& directory);

// The report as CSV (RFC 4180, CRLF line ends): a header line, one line per library file
// ("file" in the first column), then one per missing game ("missing"). A field that begins
// with "=", "+", "-", "@", a tab or a carriage return gets a leading "'" so that
// spreadsheets take it as text.
std::string report_csv(const Report& report);

// For organize: the name a verified game would get by its DAT (the DAT's file name with the
// game file's own extension, made safe), nullopt for the others, which keep the convention.
// Loads the DATs and hash results once, when called.
std::function<std::optional<std::string>(const library::LibraryEntry&)> dat_naming();

}  // namespace tess::psp::dump_verify
