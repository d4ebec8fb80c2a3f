#pragma once
// The desktop facilities the shell needs, each behind a small interface so that DesktopApp's
// logic runs against fakes in tests and against GTK, WebKitGTK and the appindicator in the product.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velmora::desktop {

// One call of the page's script bridge: method name and arguments; answers a JSON value or throws.
using BridgeHandler = std::function<nlohmann::json(const std::string& method, const nlohmann::json& args)>;

struct WindowSpec {
  std::string title = "Velmora";
  std::string url = "http://127.0.0.1:3000";
  int width = 1200;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool resizable = true;
  bool hidden = false;
  // Starts minimised rather than shown (when not hidden).
  bool minimized = false;
  // Developer tools of the web view (development runs only).
  bool debug = false;
};

// The native window. Every operation may be called from any thread; it runs on the GUI thread and
// the caller waits for it.
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  // Brings a minimised window back to its normal size.
  virtual void restore() = 0;
  virtual void hide() = 0;
  // Minimises the window: it leaves the screen but stays in the desktop's list of windows.
  virtual void minimize() = 0;
  // Destroys the window; the GUI loop then ends. Idempotent.
  virtual void destroy() = 0;
};

class WindowFacility {
 public:
  virtual ~WindowFacility() = default;
  // `on_close` is asked when the user closes the window: true lets it close, false keeps it.
  // `bridge` serves the page's calls, each on a worker thread.
  virtual std::unique_ptr<Window> create_window(const WindowSpec& spec, BridgeHandler bridge,
                                                std::function<bool()> on_close) = 0;
  // Asks "Do you really want to quit?" (OK / Cancel); true on OK. Any thread; waits for the answer.
  virtual bool confirm_quit() = 0;
  // Closes an open quit question as if Cancel was chosen, and an open error box (the session is
  // ending). Any thread.
  virtual void dismiss_question() = 0;
  // Tells the user why the program cannot go on (an error box with OK); waits until it is closed.
  virtual void show_error(const std::string& headline, const std::string& details) = 0;
  // `handler` runs on the GUI thread when SIGTERM, SIGINT or SIGHUP arrives. Called before run_loop.
  virtual void on_terminate_signal(std::function<void()> handler) = 0;
  // `handler` runs on the GUI thread when the connection to the display is lost. From then on the
  // window operations, the question and the tray do nothing, and the GUI loop cannot go on: the
  // handler ends the process itself. Called before run_loop.
  virtual void on_display_lost(std::function<void()> handler) = 0;
  // Runs the GUI loop until the window is destroyed (at once when it already was).
  virtual void run_loop() = 0;
};

// The tray icon with its menu "Show" (default item), a separator and "Quit".
class Tray {
 public:
  virtual ~Tray() = default;
  // Removes the icon. Any thread; idempotent.
  virtual void stop() = 0;
  // True while something on the desktop shows the icon, so that a hidden window can be brought
  // back through it; false when no tray host runs (and after stop()). Asks the desktop at each
  // call (bounded). Any thread.
  virtual bool host_present() const = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  virtual std::string name() const = 0;
  // `on_host_gone` runs on the GUI thread whenever the icon stops being shown anywhere (the tray
  // host left or its watcher ended), until stop().
  virtual std::unique_ptr<Tray> create(const std::string& icon_path, std::function<void()> on_show,
                                       std::function<void()> on_quit, std::function<void()> on_host_gone) = 0;
};

// How the wait for a starting server ended.
enum class Readiness {
  ready,      // this run's server serves and GET /api/status answers 200
  timed_out,  // neither within the time given
  ended,      // the run has ended (failed, or stopped) or a stop was requested
};

// The stream controller with its HTTP server, run on a thread of its own or in the foreground.
class ServerHost {
 public:
  virtual ~ServerHost() = default;
  // Runs the server until stopped; the body of the server thread. Throws when the server fails.
  virtual void run() = 0;
  // Foreground run for the server-only mode: until SIGINT or SIGTERM.
  virtual void run_until_interrupted() = 0;
  // Stops the controller in order (the relay unpublishes, bounded) and ends run(). Any thread,
  // also before run() has begun; idempotent.
  virtual void request_stop() = 0;
  // Waits for the server run() is starting. Only this run's own server counts: another program
  // answering on the web port does not make it ready.
  virtual Readiness wait_ready(std::chrono::duration<double> timeout) = 0;
  // True while run() holds both listening ports and the controller has started. Any thread.
  virtual bool serving() const = 0;
};

// The entry that starts the program with the user's session.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::string path() const = 0;
  // All three throw on a failure of the file system.
  virtual bool exists() const = 0;
  virtual void create() = 0;
  virtual void remove() = 0;
};

}  // namespace velmora::desktop
