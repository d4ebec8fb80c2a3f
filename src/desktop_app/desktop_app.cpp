#include "desktop_app/desktop_app.h"

#include "common/cloexec_socket.h"
#include "common/error_text.h"
#include "common/log_text.h"
#include "common/logging.h"
#include "common/scope_exit.h"
#include "desktop_app/js_api.h"
#include "server/settings_document.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace velmora::desktop {
namespace {

auto log() { return logging::get(logging::kMain); }

// A stored setting counts by its truth: false, null, 0, "", [] and {} mean off.
bool truthy(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string text(const std::exception& e) { return log_safe(exception_text(e), 300); }

// What the user reads when the server could not start: which port and why, then the log line.
std::string start_failure_details(const std::exception& e) {
  const std::string log_line = "Server error: " + text(e);
  if (const auto* listen = dynamic_cast<const net::ListenError*>(&e)) {
    std::string why = fmt::format("The {} port {} on {} could not be opened: {}.", listen->listener(), listen->port(),
                                  listen->host(), log_safe(listen->code().message(), 200));
    if (listen->code() == boost::asio::error::address_in_use)
      why += " Another program is using it; close that program, then start Velmora again.";
    return why + "\n\n" + log_line;
  }
  return "Velmora's server stopped before it could serve the control page.\n\n" + log_line;
}

}  // namespace

DesktopApp::DesktopApp(DesktopDeps deps, bool start_minimized)
    : deps_(std::move(deps)), start_minimized_(start_minimized) {
  load_config();
}

DesktopApp::~DesktopApp() { shut_down_server(); }

bool DesktopApp::has_tray() const {
  std::lock_guard lock(mu_);
  return tray_ != nullptr;
}

bool DesktopApp::tray_host_present() const {
  std::shared_ptr<Tray> tray;
  {
    std::lock_guard lock(mu_);
    tray = tray_;
  }
  return tray && tray->host_present();
}

// ------------------------------------------------------------------------------------- running

int DesktopApp::run() {
  if (!deps_.window_facility) {
    std::ostream& out = deps_.out ? *deps_.out : std::cout;
    out << "The window facility (GTK 3 with WebKit2GTK 4.1 and a display) is not available; "
           "running the server only.\n"
        << deps_.banner;
    out.flush();
    deps_.server->run_until_interrupted();
    return 0;
  }
  WindowFacility& facility = *deps_.window_facility;
  facility.on_terminate_signal([this] { end_session(); });
  facility.on_display_lost([this] { end_without_display(); });

  server_thread_ = std::thread([this] { run_server_thread(); });
  // Whatever ends this run, the server stops in order and its thread is joined before we return.
  const ScopeExit stop_server([this] { shut_down_server(); });

  const Readiness readiness = deps_.server->wait_ready(std::chrono::seconds(10));
  if (readiness == Readiness::timed_out) log()->warn("Server did not become ready within 10 seconds");

  if (is_quitting_) return 0;
  // The window shows this run's own server only: without it, the address could show another
  // program's page (and hand it the bridge).
  if (readiness == Readiness::ended || !deps_.server->serving()) {
    report_start_failure(readiness == Readiness::timed_out);
    return 1;
  }
  init_tray();
  js_api_ = std::make_unique<JsApi>(*this);

  WindowSpec spec;
  spec.url = deps_.url;
  // A hidden window comes back only through the tray icon: with nothing showing the icon, the
  // window starts minimised instead.
  const bool can_hide = start_minimized_ && tray_host_present();
  spec.hidden = can_hide;
  spec.minimized = start_minimized_ && !can_hide;
  spec.debug = !deps_.silent;
  window_hidden_ = spec.hidden;
  std::shared_ptr<Window> window = facility.create_window(
      spec, [this](const std::string& method, const nlohmann::json& args) { return bridge_call(method, args); },
      [this] { return on_close(); });
  {
    std::lock_guard lock(mu_);
    window_ = window;
  }
  // A quit that arrived while the window was being made found no window to destroy.
  if (is_quitting_) window->destroy();
  facility.run_loop();
  return 0;
}

void DesktopApp::run_server_thread() {
  try {
    deps_.server->run();
  } catch (const std::exception& e) {
    if (!is_quitting_) log()->error("Server error: {}", text(e));
    server_failure_detail_ = start_failure_details(e);
  }
}

void DesktopApp::report_start_failure(bool timed_out) {
  std::string details;
  if (timed_out) {
    details = "Velmora's server did not start within 10 seconds.\n\nServer did not become ready within 10 seconds";
  } else {
    // The run has ended: once its thread is joined, what it failed with can be read.
    if (server_thread_.joinable()) server_thread_.join();
    details = server_failure_detail_.empty() ? "Velmora's server ended before it could serve the control page."
                                             : server_failure_detail_;
  }
  deps_.window_facility->show_error("Velmora could not start", details);
}

nlohmann::json DesktopApp::bridge_call(const std::string& method, const nlohmann::json& args) {
  // The window loads this run's pages only, but once this run's server has let go of the web port
  // another program's page could stand at the same address.
  if (!deps_.server->serving()) throw std::runtime_error("refused: the page is not served by this Velmora");
  return js_api_->call(method, args);
}

void DesktopApp::shut_down_server() {
  if (deps_.server) deps_.server->request_stop();
  if (server_thread_.joinable()) server_thread_.join();
  std::shared_ptr<Tray> tray;
  {
    std::lock_guard lock(mu_);
    tray = tray_;
  }
  if (tray) tray->stop();
}

// ------------------------------------------------------------------------------------- quitting

bool DesktopApp::exit_app() {
  if (is_quitting_) return false;
  bool expected = false;
  if (!quit_started_.compare_exchange_strong(expected, true)) return false;  // already being asked
  // Asked before anything stops, so that Cancel leaves the program exactly as it was.
  if (deps_.window_facility && !deps_.window_facility->confirm_quit()) {
    quit_started_ = false;
    return false;
  }
  finish_quit();
  return true;
}

void DesktopApp::end_session() {
  quit_started_ = true;
  if (deps_.window_facility) deps_.window_facility->dismiss_question();
  finish_quit();
}

void DesktopApp::end_without_display() {
  log()->warn("The connection to the display was lost; quitting");
  end_session();
  // The GUI loop cannot return to run(): the server's stop is waited for here.
  shut_down_server();
  if (deps_.end_process) deps_.end_process();
}

void DesktopApp::finish_quit() {
  is_quitting_ = true;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(mu_);
    tray = tray_;
    window = window_;
  }
  if (tray) tray->stop();
  if (window) window->destroy();
  // The controller starts stopping now; run() waits for it after the GUI loop has ended.
  deps_.server->request_stop();
}

