#pragma once
// The tray icon's picture and, on the appindicator, the icon with its menu.

#include "desktop_app/platform.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::desktop {

// The first of favicon.ico, favicon.png, favicon.svg (in that order) that exists in the first
// folder of `folders` holding one; empty when none does.
std::string find_icon_file(const std::vector<std::filesystem::path>& folders);

// The folders searched for the icon: the pages' folder.
std::vector<std::filesystem::path> icon_folders();

// The fallback picture's colour, RGBA.
inline constexpr unsigned char kPlainIconRgba[4] = {139, 92, 246, 255};
inline constexpr int kPlainIconSize = 64;

// Writes the tray picture as PNG to `out`: the icon file when the image loader can read it, else
// the plain 64 x 64 square. Returns true when the icon file was used.
bool write_tray_image(const std::string& icon_file, const std::filesystem::path& out);

// The appindicator tray (StatusNotifier with its XEmbed fallback); needs gui::init().
std::shared_ptr<TrayFacility> make_appindicator_tray_facility();

}  // namespace velmora::desktop
