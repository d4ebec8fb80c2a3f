/*
 * Turns the /proc/self/exe link into a directory, then probes two folders derived from it, in
 * order, for an index page.
 */
#include "server/static_dir.h"

#include <system_error>

namespace fs = std::filesystem;

namespace velmora {
namespace {

// True when `dir` holds an entry "index.html"; throws on any failure other than its absence.
bool holds_index(const fs::path& dir) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling index.html link still counts as
  // present.
  auto st = fs::symlink_status(dir / "index.html", ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("cannot look for index.html", dir, ec);
  return fs::exists(st);
}

}  // namespace

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc link, the search starts from the working directory.
  if (ec) return fs::current_path();
  return exe.parent_path();
}

std::optional<fs::path> get_static_dir(const fs::path& exe_dir) {
  const fs::path built = exe_dir / "web";
  if (holds_index(built)) return built;
  // Purely lexical: /opt/v/bin gives /opt/v/share/velmora/web.
  const fs::path installed = exe_dir.parent_path() / "share" / "velmora" / "web";
  try {
    if (holds_index(installed)) return installed;
  } catch (const fs::filesystem_error&) {
  }
  return std::nullopt;
}

std::optional<fs::path> get_static_dir() { return get_static_dir(executable_dir()); }

}  // namespace velmora
