// velmora: the desktop application (window, tray icon, start with the session); without a display
// it runs the server alone.
#include "desktop_app/desktop_main.h"

#include <exception>
#include <iostream>

#ifndef VELMORA_SILENT_MODE
#define VELMORA_SILENT_MODE 0
#endif

// The packaged build is silent: nothing is logged at all.
static constexpr bool SILENT_MODE = VELMORA_SILENT_MODE != 0;

int main(int argc, char** argv) {
  try {
    return velmora::desktop::desktop_main(argc, argv, SILENT_MODE);
  } catch (const std::exception& e) {
    if (!SILENT_MODE) std::cerr << "velmora: " << e.what() << "\n";
    return 1;
  }
}
