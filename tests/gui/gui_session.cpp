#include "gui_session.h"
#include "unit/desktop_app/file_text.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <X11/Xutil.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace velmora::gui_test {
namespace {

using velmora::desktop::test::file_text;

// The first complete line of a log file that `fits`; empty after `timeout`. The programs write
// their warnings into the same file.
std::string wait_line(const fs::path& log, const std::function<bool(const std::string&)>& fits,
                      std::chrono::milliseconds timeout) {
  std::string found;
  test::wait_until(
      [&] {
        // The log is read again from its start on each poll, so a line that was incomplete last
        // time is seen whole later.
        std::istringstream text(file_text(log));
        std::string line;
        // getline sets eof when the text ends without a newline, so such a line is passed over. If
        // the log holds only the first "9" of "99\n", nothing is returned until the newline
        // arrives, and the caller never gets a shortened number or address.
        while (std::getline(text, line))
          if (!text.eof() && fits(line)) {
            found = line;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

// GDBus checks incoming calls against this description before they reach the callbacks. That is
// why on_call can unpack a single string without testing its type, and why on_get_property sees
// just these three property names.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

// Creating a directory that already exists is no error, so each caller may ask for the path again.
// It lies under the binary directory, apart from the session's own folder.
fs::path artifact_dir() {
  fs::path dir = fs::path(VELMORA_BINARY_DIR) / "gui-artifacts";
  fs::create_directories(dir);
  return dir;
}

// The session bus connection with the stand-in watcher, served on a thread of its own.
struct GuiSession::Bus {
  // A context of its own, not the default one, so that the callbacks run on the watcher's thread
  // whatever the test thread is doing.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // Written by the watcher's thread before name_owned is set under mu. The constructor waits for
  // that flag, so the test thread can use the connection afterwards without the lock.
  GDBusConnection* conn = nullptr;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  // mu guards this flag, the failure text and the item's service and path; cv is notified when one
  // of them changes.
  bool name_owned = false;
  std::string failure;
  std::string item_service, item_path;
  // What IsStatusNotifierHostRegistered answers. The test thread changes it while the watcher's
  // thread reads it without mu, hence the atomic.
  std::atomic<bool> host;

  Bus(const std::string& address, bool with_host) : host(with_host) {
    thread = std::thread([this, address] {
      // GDBus delivers the object's calls and the name callbacks to the context that is
      // thread-default at registration. The push must therefore come before the two registrations
      // below, or they would wait on a context that no loop here runs.
      g_main_context_push_thread_default(context);
      GError* error = nullptr;
      // The message bus flag makes GDBus send the initial Hello, which gives this connection its
      // unique name; without it the bus would refuse further messages.
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (!conn) {
        fail(error ? error->message : "no connection");
        g_clear_error(&error);
      } else {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&Bus::on_call, &Bus::on_get_property, nullptr, {}};
        g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        g_dbus_node_info_unref(node);
        // The object is registered before the name is requested, so a program that sees the name
        // appear can call the watcher at once.
        g_bus_own_name_on_connection(conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &Bus::on_name_acquired, &Bus::on_name_lost, this, nullptr);
      }
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    std::unique_lock lock(mu);
    // A failure ends the wait as well as success does, so a refused connection is reported at once
    // and not after the full ten seconds.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return name_owned || !failure.empty(); }))
      failure = "timed out owning org.kde.StatusNotifierWatcher";
    if (!failure.empty()) {
      // The lock is released before the join, since a callback on the other thread may be waiting
      // for mu and could then never finish.
      lock.unlock();
      // A constructor that throws gets no destructor call, and destroying a thread that is still
      // joinable would terminate the process.
      stop();
      throw std::runtime_error("tray host on the test bus: " + failure);
    }
  }
  ~Bus() { stop(); }

  void stop() {
    // Makes a second call harmless: after the first one the thread is joined and the loop and
    // context references are already given up.
    if (!thread.joinable()) return;
    g_main_loop_quit(loop);
    // The join comes before the references are dropped, because the thread uses the loop and the
    // context until it ends.
    thread.join();
    if (conn) g_object_unref(conn);
    conn = nullptr;
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void fail(const std::string& text) {
    std::lock_guard lock(mu);
    failure = text;
    cv.notify_all();
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* b = static_cast<Bus*>(self);
    std::lock_guard lock(b->mu);
    b->name_owned = true;
    b->cv.notify_all();
  }
  // Called when the name can't be obtained and also when it is lost later. Only the constructor
  // reads the failure text, so a loss after start-up changes nothing for the test.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<Bus*>(self)->fail("could not own org.kde.StatusNotifierWatcher");
  }

  // Runs on the watcher's thread. Registering an item records and announces it; registering a host
  // is just acknowledged and leaves the host flag as the test set it.
  static void on_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* b = static_cast<Bus*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // Both strings are copied, as arg points into params. A caller ":1.7" passing
      // "/org/app/Item" is stored as ":1.7" and that path; passing "org.app.Item" stores that name
      // with the path "/StatusNotifierItem".
      std::string service = sender, path = arg;
      // An item names either its object path (on the caller's connection) or a bus name.
      if (!path.empty() && path[0] != '/') {
        service = path;
        path = "/StatusNotifierItem";
      }
      {
        // The block ends the lock before the signal goes out. One item is remembered, so a later
        // registration replaces the earlier one.
        std::lock_guard lock(b->mu);
        b->item_service = service;
        b->item_path = path;
        b->cv.notify_all();
      }
      // No destination means a broadcast. Service and path are joined without a separator, as in
      // ":1.7/org/app/Item", the same form that the property gives.
      g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (service + path).c_str()), nullptr);
    }
    // Each call needs an answer, or its sender would wait until its own timeout; null stands for
    // an empty reply.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer self) {
    auto* b = static_cast<Bus*>(self);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(b->host.load());
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The two other names were handled above, so this is RegisteredStatusNotifierItems: an array
    // holding the one remembered item, or empty before a registration.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(b->mu);
    if (!b->item_service.empty()) g_variant_builder_add(&items, "s", (b->item_service + b->item_path).c_str());
    return g_variant_builder_end(&items);
  }

  // Blocks the test thread for at most ten seconds, while the watcher's thread keeps answering the
  // item's own questions. A floating params is consumed, the caller must unref the reply, and an
  // error or a reply of the wrong type throws. A null reply_type accepts any reply.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
      std::string text = error ? error->message : "no reply";
      g_clear_error(&error);
      throw std::runtime_error(std::string(method) + " on the tray item: " + text);
    }
    return reply;
  }