bool DesktopApp::on_close() {
  if (is_quitting_) return true;
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(mu_);
    window = window_;
  }
  if (!window) return false;
  // Asked at each close: a tray host may have come or gone since the start, and not every
  // watcher announces a host that leaves.
  if (tray_host_present()) {
    window_hidden_ = true;
    window->hide();
  } else {
    window->minimize();
  }
  return false;
}

void DesktopApp::on_tray_host_gone() {
  if (is_quitting_ || !window_hidden_) return;
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(mu_);
    window = window_;
  }
  if (!window) return;
  log()->info("Nothing shows the tray icon any more; showing the window");
  window_hidden_ = false;
  window->show();
  window->restore();
}

// ------------------------------------------------------------------------------------- tray

void DesktopApp::init_tray() {
  if (!deps_.tray_facility) {
    log()->warn("{} not available - tray icon disabled", "AppIndicator");
    return;
  }
  const std::string icon = deps_.icon_path ? deps_.icon_path() : std::string();
  std::shared_ptr<Tray> tray = deps_.tray_facility->create(
      icon, [this] { on_show_window(); }, [this] { exit_app(); }, [this] { on_tray_host_gone(); });
  std::lock_guard lock(mu_);
  tray_ = std::move(tray);
}

void DesktopApp::on_show_window() {
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(mu_);
    window = window_;
  }
  if (!window) return;
  window_hidden_ = false;
  window->show();
  window->restore();
}

// ------------------------------------------------------------------------------------- settings

void DesktopApp::load_config() {
  const fs::path path = deps_.settings_path();
  try {
    if (fs::exists(path)) {
      const auto doc = settings::read_document(path);
      if (!doc.is_object()) throw std::runtime_error("the settings document is not a JSON object");
      startup_enabled_ = doc.contains("startup_enabled") && truthy(doc["startup_enabled"]);
    }
  } catch (const std::exception& e) {
    log()->error("Failed to load config: {}", text(e));
  }
  if (!startup_enabled_ && check_startup_entry_exists()) {
    log()->info("Cleaning up stale startup shortcut");
    configure_startup(false);
  }
}

void DesktopApp::save_config() {
  const fs::path path = deps_.settings_path();
  const bool enabled = startup_enabled_;
  try {
    // The controller writes the same document: one lock and an atomic replace keep both sides' keys.
    settings::update_document(path, [enabled](nlohmann::ordered_json& doc) { doc["startup_enabled"] = enabled; });
  } catch (const std::exception& e) {
    log()->error("Failed to save config: {}", text(e));
  }
}

void DesktopApp::set_startup_enabled(bool enabled) {
  startup_enabled_ = enabled;
  save_config();
  configure_startup(enabled);
}

bool DesktopApp::check_startup_entry_exists() {
  try {
    return deps_.autostart->exists();
  } catch (const std::exception& e) {
    log()->error("Failed to check startup shortcut: {}", text(e));
    return false;
  }
}

void DesktopApp::configure_startup(bool enabled) {
  try {
    const std::string entry = deps_.autostart->path();
    if (enabled) {
      try {
        deps_.autostart->create();
        log()->info("Startup shortcut created: {}", log_safe(entry, 300));
      } catch (const std::exception& e) {
        log()->error("Failed to create startup shortcut: {}", text(e));
      }
      return;
    }
    if (!deps_.autostart->exists()) return;
    try {
      deps_.autostart->remove();
      log()->info("Startup shortcut removed");
    } catch (const std::exception& e) {
      log()->warn("Could not remove startup shortcut: {}", text(e));
      log()->warn("Please manually delete: {}", log_safe(entry, 300));
    }
  } catch (const std::exception& e) {
    log()->error("Startup folder configuration error: {}", text(e));
  }
}

}  // namespace velmora::desktop
