/*
 * Runs the host's eject and chooser tools as child processes and turns every outcome into a plain
 * value. run_tool is the shared path: it starts the process with separate output streams and a
 * time-out, then throws on a time-out or output that is not UTF-8. The public calls catch those
 * exceptions, so a failure becomes a not-ok EjectAnswer or nullopt. The choosers build one
 * AppleScript line with the prompt escaped by _applescript_string and run it through osascript -e.
 */
#include "server/host_calls.hpp"

#include <cstdio>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tess::server::detail {

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
  char buf[32];
  if (d.count() % 1000 == 0) {
    // Whole seconds print as integers: 30000 ms gives "30 seconds", and 1500 ms gives "1.5
    // seconds" by %g.
    std::snprintf(buf, sizeof buf, "%lld seconds", static_cast<long long>(d.count() / 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%g seconds", static_cast<double>(d.count()) / 1000.0);
  }
  return buf;
}

// Runs the tool and returns its result, or throws with a description of why it gave none.
platform::ProcessResult run_tool(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  // Built before argv is moved into the process options. Callers pass at least two arguments for
  // at().
  std::string what = argv.at(0) + " " + argv.at(1);
  platform::ProcessResult r = platform::run_process(
      {.argv = std::move(argv), .output = platform::OutputMode::separate, .timeout = timeout});
  if (r.timed_out) throw Error(what + " did not finish within " + seconds_text(timeout));
  if (!platform::is_valid_utf8(r.out) || !platform::is_valid_utf8(r.err)) {
    throw Error("the output of " + what + " is not valid UTF-8");
  }
  return r;
}

// The chooser's answer: what osascript printed, trimmed, when it exited with 0.
std::optional<std::string> run_chooser(std::string_view kind, std::string_view prompt,
                                       const HostCallOptions& options) {
  // A prompt of Pick "X" becomes choose folder with prompt "Pick \"X\"".
  std::string line = "POSIX path of (choose " + std::string(kind) + " with prompt \"" +
                     _applescript_string(prompt) + "\")";
  try {
    platform::ProcessResult r = run_tool({"osascript", "-e", line}, options.chooser_timeout);
    if (r.status != 0) return std::nullopt;  // cancelled, or the script failed
    return platform::trim(r.out);
  } catch (const std::exception&) {
    // The chooser catches every exception from run_tool, so a time-out or non-UTF-8 output reads
    // as a cancel.
    return std::nullopt;
  }
}

}  // namespace

EjectAnswer _eject_card(const std::string& card_path, const HostCallOptions& options) {
  try {
    platform::ProcessResult r = run_tool({"diskutil", "eject", card_path}, options.eject_timeout);
    if (r.status == 0) return {true, "Ejected — safe to remove."};
    // Standard error that holds only white space still wins, and then trims to nothing.
    const std::string& words = !r.err.empty() ? r.err : !r.out.empty() ? r.out : "Could not eject";
    return {false, platform::trim(words)};
  } catch (const std::exception& e) {
    // A failure to run the tool becomes the answer's message.
    return {false, e.what()};
  }
}

std::optional<std::string> _choose_folder(std::string_view prompt, const HostCallOptions& options) {
  auto path = run_chooser("folder", prompt, options);
  if (!path) return std::nullopt;
  while (!path->empty() && path->back() == '/') path->pop_back();
  if (path->empty()) return "/";
  return path;
}

std::optional<std::string> _choose_file(std::string_view prompt, const HostCallOptions& options) {
  auto path = run_chooser("file", prompt, options);
  if (!path || path->empty()) return std::nullopt;
  return path;
}

std::string _applescript_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only these two characters are escaped: a\b becomes a\\b.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tess::server::detail
