/*
 * Locates, reads and replaces the JSON settings document. Reading separates content that cannot be
 * used, thrown as UnusableDocument, from failures to read the file, and update_document() depends
 * on that: the first is copied aside and replaced, the second ends the save with the file as it
 * was. A save holds the process-wide lock from the read to the rename, and the new text goes
 * through a temporary file that takes the document's name only once it is fully written.
 */
#include "server/settings_document.h"

#include "server/http_json.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace velmora::settings {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Falls back from $HOME to the user's entry in the account database, then to the current folder.
fs::path home_folder() {
  auto home = env_or_empty("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

void write_all(int fd, const std::string& text, const fs::path& path) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write " + path.string());
    }
    // write() may take only part of the range; the next round continues behind it.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// A free name beside `path` for a copy of an unusable document: "<name>.unusable-<UTC time>".
fs::path copy_aside_name(const fs::path& path) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path base = path;
  base += std::string(".unusable-") + stamp;
  fs::path candidate = base;
  // Two copies within the same second would get the same name, so the later ones end in -1, -2 and
  // so on.
  for (int n = 1; fs::exists(candidate); ++n) {
    candidate = base;
    candidate += "-" + std::to_string(n);
  }
  return candidate;
}

}  // namespace

fs::path base_folder() {
  auto appdata = env_or_empty("APPDATA");
  if (!appdata.empty()) return appdata;
  auto xdg = env_or_empty("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  return home_folder() / ".config";
}

fs::path settings_folder() {
  auto dir = base_folder() / kFolderName;
  fs::create_directories(dir);  // throws filesystem_error when it cannot be made
  if (!fs::is_directory(dir))
    throw fs::filesystem_error("settings folder is not a folder", dir, std::make_error_code(std::errc::not_a_directory));
  return dir;
}

fs::path settings_path() { return settings_folder() / kSettingsFile; }

std::mutex& settings_lock() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive: code
  // that already holds it must not call update_document().
  static std::mutex mu;
  return mu;
}

nlohmann::ordered_json read_document(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // exists() also returns false when the lookup itself fails. Without this check such a document
    // would pass for an absent one, and a save would start from an empty object.
    if (ec) throw fs::filesystem_error("cannot look up settings document", path, ec);
    return nlohmann::ordered_json::object();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  // One byte past the bound tells an oversized document without reading all of it.
  std::string text(kMaxDocumentBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A document shorter than the buffer sets the end and fail bits, which is the normal case here;
  // only the bad bit means a read error. gcount() then gives the real length.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxDocumentBytes)
    throw UnusableDocument("settings document is larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
  try {
    return http::parse_bounded_or_throw(text, http::JsonLimits{kMaxDocumentDepth, http::JsonLimits{}.max_members});
  } catch (const std::exception& e) {
    throw UnusableDocument(e.what());
  }
}

std::string document_text(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', /*ensure_ascii=*/true);
}

std::optional<fs::path> update_document(const fs::path& path,
                                        const std::function<void(nlohmann::ordered_json&)>& change) {
  std::lock_guard lock(settings_lock());
  nlohmann::ordered_json doc;
  bool usable = true;
  try {
    doc = read_document(path);
    // A text such as [1, 2] parses but has no members to change, so it is treated like an
    // unparsable one.
    usable = doc.is_object();
  } catch (const UnusableDocument&) {
    usable = false;
  }
  // Never replace what the user had without keeping it: the copy is made before the new text.
  std::optional<fs::path> kept;
  if (!usable) {
    kept = copy_aside_name(path);
    fs::copy_file(path, *kept);  // throws, leaving the document untouched
    doc = nlohmann::ordered_json::object();
  }
  // Runs with the lock held, so it must not start another save. If it throws, the document stays
  // as it was, though a copy made above remains.
  change(doc);
  // Built before the temporary file exists, so a string that is not valid UTF-8, on which dump()
  // throws, leaves no file behind.
  const std::string text = document_text(doc);

  // A fresh temporary name in the same folder, so the rename is atomic on the same file system.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000ULL);
  // O_EXCL makes the call fail if the name is already taken, rather than write into another save's
  // file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + tmp.string());
  try {
    write_all(fd, text, tmp);
    // The data is flushed before the rename, so that a crash cannot leave the document's name on
    // text that never reached the disk.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync " + tmp.string());
    if (::close(fd) != 0) {
      // Keeps the handler below from closing the descriptor a second time, when its number may
      // already belong to another thread's file.
      fd = -1;
      throw std::system_error(errno, std::generic_category(), "close " + tmp.string());
    }
    fd = -1;
    fs::rename(tmp, path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed removal cannot hide the original
    // error.
    fs::remove(tmp, ignored);
    throw;
  }
  return kept;
}

}  // namespace velmora::settings
