#pragma once
// Start with the session: the XDG autostart entry `Velmora.desktop` that runs this executable
// with --minimized.

#include "desktop_app/platform.h"

#include <filesystem>
#include <string>

namespace velmora::desktop {

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is set to an absolute path, else ~/.config/autostart.
std::filesystem::path autostart_folder();

// The running executable's own path (/proc/self/exe).
std::filesystem::path own_executable();

// One argument of an Exec line, quoted by the Desktop Entry rules (field-code percent doubled,
// reserved characters inside double quotes with ", `, $ and \ escaped) and then escaped as a
// string value (\ doubled, line breaks and tabs as \n, \t, \r). Throws for text that is not UTF-8.
std::string desktop_exec_arg(const std::string& arg);

// The whole entry's text for `exe`.
std::string autostart_entry_text(const std::filesystem::path& exe);

class XdgAutostart : public Autostart {
 public:
  // Empty arguments: the folder and executable above, looked up at each call.
  XdgAutostart(std::filesystem::path folder = {}, std::filesystem::path exe = {})
      : folder_(std::move(folder)), exe_(std::move(exe)) {}

  std::string path() const override;
  bool exists() const override;
  // Written directly (a temporary file renamed into place), never through a subprocess.
  void create() override;
  void remove() override;

 private:
  std::filesystem::path entry_path() const;
  std::filesystem::path folder_;
  std::filesystem::path exe_;
};

}  // namespace velmora::desktop
