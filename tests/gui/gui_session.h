#pragma once
// A private desktop for GUI tests: Xvfb, a D-Bus session bus with a stand-in tray host (a
// StatusNotifierWatcher that drives the items' menus as a panel would) or without one, and X11
// queries.

#include "support/test_support.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::gui_test {

struct XWindow {
  unsigned long id = 0;
  int pid = 0;
  int width = 0, height = 0;
  bool viewable = false;
};

// What shows tray icons on the test desktop.
enum class TrayHost {
  present,         // a StatusNotifierWatcher with a registered host
  watcher_only,    // a StatusNotifierWatcher without a host, until register_tray_host()
  absent,          // no watcher on the bus (Debian's default desktop without an extension)
};

class GuiSession {
 public:
  explicit GuiSession(TrayHost tray = TrayHost::present);
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  // The environment for a program of this desktop: display, bus, and a private home.
  std::map<std::string, std::string> env() const;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path lock_file() const { return home_ / ".config" / "Velmora" / "velmora.lock"; }
  std::filesystem::path settings_file() const { return home_ / ".config" / "Velmora" / "velmora_config.json"; }
  std::filesystem::path autostart_entry() const { return home_ / ".config" / "autostart" / "Velmora.desktop"; }

  // Top-level windows titled `title`, of process `pid` when not 0.
  std::vector<XWindow> windows(const std::string& title, int pid = 0);
  // The first window matching, waited for (bounded); nullopt when none came.
  std::optional<XWindow> wait_window(const std::string& title, int pid, bool viewable,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool wait_viewable(unsigned long id, bool viewable, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What a window manager sends when the user clicks the close button.
  void close_window(unsigned long id);
  // Whether the window asked the window manager to minimise it (an ICCCM WM_CHANGE_STATE to
  // IconicState) since the session began; waited for up to `timeout`. Without a window manager
  // the window stays mapped: this request is what there is to see.
  bool wait_iconify_request(unsigned long id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the window asks to start minimised (WM_HINTS initial state IconicState).
  bool starts_iconic(unsigned long id);
  // Keyboard input to a window through the X server (xdotool), as a user's key press.
  void press_key(unsigned long id, const std::string& key);
  void screenshot(const std::filesystem::path& png);

  // TrayHost::watcher_only: a host registers with the watcher, which tells its listeners.
  void register_tray_host();
  // The host leaves without the watcher saying so (the watcher only answers differently when asked).
  void unregister_tray_host_silently();
  // The watcher itself ends (the panel that held it crashed): its name leaves the bus.
  void end_tray_watcher();
  // The X server goes away under the programs on it. Nothing of this desktop's display can be used
  // afterwards.
  void lose_display();
  // The folders the programs made in this desktop's temporary folder whose names begin with `prefix`.
  std::vector<std::filesystem::path> temp_folders(const std::string& prefix) const;
  // An XEmbed tray: a window of the test owns the screen's system-tray selection (call it before
  // the program starts; it embeds nothing).
  void own_xembed_tray();

  // The tray host: true once an item has registered with the watcher.
  bool wait_tray_item(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool tray_item_registered() const;
  // The labels of the item's menu, in order ("" for a separator).
  std::vector<std::string> tray_menu_labels();
  // Clicks the menu item with that label, as a panel does (com.canonical.dbusmenu Event "clicked").
  void click_tray_item(const std::string& label);

 private:
  struct Bus;
  test::TempDir dir_;
  std::filesystem::path home_;
  std::unique_ptr<test::Process> xvfb_;
  std::unique_ptr<test::Process> dbus_;
  std::string display_;
  std::string bus_address_;
  void* x_ = nullptr;  // Display*
  std::vector<unsigned long> iconify_requests_;  // windows seen asking, read from x_'s events
  std::unique_ptr<Bus> bus_;  // absent with TrayHost::absent
  Bus& bus() const;
};

// Screenshots and other files the GUI tests leave for a person to look at.
std::filesystem::path artifact_dir();

}  // namespace velmora::gui_test
