// PS1 conversion through the user's converter program (a popstation-style tool).
// Any thread.
#pragma once

namespace tess::psp::pops {

// Whether the setting "pops_bin" is a non-empty string naming an existing entry
// (following links). Reads the settings afresh.
bool available();

}  // namespace tess::psp::pops
