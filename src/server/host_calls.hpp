// Calls on the host's own tools that routes make on their request thread: ejecting a card
// with `diskutil eject` and the folder and file choosers through `osascript`. Each runs one
// child process from an argument list (never a shell), waits for it at most the given
// time-out, kills it when that passes, and never throws. Any thread; calls share nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tess::server {

struct HostCallOptions {
  std::chrono::milliseconds eject_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds chooser_timeout = std::chrono::seconds(300);
};

struct EjectAnswer {
  bool ok = false;
  std::string message;
};

namespace detail {

// Ejects the card with `diskutil eject <card_path>`. ok with "Ejected — safe to remove."
// when the tool exits with 0; otherwise not ok with the tool's own words (standard error,
// else standard output, else "Could not eject", trimmed), or with the description of a
// failure to run it (missing, time-out, output that is not UTF-8).
EjectAnswer _eject_card(const std::string& card_path, const HostCallOptions& options = {});

// Shows the host's folder chooser with the prompt. The chosen folder's path without a
// trailing "/" ("/" for the root folder), or none when the user cancels or anything fails.
std::optional<std::string> _choose_folder(std::string_view prompt,
                                          const HostCallOptions& options = {});

// Shows the host's file chooser with the prompt. The chosen file's path, or none when the
// user cancels or anything fails.
std::optional<std::string> _choose_file(std::string_view prompt,
                                        const HostCallOptions& options = {});

// The text as the content of an AppleScript string literal: backslashes and double quotes
// escaped with a backslash, everything else as it is.
std::string _applescript_string(std::string_view text);

}  // namespace detail

}  // namespace tess::server
