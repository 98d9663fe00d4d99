// The child-process runner: starts a program from an argument list with posix_spawn (never
// through a shell), captures its output, and waits for it with an optional time-out after
// which the child (and its process group) is killed and reaped.
//
// Output modes:
//  - separate: standard output and standard error captured apart;
//  - merged:   both joined into one pipe, read as it arrives;
//  - terminal: both on a pseudo-terminal (output post-processing off), for tools that print
//              progress only when they write to a terminal.
// In merged and terminal mode `on_line` is called for each line as it arrives; a line ends at
// CR, LF or CRLF (a CRLF split across two reads is still one line end), and, with
// `csi_ends_line`, at an ANSI control sequence (ESC "[" ... final byte) as well.
// The child inherits standard input from /dev/null, its two output streams and no other
// descriptor. The time-out covers the whole run, also after the child has closed its output.
// Thread-safe: each call owns its child. Callbacks run on the calling thread; one that
// throws ends the run (the child's process group is killed and the child reaped) and its
// exception passes on.
// A child never outlives this process on Linux: it is killed when the thread that started
// it ends (a crash or kill of the process ends every thread), and run_process always waits
// for its child. On Windows the children run in a job object that ends with this process.
// Elsewhere the children's own process groups are ended at the next start
// (end_leftover_children).
// Stopping: when `stop` is asked for, the poll loop wakes at once, the child's process group
// is sent SIGTERM, then SIGKILL if the child has not ended within `stop_grace`; the child is
// reaped and run_process throws Cancelled.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tess::platform {

enum class OutputMode { separate, merged, terminal };

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  OutputMode output = OutputMode::separate;
  std::optional<std::chrono::milliseconds> timeout;  // none: wait as long as it takes
  std::function<void(std::string_view line)> on_line;
  bool csi_ends_line = false;
  std::stop_token stop;
  std::chrono::milliseconds stop_grace{2000};
};

struct ProcessResult {
  int status = 0;          // the exit status, or -N when the child ended by signal N
  bool timed_out = false;  // killed because the time-out passed
  std::string out;         // standard output (merged and terminal: everything)
  std::string err;         // standard error (separate mode only)
};

// Runs the child to its end. Throws NotFound when the program does not exist, Error when it
// cannot be started, Cancelled when stopped (after the child has been reaped).
ProcessResult run_process(const ProcessOptions& options);

// Writes down in a file of `folder` named by this process's id (rewritten as children start
// and end, and removed while there is none; the folder made when needed) each child that
// run_process has running, so that a later start of the program can end the ones that
// outlived this process (end_leftover_children). Called once, at start-up; an empty path
// stops the recording.
void record_children_in(const std::filesystem::path& folder);

// Ends the children written down by earlier runs of the program whose process has ended:
// each file in `folder` is named by the process id of the run that wrote it; a run that
// still lives is left alone. A child is ended (with its process group) only while its
// process id still belongs to the program that was recorded. The records of ended runs are
// removed. Returns the number of children ended.
int end_leftover_children(const std::filesystem::path& folder);

// The first executable regular file named `name` along PATH, as it stands at this call.
std::optional<std::string> find_program(std::string_view name);

// Splits a byte stream into lines as described above. Feed it chunks as they come; call
// finish() at the end to flush a last line without a line end.
class LineSplitter {
 public:
  LineSplitter(bool csi_ends_line, std::function<void(std::string_view)> on_line);
  void feed(std::string_view chunk);
  void finish();

 private:
  void emit();
  bool csi_ends_line_;
  std::function<void(std::string_view)> on_line_;
  std::string line_;
  bool after_cr_ = false;
  enum class Esc { none, esc, csi } esc_ = Esc::none;
};

}  // namespace tess::platform
