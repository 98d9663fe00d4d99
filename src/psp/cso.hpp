// ISO-to-CSO compression through the outside tool `maxcso`, found on the search path.
// Any thread.
#pragma once

#include <optional>
#include <string>

namespace tess::psp::cso {

// The first executable "maxcso" along PATH, looked up afresh on every call.
std::optional<std::string> maxcso_path();

// Whether maxcso_path finds the tool.
bool available();

}  // namespace tess::psp::cso
