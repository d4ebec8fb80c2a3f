#include "desktop_app/desktop_main.h"

#include "common/logging.h"
#include "desktop_app/controller_host.h"
#include "desktop_app/desktop_app.h"
#include "desktop_app/gtk_window.h"
#include "desktop_app/gui_thread.h"
#include "desktop_app/instance_lock.h"
#include "desktop_app/tray_icon.h"
#include "desktop_app/xdg_autostart.h"
#include "server/console_main.h"
#include "server/settings_document.h"

#include <CLI/CLI.hpp>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace velmora::desktop {

void show_message_box(const char* text, const char* caption) {
  if (!gui::init()) {
    std::cerr << text << "\n";
    return;
  }
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(box), caption);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
}

int desktop_main(int argc, char** argv, bool silent) {
  // Before any unit can log.
  if (silent) logging::set_silent(true);

  // Path failures (no folder can be made) end the start here, before any lock or window.
  InstanceLock lock(lock_file_path());
  if (!lock.acquire()) {
    if (!silent) {
      std::cout << "Velmora is already running. Only one instance is allowed.\n";
      std::cout.flush();
    }
    show_message_box("Velmora is already running.\n\nCheck your system tray.", "Velmora");
    return 0;
  }

  CLI::App cli{"Velmora Desktop Application"};
  bool minimized = false;
  ConsoleOptions server;
  cli.add_flag("--minimized", minimized, "Start the application minimized to system tray");
  // Other addresses for running beside another instance (the tests); not part of the help.
  cli.add_option("--web-port", server.web_port)->check(CLI::Range(1, 65535))->group("");
  cli.add_option("--ingest-port", server.ingest_port)->check(CLI::Range(1, 65535))->group("");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  if (!silent) logging::set_level(spdlog::level::info);

  DesktopDeps deps;
  deps.window_facility = make_gtk_window_facility();
  if (deps.window_facility) deps.tray_facility = make_appindicator_tray_facility();
  deps.server = std::make_shared<ControllerHost>(controller_config(server));
  deps.autostart = std::make_shared<XdgAutostart>();
  deps.settings_path = [] { return settings::settings_path(); };
  deps.icon_path = [] { return find_icon_file(icon_folders()); };
  deps.url = "http://" + server.host + ":" + std::to_string(server.web_port);
  deps.silent = silent;
  deps.out = &std::cout;
  deps.banner = console_banner(server);
  // Where main cannot be returned to: the lock goes, then the process, without running the
  // destructors of objects other threads (the web view's among them) still use.
  deps.end_process = [&lock] {
    lock.release();
    std::cout.flush();
    std::fflush(stderr);
    std::_Exit(0);
  };

  // The lock outlives the application: it is released last, once every thread has ended.
  DesktopApp app(std::move(deps), minimized);
  return app.run();
}

}  // namespace velmora::desktop
