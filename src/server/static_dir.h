#pragma once
// Finding the frontend folder (the folder that holds the web pages).

#include <filesystem>
#include <optional>

namespace velmora {

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// The pages ship in a folder of their own, so that nothing else beside the executable can be
// served: the first of <exe_dir>/web (the build tree) and <exe_dir>/../share/velmora/web (an
// installed tree) that holds an entry "index.html"; nullopt when neither does. A failure while
// testing the first folder (other than the entry being absent) is thrown; one while testing the
// second is ignored.
std::optional<std::filesystem::path> get_static_dir();
std::optional<std::filesystem::path> get_static_dir(const std::filesystem::path& exe_dir);

}  // namespace velmora
