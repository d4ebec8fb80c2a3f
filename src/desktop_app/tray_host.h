#pragma once
// Whether anything on this desktop shows the tray icon. The appindicator shows it through the
// StatusNotifier watcher on the session bus when one runs, and falls back to an XEmbed tray icon
// when none does; a watcher without a registered host, or a fallback without an XEmbed tray,
// shows the icon nowhere.

#include <functional>
#include <memory>

namespace velmora::desktop {

class TrayHostWatch {
 public:
  // How often the watch looks again on its own: some watchers never announce a host that leaves.
  static constexpr unsigned kLookAgainSeconds = 2;

  // GUI thread, before or while the GUI loop runs. Asks the watcher once (bounded), then follows
  // its owner and its signals, and looks again every kLookAgainSeconds, so that a host that comes
  // or goes later counts from then on. `on_gone` runs on the GUI thread each time the icon stops
  // being shown anywhere.
  explicit TrayHostWatch(std::function<void()> on_gone = {});
  // GUI thread.
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // GUI thread. Asks the watcher now (bounded), rather than trusting what was last heard.
  bool present();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::desktop
