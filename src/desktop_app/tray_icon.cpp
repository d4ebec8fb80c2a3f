/*
 * Supplies the tray icon's picture, menu and lifetime. The facility builds the tray on the GUI
 * thread; the constructor writes a PNG into a temporary folder, gives its path and a GTK menu to
 * the indicator, and then starts a TrayHostWatch. Menu choices and the loss of the tray host are
 * posted through gui::post before they reach the functions given to create(). stop() and
 * host_present() go through gui::run_sync, which keeps the indicator and the watch on one thread.
 */
#include "desktop_app/tray_icon.h"

#include "desktop_app/gui_thread.h"
#include "desktop_app/tray_host.h"
#include "server/static_dir.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

namespace fs = std::filesystem;

namespace velmora::desktop {

// Folder order outranks name order: a favicon.svg in the first folder wins over a favicon.ico in
// the second.
std::string find_icon_file(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    for (const char* name : {"favicon.ico", "favicon.png", "favicon.svg"}) {
      std::error_code ec;
      const fs::path candidate = folder / name;
      // Anything of that name counts as found, even a folder: opening it then fails.
      if (fs::exists(fs::symlink_status(candidate, ec)) && !ec) return candidate.string();
    }
  }
  return {};
}

// A failed lookup gives an empty list rather than an error; find_icon_file then returns an empty
// string, for which write_tray_image draws the plain square.
std::vector<fs::path> icon_folders() {
  try {
    if (auto dir = get_static_dir()) return {*dir};
  } catch (const std::exception&) {
  }
  return {};
}

bool write_tray_image(const std::string& icon_file, const fs::path& out) {
  GdkPixbuf* image = nullptr;
  if (!icon_file.empty()) image = gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr);  // failure: plain image
  const bool from_file = image != nullptr;
  if (!image) {
    image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kPlainIconSize, kPlainIconSize);
    // The fill colour is packed as 0xRRGGBBAA, so {139, 92, 246, 255} becomes 0x8B5CF6FF. The
    // casts come before the shifts because 139 << 24 does not fit a signed int.
    const guint32 rgba = (guint32(kPlainIconRgba[0]) << 24) | (guint32(kPlainIconRgba[1]) << 16) |
                         (guint32(kPlainIconRgba[2]) << 8) | guint32(kPlainIconRgba[3]);
    gdk_pixbuf_fill(image, rgba);
  }
  const bool saved = gdk_pixbuf_save(image, out.c_str(), "png", nullptr, nullptr);
  // Released before the result is checked, so that the throw below does not leak the image.
  g_object_unref(image);
  if (!saved) throw std::runtime_error("cannot write the tray picture to " + out.string());
  return from_file;
}

namespace {

class AppIndicatorTray : public Tray {
 public:
  AppIndicatorTray(const std::string& icon_file, std::function<void()> on_show, std::function<void()> on_quit,
                   std::function<void()> on_host_gone)
      : on_show_(std::move(on_show)), on_quit_(std::move(on_quit)), on_host_gone_(std::move(on_host_gone)) {
    // The indicator shows pictures by file path; the picture lives in a private folder of its own.
    gchar* dir = g_dir_make_tmp("velmora-tray-XXXXXX", nullptr);
    if (!dir) throw std::runtime_error("cannot make a folder for the tray picture");
    dir_ = dir;
    g_free(dir);
    const fs::path picture = dir_ / "velmora-tray.png";
    write_tray_image(icon_file, picture);

    indicator_ = app_indicator_new("Velmora", picture.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, "Velmora");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("Show");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    g_signal_connect(show, "activate", G_CALLBACK(&AppIndicatorTray::on_show), this);
    g_signal_connect(quit, "activate", G_CALLBACK(&AppIndicatorTray::on_quit), this);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // "Show" is the default item: the host's secondary activation (a middle click) runs it.
    app_indicator_set_secondary_activate_target(indicator_, show);
    // Activated last, once the picture is on disk and the menu is attached.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // The watch stores this callback only after its first look, so a host missing from the start
    // is not reported here; host_present() tells that.
    host_ = std::make_unique<TrayHostWatch>([this] {
      // Out of the bus's callback that noticed it, like the menu's actions.
      gui::post([this] {
        if (indicator_ && on_host_gone_) on_host_gone_();
      });
    });
  }

  ~AppIndicatorTray() override { stop(); }

  void stop() override {
    gui::run_sync([this] {
      // The watch goes first: its destructor clears its callback, so withdrawing the icon below is
      // not taken for a lost host. On a second call it is already null and the indicator test
      // returns.
      host_.reset();
      if (!indicator_) return;
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    });
    // The indicator refers to the picture by path, so the folder is deleted only after it is
    // released. The error code keeps a failed removal from throwing, which matters because the
    // destructor calls stop().
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool host_present() const override {
    bool present = false;
    // Capturing the local by reference relies on run_sync returning only after the lambda has run.
    // After stop() host_ is null and the answer is false.
    gui::run_sync([&] { present = host_ && host_->present(); });
    return present;
  }

 private:
  // The menu's actions run once the menu has finished its own activation: Quit asks a question
  // in a nested loop, which must not hold up the host's call that chose the item.
  static void on_show(GtkMenuItem*, gpointer self) {
    auto* t = static_cast<AppIndicatorTray*>(self);
    gui::post([t] {
      if (t->indicator_) t->on_show_();
    });
  }
  static void on_quit(GtkMenuItem*, gpointer self) {
    auto* t = static_cast<AppIndicatorTray*>(self);
    gui::post([t] {
      if (t->indicator_) t->on_quit_();
    });
  }

  // Null once stop() has run; this is what makes stop() idempotent.
  AppIndicator* indicator_ = nullptr;  // GUI thread only
  std::unique_ptr<TrayHostWatch> host_;  // GUI thread only
  fs::path dir_;
  std::function<void()> on_show_;
  std::function<void()> on_quit_;
  std::function<void()> on_host_gone_;
};

class AppIndicatorFacility : public TrayFacility {
 public:
  std::string name() const override { return "AppIndicator"; }
  std::unique_ptr<Tray> create(const std::string& icon_file, std::function<void()> on_show,
                               std::function<void()> on_quit, std::function<void()> on_host_gone) override {
    std::unique_ptr<Tray> tray;
    gui::run_sync([&] {
      tray = std::make_unique<AppIndicatorTray>(icon_file, std::move(on_show), std::move(on_quit),
                                                std::move(on_host_gone));
    });
    return tray;
  }
};

}  // namespace

std::shared_ptr<TrayFacility> make_appindicator_tray_facility() {
  // The result is null when the GUI cannot be initialised, so callers must test it before use.
  if (!gui::init()) return nullptr;
  return std::make_shared<AppIndicatorFacility>();
}

}  // namespace velmora::desktop
