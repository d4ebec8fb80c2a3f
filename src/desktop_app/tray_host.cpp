#include "desktop_app/tray_host.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace velmora::desktop {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher that has not answered within this time counts as one without a host: the window is
// then minimised, which never leaves it out of reach.
constexpr int kAnswerTimeoutMs = 1000;

// On X11, an XEmbed tray owns the screen's system-tray selection.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

GVariant* host_question() { return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"); }

}  // namespace

// GUI thread only.
struct TrayHostWatch::State {
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = g_cancellable_new();
  guint owner_changes = 0;
  guint watcher_signals = 0;
  bool watcher = false;  // the watcher's name has an owner
  bool host = false;     // ... which reports a registered host
  // One question at a time; a change while it is out asks once more after its answer, so that
  // a flood of signals costs one question in flight.
  bool asking = false;
  bool ask_again = false;
  bool stopped = false;
  guint look_again = 0;
  // Whether the icon was shown anywhere when last looked at, and what to do when that ends.
  bool shown = false;
  std::function<void()> on_gone;

  ~State() {
    g_object_unref(cancel);
    if (bus) g_object_unref(bus);
  }

  // The answer to Get(IsStatusNotifierHostRegistered), a reply or a failure.
  void take(GVariant* reply, const GError* error) {
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      watcher = true;
      host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      return;
    }
    // Any failure other than a missing owner (no answer in time, no such object) means a watcher
    // that shows nothing.
    watcher = !(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN));
    host = false;
  }

  bool shown_now() const {
    if (watcher) return host;
    // No watcher: the appindicator has fallen back to an XEmbed tray icon.
    return xembed_tray_present();
  }

  // Takes in what was just learnt; tells when the icon has stopped being shown.
  void settle() {
    const bool now = shown_now();
    const bool gone = shown && !now;
    shown = now;
    if (gone && on_gone) on_gone();
  }
};

namespace {

using StatePtr = std::shared_ptr<TrayHostWatch::State>;

void ask(const StatePtr& s);

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StatePtr> keep(static_cast<StatePtr*>(data));
  TrayHostWatch::State& s = **keep;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  s.asking = false;
  if (!s.stopped) {
    s.take(reply, error);
    s.settle();
    if (s.ask_again) {
      s.ask_again = false;
      ask(*keep);
    }
  }
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
}

void ask(const StatePtr& s) {
  if (s->stopped) return;
  if (s->asking) {
    s->ask_again = true;
    return;
  }
  s->asking = true;
  g_dbus_connection_call(s->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", host_question(),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerTimeoutMs, s->cancel,
                         &on_answer, new StatePtr(s));
}

void on_change(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
  ask(*static_cast<StatePtr*>(data));
}

void drop_state(gpointer data) { delete static_cast<StatePtr*>(data); }

gboolean on_look_again(gpointer data) {
  const StatePtr& s = *static_cast<StatePtr*>(data);
  if (s->bus)
    ask(s);
  else
    s->settle();
  return G_SOURCE_CONTINUE;
}

// Get(IsStatusNotifierHostRegistered), answered before this returns (bounded).
void ask_now(TrayHostWatch::State& s) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(s.bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                                                "Get", host_question(), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerTimeoutMs, nullptr, &error);
  s.take(reply, error);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
}

}  // namespace

TrayHostWatch::TrayHostWatch(std::function<void()> on_gone) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.look_again = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kLookAgainSeconds, &on_look_again,
                                            new StatePtr(state_), &drop_state);
  GError* error = nullptr;
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!s.bus) {
    // No session bus: only an XEmbed tray can show the icon.
    g_clear_error(&error);
    s.shown = s.shown_now();
    s.on_gone = std::move(on_gone);
    return;
  }
  // Following first and asking second, so that no change between the two goes unseen. The
  // watcher signals a host's arrival (and, in some desktops, its departure); any signal of it
  // asks again.
  s.owner_changes = g_dbus_connection_signal_subscribe(
      s.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kWatcherName,
      G_DBUS_SIGNAL_FLAGS_NONE, &on_change, new StatePtr(state_), &drop_state);
  s.watcher_signals =
      g_dbus_connection_signal_subscribe(s.bus, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &on_change, new StatePtr(state_), &drop_state);
  // Answered at once, before the window is made: it decides how a minimised start looks.
  ask_now(s);
  s.shown = s.shown_now();
  s.on_gone = std::move(on_gone);
}

TrayHostWatch::~TrayHostWatch() {
  State& s = *state_;
  s.stopped = true;
  s.on_gone = nullptr;
  g_source_remove(s.look_again);
  g_cancellable_cancel(s.cancel);
  if (s.owner_changes) g_dbus_connection_signal_unsubscribe(s.bus, s.owner_changes);
  if (s.watcher_signals) g_dbus_connection_signal_unsubscribe(s.bus, s.watcher_signals);
}

bool TrayHostWatch::present() {
  State& s = *state_;
  if (s.bus) ask_now(s);
  s.settle();
  return s.shown;
}

}  // namespace velmora::desktop
