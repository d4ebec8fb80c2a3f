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
  // The last step when the GUI loop cannot return (the display is gone): releases the
  // single-instance lock and ends the process with status 0. Does not return in the product.
  std::function<void()> end_process;
};

class DesktopApp {
 public:

  DesktopApp(DesktopDeps deps, bool start_minimized = false);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Blocks until the window is gone and the server has stopped (server-only mode: until interrupted).
  // Returns the exit status: 1 when the server could not start (the user has been told why),
  // else 0.
  int run();

  // The user's quit (tray "Quit", the page's request_quit): asks first; Cancel changes nothing.
  // Any thread. Returns true when the quit goes ahead.
  bool exit_app();
  // The session is ending (SIGTERM, SIGINT, SIGHUP): the same quit without the question.
  void end_session();
  // The display is gone: the same quit, waited for here, then the process ends (end_process).
  void end_without_display();
  // The window's closing handler: unless quitting, hides the window, or minimises it when no tray
  // host shows the icon that would bring it back (asked now).
  bool on_close();
  // Tray "Show".
  void on_show_window();
  // Nothing shows the tray icon any more: a hidden window could not be brought back, so it is shown.
  void on_tray_host_gone();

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
  // Tells the user why the server could not start; the server thread has ended.
  void report_start_failure(bool timed_out);
  nlohmann::json bridge_call(const std::string& method, const nlohmann::json& args);

  DesktopDeps deps_;
  const bool start_minimized_;
  std::atomic<bool> startup_enabled_{false};
  std::atomic<bool> is_quitting_{false};
  // Set while a quit is being asked or carried out, so a second request does not ask again.
  std::atomic<bool> quit_started_{false};
  // The window is hidden (not merely minimised): only the tray icon can bring it back.
  std::atomic<bool> window_hidden_{false};
  // What the user is told when the server thread's run failed; written by that thread as it ends.
  std::string server_failure_detail_;

  // Outlives the window, whose bridge calls use it.
  std::unique_ptr<JsApi> js_api_;
  mutable std::mutex mu_;  // guards window_ and tray_ (written on the main thread, read anywhere)
  std::shared_ptr<Window> window_;
  std::shared_ptr<Tray> tray_;
  std::thread server_thread_;
};

}  // namespace velmora::desktop
