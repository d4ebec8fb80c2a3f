/*
 * Manages the desktop entry that starts the program with the session. create() resolves the
 * executable, builds the entry text with its path escaped for the Exec line, and moves a finished
 * file into place. The existence check, creation and removal share entry_path(), so they agree on
 * the file as long as the environment stays the same.
 */
#include "desktop_app/xdg_autostart.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace velmora::desktop {
namespace {

// The lead byte gives the sequence length, and each following byte must have the form 10xxxxxx. C3
// A9 passes as one two-byte sequence; a lone 80 or a C3 at the end fails.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("the home folder is not known");
}

}  // namespace

fs::path autostart_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative value.
  if (xdg && *xdg == '/') return fs::path(xdg) / "autostart";
  return home_folder() / ".config" / "autostart";
}

fs::path own_executable() { return fs::read_symlink("/proc/self/exe"); }

std::string desktop_exec_arg(const std::string& arg) {
  if (!valid_utf8(arg)) throw std::invalid_argument("the path is not valid UTF-8 and cannot go into a desktop entry");
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted too, since without the quotes it would vanish from the command
  // line.
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  // Step 1, the Exec rules: field codes and shell quoting.
  std::string exec;
  if (quote) exec += '"';
  for (char c : arg) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  // Step 2, the value rules of the key file, which a reader undoes first.
  std::string value;
  // For /opt/a$b step 1 gives "/opt/a\$b" with the quotes, and this loop doubles the backslash to
  // give "/opt/a\\$b". Swapping the steps would leave the backslashes of step 1 unescaped.
  for (char c : exec) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry_text(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmora\n"
         "Exec=" + desktop_exec_arg(exe.string()) + " --minimized\n"
         "Terminal=false\n";
}

fs::path XdgAutostart::entry_path() const {
  return (folder_.empty() ? autostart_folder() : folder_) / "Velmora.desktop";
}

std::string XdgAutostart::path() const { return entry_path().string(); }

bool XdgAutostart::exists() const {
  std::error_code ec;
  // A missing entry is an ordinary false and leaves ec clear; other failures set it and throw.
  const bool found = fs::exists(entry_path(), ec);
  if (ec) throw fs::filesystem_error("cannot look for the autostart entry", entry_path(), ec);
  return found;
}

void XdgAutostart::create() {
  const fs::path target = entry_path();
  // Built before the disk is touched, so a path that cannot be encoded throws without leaving a
  // folder or file behind.
  const std::string text = autostart_entry_text(exe_.empty() ? own_executable() : exe_);
  fs::create_directories(target.parent_path());
  // The temporary file sits beside the target because rename cannot cross file systems; the
  // process id keeps two processes from sharing one.
  const fs::path tmp = target.parent_path() / (".Velmora.desktop." + std::to_string(::getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the check so that buffered write errors show up while the old entry is still
    // in place.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot write the autostart entry", target, ec);
  }
}

// Removing an entry that does not exist is no error.
void XdgAutostart::remove() { fs::remove(entry_path()); }

}  // namespace velmora::desktop
