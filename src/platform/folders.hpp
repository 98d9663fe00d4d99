// Where the program keeps its saved data: the settings file, the recipes and the card images.
// Any thread; nothing is created on disk here.
#pragma once

#include <filesystem>

namespace tess::platform {

// The settings folder: ".tessarine" in the user's home folder on macOS and Linux,
// "%APPDATA%\Tessarine" (the roaming application-data folder) on Windows.
std::filesystem::path settings_folder();

}  // namespace tess::platform
