#pragma once
// The window facility on GTK 3 with WebKit2GTK 4.1: one window with the control page in a web view,
// the page's script bridge `window.velmora`, and the quit question.

#include "desktop_app/platform.h"

#include <memory>

namespace velmora::desktop {

// The facility when GTK can open a display (gui::init() has been called), else nullptr.
std::shared_ptr<WindowFacility> make_gtk_window_facility();

// Scheme, host and port of `uri` as one text ("http://127.0.0.1:3000"); empty when it has none.
std::string uri_origin(const std::string& uri);

}  // namespace velmora::desktop
