#include "psp/cso.hpp"

#include "platform/process.hpp"

namespace tess::psp::cso {

std::optional<std::string> maxcso_path() { return platform::find_program("maxcso"); }

bool available() { return maxcso_path().has_value(); }

}  // namespace tess::psp::cso
