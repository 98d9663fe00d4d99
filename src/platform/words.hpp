// Command-line words for programs started from an argument list, without a shell.
//
// `split_words` cuts a command text into words by the POSIX shell's quoting rules and
// nothing else: no expansion of variables, wildcards, tildes or commands, and no comments.
// `fill_placeholders` then replaces "{name}" placeholders inside one word. Because values
// are put into words that are already cut, a value never splits a word or joins two, so
// paths holding spaces or quotes need no quoting of their own.
// Pure functions; any thread. Both throw tess::Error with a short description of what is
// wrong with the text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tess::platform {

// Splits `text` into words:
//  - unquoted space, tab, CR and LF separate words;
//  - single quotes keep everything up to the next single quote literally;
//  - double quotes keep their content, a backslash in them escaping only '"' or '\'
//    (before any other character the backslash stays);
//  - outside quotes a backslash makes the next character literal;
//  - quoted and unquoted parts that touch form one word, and "" or '' alone is an empty word.
// Throws Error on an unclosed quote or a backslash at the very end.
std::vector<std::string> split_words(std::string_view text);

// Replaces every "{name}" in `word` by values.at(name); "{{" and "}}" stand for single
// braces. Throws Error for a name that `values` does not hold, an empty "{}", or a brace
// without its partner.
std::string fill_placeholders(std::string_view word,
                              const std::map<std::string, std::string, std::less<>>& values);

}  // namespace tess::platform
