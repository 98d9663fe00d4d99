// The card check: finds out whether a card really holds what it claims, and how fast it
// writes and reads, without touching what is already on it.
//
// The check creates the folder CHECK_DIR at the card's root and fills it with test files of
// at most FILE_LIMIT bytes: every 512-byte sector carries its own position in the test, a
// number that differs from check to check, and pseudo-random bytes derived from both. The
// files are flushed to stable storage and their cached pages dropped, then read back from
// the medium (with the page cache bypassed where the platform allows) and every sector is
// compared with what was written. A sector that reads back whole counts as good; one that
// carries another sector's data of this check was overwritten (the mark of a card that
// wraps writes past its real capacity around onto earlier places); any other difference
// counts as changed. The folder is created anew (the numbered test files an unfinished check
// left in it are removed first; anything else in it refuses the check), only files created
// by the check are ever written, and the folder with its files is removed at the end, after
// a failure and after a stop, through descriptors of the card's root and of the folder.
//
// Runs on the caller's thread (with one helper thread at a time that prepares and compares
// sectors while the caller's thread waits for the medium) and calls the callback there.
// No shared state.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/card_root.hpp"
#include "platform/errors.hpp"
#include "platform/stop.hpp"

namespace tess::psp::card_check {

inline constexpr const char* CHECK_DIR = "TESSARINE-CHECK";
inline constexpr std::uint64_t SECTOR = 512;
inline constexpr std::uint64_t FILE_LIMIT = 1ull << 30;   // the largest test file
inline constexpr std::uint64_t SPARE = 1ull << 20;        // left free by a full check
inline constexpr std::uint64_t SPEED_BYTES = 1ull << 30;  // what a speed check writes
// Bytes per write or read: small enough that the two chunk buffers stay in the processor's
// cache while one is made or checked and the other goes to or comes from the medium (twice
// as fast as 8 MiB on a file system in memory), large enough for a card reader.
inline constexpr std::size_t CHECK_CHUNK = 2u << 20;

// "full" fills the card's free space less SPARE; "speed" writes SPEED_BYTES, or less when
// the card has less free space than that (less SPARE).
enum class Mode { full, speed };

// The mode named by `name` ("full" or "speed"); nothing for any other text.
std::optional<Mode> parse_mode(std::string_view name);

// Called after every chunk: bytes done in this phase, the phase's total, and the phase,
// "Writing" and then "Reading". Reading's total is what writing managed to write.
using CheckProgress =
    std::function<void(std::uint64_t done, std::uint64_t total, std::string_view phase)>;

// What the check found, in the order the API sends it.
struct CheckResult {
  std::uint64_t bytes_tested = 0;          // bytes the check set out to write
  std::uint64_t bytes_ok = 0;              // bytes that read back whole
  std::optional<std::uint64_t> first_bad;  // position in the test of the first bad sector
  std::uint64_t sectors_bad = 0;           // sectors that did not read back whole, for any reason:
  std::uint64_t sectors_changed = 0;       // ... holding other bytes than were written,
  std::uint64_t sectors_overwritten = 0;   // ... holding another sector's data of this check;
                                           // the rest were never written or could not be read
  double write_speed = 0;                  // bytes per second, the final flush included
  double read_speed = 0;                   // bytes per second, comparing included
  std::string verdict;                     // "ok", "fake" or "damaged"
  std::string message;                     // the verdict in plain words
};
BOOST_DESCRIBE_STRUCT(CheckResult, (),
                      (bytes_tested, bytes_ok, first_bad, sectors_bad, sectors_changed,
                       sectors_overwritten, write_speed, read_speed, verdict, message))

// The failure of a check that was asked to stop (its files are gone).
class CheckStopped : public Cancelled {
 public:
  CheckStopped() : Cancelled("The card check was stopped") {}
};

// The failure of a check whose card went away while it ran: reading back failed, with the
// errors of a medium that is gone, from some place to the end, and the card no longer
// answers at all. There is no verdict then.
class CardRemoved : public Error {
 public:
  CardRemoved() : Error("The card was removed during the check") {}
};

// Checks the card whose root folder is `card`. `stop` is looked at between chunks; once it
// is requested, the check removes its files and throws CheckStopped. A write that fails
// (with an I/O error, a full card, or any other error) before the planned end ends the
// writing: what was written is read back and the rest counts as lost, so the failure shows
// in the verdict rather than as a failure of the call. Throws NotFound("Card path not
// found: {card}") for a missing card, CardRemoved for a card pulled during the check, Error
// when CHECK_DIR holds anything but a check's leftovers (which are removed first), when the
// card has no room for a check, or when the check's folder or first file cannot be created.
CheckResult check_card(const std::filesystem::path& card, Mode mode,
                       const CheckProgress& progress = nullptr, std::stop_token stop = {});

// Whether `name` is one of the check's numbered test files ("00001.chk").
bool is_test_file_name(std::string_view name);

// Removes what a check that did not finish (a card pulled, the program killed) left on the
// card whose root folder is `root`: the numbered test files in CHECK_DIR, removed through a
// descriptor of that folder, then the folder when nothing else is in it. Answers whether
// the folder is gone; false when it holds anything else (which is left as it is) or is no
// folder of the card. Throws Error when a test file cannot be removed.
bool remove_leftover(const platform::CardFolder& root);

// A size in decimal units, as cards are sold: "31 GB" from 10 GB on, "7.8 GB" from 1 GB,
// "67 MB" below.
std::string size_text(std::uint64_t bytes);

}  // namespace tess::psp::card_check
