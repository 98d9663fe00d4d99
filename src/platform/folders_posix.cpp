#include "platform/folders.hpp"
#include "platform/fs.hpp"

namespace tess::platform {

std::filesystem::path settings_folder() { return home_dir() / ".tessarine"; }

}  // namespace tess::platform
