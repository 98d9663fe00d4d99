// A Windows command line from an argument list. Windows hands a program one string, which
// the program cuts into words itself; nearly every program does it by the rules of
// CommandLineToArgvW (and of the Microsoft C runtime, which agrees with them for the lines
// written here), so the words are quoted for those rules and reach the child unchanged.
// Pure; any thread. Built on every host, so the rules are tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tess::platform {

// One argument after the first, as CommandLineToArgvW reads it back: as it is when it holds
// no space, tab, line feed, vertical tab or double quote and is not empty; otherwise in
// double quotes, a double quote inside escaped with a backslash and the backslashes before a
// double quote (or before the closing quote) doubled.
std::string quote_windows_argument(std::string_view arg);

// The whole command line. The program (argv[0]) is read by other rules, without any escape:
// it is always put in double quotes, and one that holds a double quote (no Windows file name
// does) throws tess::Error. Throws tess::Error for an empty list.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace tess::platform
