#pragma once
// Whether anything on this desktop shows the tray icon. The appindicator shows it through the
// StatusNotifier watcher on the session bus when one runs, and falls back to an XEmbed tray icon
// when none does; a watcher without a registered host, or a fallback without an XEmbed tray,
// shows the icon nowhere.

#include <memory>

namespace velmora::desktop {

class TrayHostWatch {
 public:
  // GUI thread, before or while the GUI loop runs. Asks the watcher once (bounded), then follows
  // its owner and its signals, so that a host that comes or goes later counts from then on.
  TrayHostWatch();
  // GUI thread.
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // GUI thread.
  bool present() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::desktop
