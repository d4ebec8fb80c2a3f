#pragma once
// DesktopApp: the desktop application object. It runs the stream controller on a server thread,
// waits a bounded time for the HTTP server, sets up the tray icon and the window with the control
// page, runs the GUI loop, and ends everything in order when the user quits or the session ends.

#include "desktop_app/platform.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::desktop {

class JsApi;

struct DesktopDeps {
  std::shared_ptr<WindowFacility> window_facility;  // absent: server-only mode
  std::shared_ptr<TrayFacility> tray_facility;      // absent: no tray icon
  std::shared_ptr<ServerHost> server;
  std::shared_ptr<Autostart> autostart;
  // Path of the settings document (creates its folder; throws when it cannot).
  std::function<std::filesystem::path()> settings_path;
  // The tray icon's file, or empty for the plain image.
  std::function<std::string()> icon_path;
  // The control page; also the only origin the script bridge answers.
  std::string url = "http://127.0.0.1:3000";
  bool silent = false;
  // Console texts of the server-only mode.
  std::ostream* out = nullptr;
  std::string banner;
};

class DesktopApp {
 public:

  DesktopApp(DesktopDeps deps, bool start_minimized = false);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Blocks until the window is gone and the server has stopped (server-only mode: until interrupted).
  void run();

  // The user's quit (tray "Quit", the page's request_quit): asks first; Cancel changes nothing.
  // Any thread. Returns true when the quit goes ahead.
  bool exit_app();
  // The session is ending (SIGTERM, SIGINT): the same quit without the question.
  void end_session();
  // The window's closing handler: unless quitting, hides the window, or minimises it when no tray
  // host shows the icon that would bring it back.
  bool on_close();
  // Tray "Show".
  void on_show_window();

  // Start with the session.
  void set_startup_enabled(bool enabled);
  bool check_startup_entry_exists();
  void configure_startup(bool enabled);
  bool startup_enabled() const { return startup_enabled_.load(); }
  Autostart& autostart() { return *deps_.autostart; }

  bool is_quitting() const { return is_quitting_.load(); }
  bool has_tray() const;
  // True when a tray icon exists and something on the desktop shows it.
  bool tray_host_present() const;

 private:
  void load_config();
  void save_config();
  void init_tray();
  void run_server_thread();
  void finish_quit();
  void shut_down_server();

  DesktopDeps deps_;
  const bool start_minimized_;
  std::atomic<bool> startup_enabled_{false};
  std::atomic<bool> is_quitting_{false};
  // Set while a quit is being asked or carried out, so a second request does not ask again.
  std::atomic<bool> quit_started_{false};

  // Outlives the window, whose bridge calls use it.
  std::unique_ptr<JsApi> js_api_;
  mutable std::mutex mu_;  // guards window_ and tray_ (written on the main thread, read anywhere)
  std::shared_ptr<Window> window_;
  std::shared_ptr<Tray> tray_;
  std::thread server_thread_;
};

}  // namespace velmora::desktop