  // Returns copies, so that callers don't hold mu during a D-Bus call; on_call needs that lock if
  // the item registers again meanwhile.
  std::pair<std::string, std::string> item() {
    std::lock_guard lock(mu);
    if (item_service.empty()) throw std::runtime_error("no tray item has registered");
    return {item_service, item_path};
  }

  // Asks the item for its Menu property on each call, so a menu that has moved is still found. Get
  // wraps the value in a variant, and the string is copied out before that variant is released.
  std::string menu_path() {
    auto [service, path] = item();
    GVariant* reply = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::string menu = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(reply);
    return menu;
  }

  // (id, label or "" for a separator) of the top-level items.
  std::vector<std::pair<int, std::string>> layout() {
    auto [service, path] = item();
    // Parent 0 is the menu's root, depth -1 asks for all levels, and an empty name list asks for
    // all properties.
    GVariant* reply = call(service, menu_path(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    // The reply is a revision number followed by the root, and the root is an id, its properties
    // and its children; hence index 1 here and index 2 below.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<std::pair<int, std::string>> out;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Children travel as an array of variants, so each must be unboxed before it shows the same
      // id, properties and children shape as the root.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      std::string label;
      const gchar* text = nullptr;
      // The text is borrowed from props and copied here. Without a label property the string stays
      // empty, which is how separators are reported.
      if (g_variant_lookup(props, "label", "&s", &text)) label = text;
      bool visible = true;
      g_variant_lookup(props, "visible", "b", &visible);
      if (visible) out.emplace_back(id, label);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }
};

GuiSession::GuiSession(TrayHost tray) {
  home_ = dir_.path() / "home";
  fs::create_directories(home_ / ".config");
  fs::create_directories(dir_.path() / "tmp");
  const fs::path xlog = dir_.path() / "xvfb.log";
  // With -displayfd 1 the server picks a free display number and writes it to its output, so
  // sessions running side by side don't collide. -noreset keeps the server from resetting when its
  // last client leaves.
  xvfb_ = std::make_unique<test::Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                               "-noreset"},
      std::map<std::string, std::string>{}, xlog);
  // Only a line made up entirely of digits counts, which skips warnings in the same log. A line
  // "99" becomes the display ":99".
  const std::string number = wait_line(
      xlog,
      [](const std::string& l) { return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos; },
      std::chrono::seconds(20));
  if (number.empty()) throw std::runtime_error("Xvfb did not start: " + file_text(xlog));
  display_ = ":" + number;
  x_ = XOpenDisplay(display_.c_str());
  if (!x_) throw std::runtime_error("cannot open the test display " + display_);
  // Requests to the window manager (there is none) are sent to the root window for this mask.
  XSelectInput(static_cast<Display*>(x_), DefaultRootWindow(static_cast<Display*>(x_)), SubstructureNotifyMask);

