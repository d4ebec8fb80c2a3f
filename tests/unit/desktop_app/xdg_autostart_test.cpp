// The autostart entry: quoting by the Desktop Entry rules, checked by GLib's own launcher.
#include "desktop_app/xdg_autostart.h"
#include "support/test_support.h"
#include "unit/desktop_app/file_text.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace velmora::desktop;

namespace {

using velmora::desktop::test::file_text;

TEST(DesktopExecArg, QuotesByTheDesktopEntryRules) {
  struct Case {
    std::string arg, exec;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/velmora", "/usr/bin/velmora"},
      {"/opt/My Apps/velmora", "\"/opt/My Apps/velmora\""},
      {"/opt/a\"b/velmora", "\"/opt/a\\\\\"b/velmora\""},
      {"/opt/$HOME/velmora", "\"/opt/\\\\$HOME/velmora\""},
      {"/opt/100%/velmora", "/opt/100%%/velmora"},
      {"/opt/50% off/velmora", "\"/opt/50%% off/velmora\""},
      {"/opt/back\\slash/velmora", "\"/opt/back\\\\\\\\slash/velmora\""},
      {"/opt/it's/velmora", "\"/opt/it's/velmora\""},
      {"/opt/`cmd`/velmora", "\"/opt/\\\\`cmd\\\\`/velmora\""},
      {"/opt/line\nbreak/velmora", "\"/opt/line\\nbreak/velmora\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.arg), c.exec) << c.arg;
  EXPECT_THROW(desktop_exec_arg(std::string("/opt/\xff/velmora")), std::invalid_argument);
}

// Writes the entry for a program in a folder full of awkward characters and launches it through
// GLib, which undoes the quoting the way every desktop does: the program must see its own path
// and --minimized, whole.
TEST(XdgAutostart, EntryLaunchesTheExactPathWithMinimized) {
  velmora::test::TempDir dir;
  const std::vector<std::string> names = {"plain", "with space", "quote\"d", "it's", "dollar $HOME", "100% sure",
                                          "back\\slash", "tick`s`", "semi;colon & amp"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    const fs::path program = folder / "velmora";
    const fs::path record = dir.path() / "args.txt";
    fs::remove(record);
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    XdgAutostart entry(dir.path() / "autostart", program);
    entry.create();
    ASSERT_TRUE(entry.exists());
    const std::string text = file_text(entry.path());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);

    // The reader's steps: the value's escapes, the field codes (%% is a percent sign), the shell quoting.
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.path().c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    std::string expanded;
    for (const char* c = exec; *c; ++c) {
      if (c[0] == '%' && c[1] == '%') ++c;
      expanded += *c;
    }
    g_free(exec);
    g_key_file_free(file);
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) << expanded;
    EXPECT_EQ(g_strv_length(argv), 2u);
    EXPECT_EQ(std::string(argv[0]), program.string());
    EXPECT_EQ(std::string(argv[1]), "--minimized");
    g_strfreev(argv);

    // GLib looks the program up before it expands field codes, so it cannot load an entry whose
    // program path holds a percent sign; every other entry it launches itself.
    if (name.find('%') != std::string::npos) {
      entry.remove();
      continue;
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.path().c_str());
    ASSERT_NE(info, nullptr) << text;
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    ASSERT_TRUE(velmora::test::wait_until(
        [&] { return file_text(record).find("--minimized\n") != std::string::npos; }, std::chrono::seconds(10)));
    EXPECT_EQ(file_text(record), program.string() + "\n--minimized\n");
    entry.remove();
    EXPECT_FALSE(entry.exists());
  }
}

TEST(XdgAutostart, FolderFollowsXdgConfigHomeAndDefaultsToTheRunningExecutable) {
  velmora::test::TempDir dir;
  {
    velmora::test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
    XdgAutostart entry;
    EXPECT_EQ(entry.path(), (dir.path() / "autostart" / "Velmora.desktop").string());
    EXPECT_FALSE(entry.exists());
    entry.create();
    EXPECT_NE(file_text(entry.path()).find("Exec=" + desktop_exec_arg(fs::read_symlink("/proc/self/exe").string()) +
                                         " --minimized\n"),
              std::string::npos);
    entry.remove();
  }
  velmora::test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
  velmora::test::ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(XdgAutostart().path(), (dir.path() / ".config" / "autostart" / "Velmora.desktop").string());
}

TEST(XdgAutostart, RemovingAMissingEntryIsNoFailure) {
  velmora::test::TempDir dir;
  XdgAutostart entry(dir.path(), "/usr/bin/velmora");
  EXPECT_NO_THROW(entry.remove());
}

}  // namespace
