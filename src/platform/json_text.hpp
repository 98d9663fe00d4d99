// The JSON text form that the API answers and the saved files use.
//
// Boost.JSON's own serializer writes no spaces and writes doubles as "1.5E0"; the system's
// text form is the conventional one instead: ", " between items and ": " after member
// names (or one member per line with a two-space indent), every character outside ASCII
// as a backslash-u escape (surrogate pairs beyond the BMP), and doubles in their shortest
// round-trip form ("1.5", "100.0", "1e+16"). Pure functions; any thread.
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <string>

namespace tess::platform {

enum class JsonStyle {
  compact,  // one line: {"a": 1, "b": [1, 2]}
  indent2,  // one member or item per line, two spaces a level, no line break at the end
};

std::string to_json_text(const boost::json::value& v, JsonStyle style = JsonStyle::compact);

// Appends the quoted, escaped form of a UTF-8 string. Invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// The shortest text that reads back as the same double, as the API writes numbers.
std::string format_double(double d);

// Parses JSON text into `out` (its memory from `sp`; give `out` the same storage, or the
// value is copied into its own). Numbers with a fraction or an exponent
// are rounded correctly to the nearest double, so that every number this system writes reads
// back as the same value. Invalid UTF-8 or invalid JSON gives false and leaves `out`
// unchanged. This is the one JSON reader of the system: request bodies, settings, recipes,
// the library cache and card-image manifests all go through it.
bool parse_json(std::string_view text, boost::json::value& out, boost::json::storage_ptr sp = {});

// Truth of request and stored values: false, null, 0, "", [] and {} count as false, every
// other value as true; an absent value (nullptr) as false.
bool truthy(const boost::json::value& v);
bool truthy(const boost::json::value* v);

}  // namespace tess::platform
