/*
 * Shows the control page in a WebKit view inside a GTK window and carries the page's script calls
 * to a C++ handler and back. A call is checked on the GUI thread, runs in its own worker thread,
 * and returns as a posted reply that settles the page's Promise. Window and dialog work goes
 * through gui::run_sync, while the worker list has its own lock. The facility keeps a plain
 * pointer to its window, which must still exist when run_loop returns and joins the workers.
 */
#include "desktop_app/gtk_window.h"

#include "common/log_text.h"
#include "common/logging.h"
#include "desktop_app/gui_thread.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

namespace velmora::desktop {
namespace {

auto log() { return logging::get(logging::kMain); }

// At most this many bridge calls run at once; more are refused until one ends.
constexpr std::size_t kMaxBridgeCalls = 8;
// A bridge message is a method name and a few arguments.
constexpr std::size_t kMaxBridgeMessage = 64 * 1024;

// Defines window.velmora before the page's scripts run; each method returns the reply's Promise.
constexpr const char* kBridgeScript = R"JS(
(function () {
  if (location.origin !== '@ORIGIN@') return;
  if (window.velmora || !window.webkit || !window.webkit.messageHandlers.velmora) return;
  const post = (method, args) => window.webkit.messageHandlers.velmora.postMessage({ method, args });
  window.velmora = Object.freeze({
    get_startup_enabled: () => post('get_startup_enabled', []),
    set_startup_enabled: (enabled) => post('set_startup_enabled', [enabled]),
    request_quit: () => post('request_quit', []),
  });
  window.dispatchEvent(new Event('velmoraready'));
})();
)JS";

// The origin as a page's location.origin writes it: no port when it is the scheme's default.
std::string page_origin(const std::string& url) {
  // uri_origin writes the port in full, but a browser leaves the default one out, and the script
  // compares the two as text. A host on port 80 under http thus loses its ":80"; the colon in the
  // suffix keeps ":8080" whole.
  std::string origin = uri_origin(url);
  auto drop = [&](const char* scheme, const std::string& port) {
    if (origin.rfind(scheme, 0) == 0 && origin.size() > port.size() &&
        origin.compare(origin.size() - port.size(), port.size(), port) == 0)
      origin.resize(origin.size() - port.size());
  };
  drop("http://", ":80");
  drop("https://", ":443");
  return origin;
}

struct BridgeWorker {
  std::thread thread;
  // Set by the thread as its last step, so a join after it reads true hardly waits. The thread's
  // lambda shares ownership of the flag instead of holding a reference into the list.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

class GtkFacility;

class GtkAppWindow : public Window {
 public:
  GtkAppWindow(GtkFacility& facility, const WindowSpec& spec, BridgeHandler bridge, std::function<bool()> on_close);
  // Workers use bridge_, so they must end before the members go; a std::thread destroyed while
  // joinable would also end the process.
  ~GtkAppWindow() override { join_workers(); }