  // A bus of this session alone: its socket in our folder and no service activation, so nothing
  // (an accessibility bus, say) is started on the user's behalf outside the test.
  const fs::path config = dir_.path() / "bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon is started to read it. The own rule is what lets the watcher take its
  // well-known name.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir_.path().string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  const fs::path blog = dir_.path() / "dbus.log";
  // With --nofork the daemon stays the very process that was started, so dbus_ holds the real one
  // and not a parent that has exited. env() already has the display here, while the bus address is
  // still empty.
  dbus_ = std::make_unique<test::Process>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                               "--print-address=1"},
      env(), blog);
  bus_address_ = wait_line(
      blog, [](const std::string& l) { return l.rfind("unix:", 0) == 0; }, std::chrono::seconds(20));
  if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start: " + file_text(blog));
  // Absent leaves bus_ null, and present starts a watcher that reports a host. Any other value
  // starts a watcher that owns the name but answers that no host is registered.
  if (tray != TrayHost::absent) bus_ = std::make_unique<Bus>(bus_address_, tray == TrayHost::present);
}

// All tray methods go through here, so they throw in a session without a watcher and after
// end_tray_watcher().
GuiSession::Bus& GuiSession::bus() const {
  if (!bus_) throw std::runtime_error("this test desktop has no tray host");
  return *bus_;
}

// The body runs before the members are destroyed, so the watcher's thread and the X connection are
// finished while their servers' process objects still exist.
GuiSession::~GuiSession() {
  bus_.reset();
  if (x_) XCloseDisplay(static_cast<Display*>(x_));
}

// Built anew on each call from the current members, so a program started with it finds this
// session's display and bus only once the constructor has set both.
std::map<std::string, std::string> GuiSession::env() const {
  return {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
      {"XDG_CACHE_HOME", (home_ / ".cache").string()},
      {"APPDATA", ""},
      // The programs' temporary folders (the tray's picture among them) stay inside the test.
      {"TMPDIR", (dir_.path() / "tmp").string()},
      // No accessibility bus: nothing here reads it, and starting it only slows the start.
      {"NO_AT_BRIDGE", "1"},
      {"WAYLAND_DISPLAY", ""},
      {"GDK_BACKEND", "x11"},
  };
}

