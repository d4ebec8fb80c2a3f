#pragma once
// Finding the frontend folder (the folder that holds the web pages).

#include <filesystem>
#include <optional>

namespace velmora {

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// First of: the executable's folder, the working directory, the parent of the executable's
// folder, that holds an entry "index.html". nullopt when none does, so that nothing outside the
// pages is ever served. A failure while testing the first two folders (other than the entry being
// absent) is thrown; one while testing the parent is ignored.
std::optional<std::filesystem::path> get_static_dir();
std::optional<std::filesystem::path> get_static_dir(const std::filesystem::path& exe_dir,
                                                    const std::filesystem::path& cwd);

}  // namespace velmora