  void show() override {
    gui::run_sync([this] {
      if (window_) gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void restore() override {
    gui::run_sync([this] {
      if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }
  void hide() override {
    gui::run_sync([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  void minimize() override {
    gui::run_sync([this] {
      if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    });
  }
  // Clears window_ before the widget goes, so nothing run during destruction can reach it.
  // gtk_widget_destroy sends no delete-event, so on_close_ is not asked; a repeated call merely
  // asks the loop to quit again.
  void destroy() override {
    gui::run_sync([this] {
      if (window_) {
        GtkWidget* w = window_;
        window_ = nullptr;
        gtk_widget_destroy(w);
      }
      gui::quit_loop();
    });
  }

  void join_workers();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
  bool own_origin(const char* uri) const { return uri && uri_origin(uri) == origin_; }

  GtkWidget* window_ = nullptr;  // GUI thread only
  WebKitWebView* view_ = nullptr;
  std::string origin_;
  BridgeHandler bridge_;
  std::function<bool()> on_close_;
  std::mutex workers_mu_;
  std::list<BridgeWorker> workers_;
};

class GtkFacility : public WindowFacility, public std::enable_shared_from_this<GtkFacility> {
 public:
  std::unique_ptr<Window> create_window(const WindowSpec& spec, BridgeHandler bridge,
                                        std::function<bool()> on_close) override {
    std::unique_ptr<GtkAppWindow> w;
    gui::run_sync([&] { w = std::make_unique<GtkAppWindow>(*this, spec, std::move(bridge), std::move(on_close)); });
    window_ = w.get();
    return w;
  }

  bool confirm_quit() override {
    // Starts as Cancel so that a box that could not be shown counts as a no, as does closing the
    // box without pressing OK.
    int response = GTK_RESPONSE_CANCEL;
    gui::run_sync([&] {
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK_CANCEL,
                                                 "%s", "Do you really want to quit?");
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      response = run_box(dialog);
    });
    return response == GTK_RESPONSE_OK;
  }

  void show_error(const std::string& headline, const std::string& details) override {
    gui::run_sync([&] {
      GtkWidget* box =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", headline.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", details.c_str());
      run_box(box);
      // The box leaves the screen now, not when the process happens to end.
      while (gtk_events_pending()) gtk_main_iteration();
    });
  }

  void dismiss_question() override {
    // gtk_dialog_run turns a nested main loop, so this call gets through while the box is open.
    // The Cancel response ends that inner loop and confirm_quit returns false; with no box open
    // nothing happens.
    gui::run_sync([this] {
      if (open_box_) gtk_dialog_response(GTK_DIALOG(open_box_), GTK_RESPONSE_CANCEL);
    });
  }

  void on_terminate_signal(std::function<void()> handler) override {
    // GLib delivers these signals through the main loop, not in signal context, so the handler may
    // lock and allocate. It is stored before a signal can look for it.
    terminate_ = std::move(handler);
    // SIGHUP: the desktop session is ending (a logout), as SIGTERM says.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &GtkFacility::on_signal, this);
  }

  void on_display_lost(std::function<void()> handler) override {
    display_lost_handler() = std::move(handler);
    // GDK's own handler ends the process at once; ours stops in order first.
    XSetIOErrorHandler(&GtkFacility::on_x_io_error);
  }

  void run_loop() override {
    gui::run_loop();
    // A worker waiting in run_sync gives up once the loop has ended, so this join does not hang on
    // that wait.
    if (window_) window_->join_workers();
  }

 private:
  static gboolean on_signal(gpointer self) {
    auto* f = static_cast<GtkFacility*>(self);
    if (f->terminate_) f->terminate_();
    return G_SOURCE_CONTINUE;
  }

  // The modal box with the title "Velmora" above everything; its response.
  int run_box(GtkWidget* box) {
    gtk_window_set_title(GTK_WINDOW(box), "Velmora");
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK)) gtk_widget_grab_focus(ok);
    // Set before the nested loop starts and cleared before the box is destroyed, so
    // dismiss_question never answers a box that is gone.
    open_box_ = box;
    const int response = gtk_dialog_run(GTK_DIALOG(box));
    open_box_ = nullptr;
    gtk_widget_destroy(box);
    return response;
  }

  static std::function<void()>& display_lost_handler() {
    static std::function<void()> handler;
    return handler;
  }

  // Xlib calls this when the display connection breaks, from inside whatever X call found out. It
  // must not return: Xlib would end the process at once. Nothing here may touch the connection.
  static int on_x_io_error(Display*) {
    static std::atomic<bool> handling{false};
    if (handling.exchange(true)) std::_Exit(1);  // a GUI call slipped through; nothing is left to save
    // Comes before the handler, whose run_sync calls then return false instead of touching the
    // dead connection and landing here again, which would end the process with status 1.
    gui::mark_display_lost();
    if (display_lost_handler()) display_lost_handler()();
    std::_Exit(0);
  }

  GtkWidget* open_box_ = nullptr;  // GUI thread only: the question or the error box on screen
  GtkAppWindow* window_ = nullptr;
  std::function<void()> terminate_;
};

GtkAppWindow::GtkAppWindow(GtkFacility&, const WindowSpec& spec, BridgeHandler bridge, std::function<bool()> on_close)
    : origin_(uri_origin(spec.url)), bridge_(std::move(bridge)), on_close_(std::move(on_close)) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge exists only in the top frame of the app's own pages.
  std::string source = kBridgeScript;
  source.replace(source.find("@ORIGIN@"), 8, page_origin(spec.url));
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // "::" must match the registered name and the one the script posts to.
  g_signal_connect(content, "script-message-with-reply-received::velmora", G_CALLBACK(&GtkAppWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmora", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, spec.debug);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkAppWindow::on_decide_policy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
  GdkGeometry geometry{};
  geometry.min_width = spec.min_width;
  geometry.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkAppWindow::on_delete), this);
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, spec.url.c_str());
  if (!spec.hidden) {
    // Before the first show, so that the window never appears on screen first.
    if (spec.minimized) gtk_window_iconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
  }
}

gboolean GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  // True means the close goes ahead: returning FALSE lets GTK destroy the window, so window_ is
  // cleared first and later calls do not touch a freed widget. Returning TRUE stops GTK's own
  // handling and keeps the window.
  if (w->on_close_()) {
    // Closing for good: the loop ends with the window.
    w->window_ = nullptr;
    gui::quit_loop();
    return FALSE;
  }
  return TRUE;
}

gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE lets the page load. A request for a new window does not pass here even for the app's own
  // origin, so it goes to the browser below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->own_origin(uri)) return FALSE;
  // Anything else never loads in the window: a link the user followed opens in the system browser.
  webkit_policy_decision_ignore(decision);
  const std::string target = uri ? uri : "";
  const bool web_link = target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
  // A plain navigation without a user gesture is dropped, and so is any scheme other than http and
  // https, such as mailto.
  if (web_link && (webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      log()->warn("Could not open {} in the browser: {}", log_safe(target), log_safe(error ? error->message : ""));
      g_clear_error(&error);
    }
  }
  return TRUE;
}

gboolean GtkAppWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  static_cast<GtkAppWindow*>(self)->handle_message(message, reply);
  return TRUE;
}

// Carries one call's answer from the worker to the GUI thread. It owns a reference to the reply
// and one to the context; the posted function drops both and deletes it. The worker writes ok and
// payload and touches nothing else in it.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok = false;
  std::string payload;  // JSON text of the result, or the error's text
};