// Looks at the root's direct children, which is where top-level windows stay when no window
// manager reparents them. The title must match exactly, and a pid of 0 accepts any process.
std::vector<XWindow> GuiSession::windows(const std::string& title, int pid) {
  auto* dpy = static_cast<Display*>(x_);
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom net_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root_ret, parent_ret, *children = nullptr;
  unsigned int n = 0;
  std::vector<XWindow> out;
  // Errors from earlier requests are brought in here, before the handler below starts to swallow
  // them.
  XSync(dpy, False);
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent_ret, &children, &n)) return out;
  // Windows may vanish between the listing and the questions about them.
  auto old_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (unsigned int i = 0; i < n; ++i) {
    std::string name;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1024 reads up to 4096 bytes of the title. A missing
    // property leaves data null and the name empty.
    if (XGetWindowProperty(dpy, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      name.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    if (name != title) continue;
    XWindow w;
    w.id = children[i];
    data = nullptr;
    if (XGetWindowProperty(dpy, children[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      // Xlib returns 32-bit property values as an array of long, even where long has 64 bits, so
      // the value must be read through that type.
      if (items == 1) w.pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    if (pid != 0 && w.pid != pid) continue;
    XWindowAttributes attrs{};
    // Fails when the window has vanished since the listing; it is then left out of the result.
    if (!XGetWindowAttributes(dpy, children[i], &attrs)) continue;
    w.width = attrs.width;
    w.height = attrs.height;
    w.viewable = attrs.map_state == IsViewable;
    out.push_back(w);
  }
  // Waits for errors still on their way before the old handler returns, because Xlib's default
  // handler would end the test process over a vanished window.
  XSync(dpy, False);
  XSetErrorHandler(old_handler);
  if (children) XFree(children);
  return out;
}

// Windows up to 32 pixels wide are passed over, so a 10 by 10 helper with the same title and
// process is not mistaken for the real one. Asking for viewable false finds a window that exists
// but isn't shown.
std::optional<XWindow> GuiSession::wait_window(const std::string& title, int pid, bool viewable,
                                               std::chrono::milliseconds timeout) {
  std::optional<XWindow> found;
  test::wait_until(
      [&] {
        for (auto& w : windows(title, pid))
          if (w.viewable == viewable && w.width > 32) {
            found = w;
            return true;
          }
        return false;
      },
      timeout, std::chrono::milliseconds(50));
  return found;
}

bool GuiSession::wait_viewable(unsigned long id, bool viewable, std::chrono::milliseconds timeout) {
  auto* dpy = static_cast<Display*>(x_);
  return test::wait_until(
      [&] {
        XWindowAttributes attrs{};
        auto old_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        const bool ok = XGetWindowAttributes(dpy, id, &attrs);
        XSync(dpy, False);
        XSetErrorHandler(old_handler);
        // A window that no longer exists counts as not viewable: ok is false, so waiting for false
        // succeeds and waiting for true goes on until the timeout.
        return (ok && attrs.map_state == IsViewable) == viewable;
      },
      timeout, std::chrono::milliseconds(50));
}

// Asks the program to close the window, as a window manager's close button does. The program
// decides what follows, so the window may be hidden or kept; callers have to wait for the result
// they expect.
void GuiSession::close_window(unsigned long id) {
  auto* dpy = static_cast<Display*>(x_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(dpy, id, False, NoEventMask, &ev);
  XFlush(dpy);
}

// Relies on the root window mask selected in the constructor, without which these messages would
// not arrive.
bool GuiSession::wait_iconify_request(unsigned long id, std::chrono::milliseconds timeout) {
  auto* dpy = static_cast<Display*>(x_);
  const Atom change_state = XInternAtom(dpy, "WM_CHANGE_STATE", False);
  return test::wait_until(
      [&] {
        // The root window's events since the last look, keeping the minimise requests among them.
        XSync(dpy, False);
        // Reading an event removes it from the queue, so requests for other windows are stored for
        // later calls and other events are dropped. Stored requests are kept, so asking again
        // about the same window succeeds at once.
        while (XPending(dpy) > 0) {
          XEvent ev;
          XNextEvent(dpy, &ev);
          if (ev.type == ClientMessage && ev.xclient.message_type == change_state && ev.xclient.format == 32 &&
              ev.xclient.data.l[0] == IconicState)
            iconify_requests_.push_back(ev.xclient.window);
        }
        for (auto w : iconify_requests_)
          if (w == id) return true;
        return false;
      },
      timeout, std::chrono::milliseconds(50));
}

bool GuiSession::starts_iconic(unsigned long id) {
  auto* dpy = static_cast<Display*>(x_);
  auto old_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWMHints* hints = XGetWMHints(dpy, id);
  XSync(dpy, False);
  XSetErrorHandler(old_handler);
  if (!hints) return false;
  // The initial state has a meaning only when its flag is set; hints without the flag count as a
  // normal start.
  const bool iconic = (hints->flags & StateHint) && hints->initial_state == IconicState;
  XFree(hints);
  return iconic;
}

void GuiSession::register_tray_host() {
  // Set before the signal, so an item that reacts by reading the property already gets true.
  bus().host = true;
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(bus().conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                     "StatusNotifierHostRegistered", nullptr, &error)) {
    std::string text = error ? error->message : "no signal";
    g_clear_error(&error);
    throw std::runtime_error("StatusNotifierHostRegistered: " + text);
  }
}

// Items get no signal and learn of the change only when they next read the property.
void GuiSession::unregister_tray_host_silently() { bus().host = false; }

// Ends the watcher for good: later calls to the tray methods throw.
void GuiSession::end_tray_watcher() {
  // Closed first: the name's owner keeps the connection referenced, and only a closed connection
  // makes the bus announce that the name has no owner any more.
  g_dbus_connection_close_sync(bus().conn, nullptr, nullptr);
  bus_.reset();
}

void GuiSession::lose_display() {
  // Our own connection goes first: Xlib would end this process when it found the server gone.
  if (x_) XCloseDisplay(static_cast<Display*>(x_));
  // Null keeps the destructor from closing the connection twice. The methods that talk to X need
  // this connection and can't be used from here on.
  x_ = nullptr;
  xvfb_->kill();
}

std::vector<fs::path> GuiSession::temp_folders(const std::string& prefix) const {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code, a folder that can't be read gives an empty list and no exception. Files
  // count as well as folders, and an empty prefix matches every entry.
  for (const auto& e : fs::directory_iterator(dir_.path() / "tmp", ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

// Plays the older kind of tray, which programs find by looking up the owner of a selection named
// after the screen, such as _NET_SYSTEM_TRAY_S0. The tiny window is never mapped and serves just
// as the owner; ownership lasts until x_ is closed.
void GuiSession::own_xembed_tray() {
  auto* dpy = static_cast<Display*>(x_);
  const Window root = DefaultRootWindow(dpy);
  const Window manager = XCreateSimpleWindow(dpy, root, -1, -1, 1, 1, 0, 0, 0);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  const Atom selection = XInternAtom(dpy, name.c_str(), False);
  XSetSelectionOwner(dpy, selection, manager, CurrentTime);
  // Setting the owner reports no result, so the server is asked who owns the selection now.
  if (XGetSelectionOwner(dpy, selection) != manager) throw std::runtime_error("cannot own " + name);
  XFlush(dpy);
}

void GuiSession::press_key(unsigned long id, const std::string& key) {
  const std::string win = std::to_string(id);
  // Keys go to the focused window, and with no window manager nothing else assigns the focus.
  // --sync waits for the focus to arrive before the second command sends the key.
  for (std::vector<std::string> argv : {std::vector<std::string>{"xdotool", "windowfocus", "--sync", win},
                                        std::vector<std::string>{"xdotool", "key", "--clearmodifiers", key}}) {
    test::Process p(argv, env());
    if (p.wait(std::chrono::seconds(10)) != 0) throw std::runtime_error("xdotool failed: " + argv[1]);
  }
}

// Captures the whole root window of this session's display, which env() selects. The file's
// extension decides the picture format.
void GuiSession::screenshot(const fs::path& png) {
  test::Process p({"import", "-window", "root", png.string()}, env());
  if (p.wait(std::chrono::seconds(30)) != 0) throw std::runtime_error("import (ImageMagick) failed");
}

bool GuiSession::wait_tray_item(std::chrono::milliseconds timeout) {
  return test::wait_until([&] { return tray_item_registered(); }, timeout, std::chrono::milliseconds(50));
}

// The lock is needed because on_call writes the name on the watcher's thread. Nothing clears it,
// so this stays true after the item's program has ended.
bool GuiSession::tray_item_registered() const {
  std::lock_guard lock(bus().mu);
  return !bus().item_service.empty();
}

// Labels keep the menu's order, and separators appear as empty strings.
std::vector<std::string> GuiSession::tray_menu_labels() {
  std::vector<std::string> labels;
  for (auto& [id, label] : bus().layout()) labels.push_back(label);
  return labels;
}

// Uses the first item whose label matches exactly. The ids come from a layout fetched just now,
// since a program may renumber its menu when it rebuilds it.
void GuiSession::click_tray_item(const std::string& label) {
  for (auto& [id, text] : bus().layout()) {
    if (text != label) continue;
    auto [service, path] = bus().item();
    // Returns once the program has answered the event, which doesn't prove that the action behind
    // the item is finished; tests should wait for its effect.
    GVariant* reply = bus().call(service, bus().menu_path(), "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    g_variant_unref(reply);
    return;
  }
  throw std::runtime_error("no tray menu item \"" + label + "\"");
}

}  // namespace velmora::gui_test
