#pragma once
// The settings document `velmora_config.json`, shared by the stream controller and the desktop
// shell. Each side keeps its own members; every save is a read-change-write of the whole file
// under one process-wide lock, written to a temporary file and renamed over the old one so that
// neither a crash halfway nor a concurrent save by the other side can lose a member.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::settings {

inline constexpr const char* kSettingsFile = "velmora_config.json";
inline constexpr const char* kFolderName = "Velmora";
// A document past these bounds is not used: the file is read whole and written indented, so a
// hand-made giant or deeply nested one would hold the server at every start.
inline constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;
inline constexpr std::size_t kMaxDocumentDepth = 32;

// The document exists and was read, but it is not JSON or is past the bounds above.
class UnusableDocument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The base folder: $APPDATA when set and not empty, otherwise $XDG_CONFIG_HOME when set and not
// empty, otherwise ~/.config.
std::filesystem::path base_folder();

// base_folder()/Velmora, created with its parents when missing; throws when it cannot be created.
std::filesystem::path settings_folder();

// settings_folder()/velmora_config.json (the folder is created as above).
std::filesystem::path settings_path();

// The lock that every writer of the document holds for its whole read-change-write.
std::mutex& settings_lock();

// Reads and parses the document at `path`. Absent file: an empty object. Throws on a file that
// cannot be read; throws UnusableDocument (with the reader's message) on one that cannot be parsed
// or is past the bounds.
nlohmann::ordered_json read_document(const std::filesystem::path& path);

// The document's text: indent 2, pure ASCII (\u escapes with lower-case hex), no final line break.
std::string document_text(const nlohmann::ordered_json& doc);

// Under settings_lock(): reads the document at `path` (empty object when absent), applies
// `change`, writes the result to a temporary file in the same folder and renames it over `path`.
// A document that was read but cannot be used (not JSON, past the bounds, not an object at its
// top level) is first copied beside itself and the save starts from an empty object; the copy's
// path is returned. Throws on any other failure (the file cannot be read, the copy or the new
// text cannot be written); the file is then untouched.
std::optional<std::filesystem::path> update_document(const std::filesystem::path& path,
                                                     const std::function<void(nlohmann::ordered_json&)>& change);

}  // namespace velmora::settings