void GtkAppWindow::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Checked for each message against the page now loaded: the message handler can be reached
  // without the injected wrapper, whose origin test runs once per page.
  if (!view_ || !own_origin(webkit_web_view_get_uri(view_))) {
    webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
    return;
  }
  gchar* raw = jsc_value_to_json(message, 0);
  std::string text = raw ? raw : "";
  g_free(raw);
  nlohmann::json call;
  // Text over the limit is not parsed and leaves call null; text that does not parse gives a
  // discarded value instead of an exception. Both fail is_object and get the same reply. 65536
  // bytes pass, 65537 do not.
  if (text.size() <= kMaxBridgeMessage) call = nlohmann::json::parse(text, nullptr, false);
  if (!call.is_object() || !call.contains("method") || !call["method"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
    return;
  }
  const std::string method = call["method"].get<std::string>();
  nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::array();

  std::lock_guard lock(workers_mu_);
  // Ended threads are joined first, which frees their places: with 8 workers of which one is done,
  // a new call is accepted; with 8 still running it is refused.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (workers_.size() >= kMaxBridgeCalls) {
    webkit_script_message_reply_return_error_message(reply, "too many calls at once");
    return;
  }
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  BridgeWorker& worker = workers_.emplace_back();
  // The call runs off the GUI thread: request_quit waits there for the quit question.
  worker.thread = std::thread([this, pending, method, args = std::move(args), done = worker.done] {
    try {
      pending->payload = bridge_(method, args).dump();
      pending->ok = true;
    } catch (const std::exception& e) {
      pending->payload = e.what();
    }
    // WebKit and script objects belong to the GUI thread, so the answer is posted to it. From here
    // on pending belongs to the posted function.
    gui::post([pending] {
      if (pending->ok) {
        JSCValue* value = jsc_value_new_from_json(pending->context, pending->payload.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, pending->payload.c_str());
      }
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      delete pending;
    });
    done->store(true);
  });
}

void GtkAppWindow::join_workers() {
  std::list<BridgeWorker> workers;
  {
    // The list is taken out under the lock but joined without it, so a message arriving meanwhile
    // does not block on a running call. A second call finds the list empty, which is why run_loop
    // and the destructor may both join.
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace

std::string uri_origin(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    int port = g_uri_get_port(parsed);
    std::string s = scheme;
    for (auto& c : s) c = g_ascii_tolower(c);
    // A missing port is -1. https gives 443, http 80 and any other scheme 0, so an address with
    // the default port written out equals one without it.
    if (port < 0) port = s == "https" ? 443 : s == "http" ? 80 : 0;
    origin = s + "://" + host + ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

std::shared_ptr<WindowFacility> make_gtk_window_facility() {
  // The first init() call fixes the GUI thread, so this has to run on the thread that will run the
  // loop.
  if (!gui::init()) return nullptr;
  return std::make_shared<GtkFacility>();
}

}  // namespace velmora::desktop
