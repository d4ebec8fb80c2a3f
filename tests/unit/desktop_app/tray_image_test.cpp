// The tray picture: which icon file is chosen, and the plain square when none can be read.
#include "desktop_app/tray_icon.h"
#include "support/test_support.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace velmora::desktop;

namespace {

const fs::path kWeb = fs::path(VELMORA_SOURCE_DIR) / "web";

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(TrayIconFile, FolderOrderComesBeforeNameOrder) {
  velmora::test::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // Files are added from the lowest rank to the highest, so each new one must win over all those
  // before it. The svg in a beats the ico in b because its folder is listed first; within a, png
  // then beats svg and ico beats png.
  EXPECT_EQ(find_icon_file({a, b}), "");
  touch(b / "favicon.ico");
  EXPECT_EQ(find_icon_file({a, b}), (b / "favicon.ico").string());
  touch(a / "favicon.svg");
  EXPECT_EQ(find_icon_file({a, b}), (a / "favicon.svg").string());
  touch(a / "favicon.png");
  EXPECT_EQ(find_icon_file({a, b}), (a / "favicon.png").string());
  touch(a / "favicon.ico");
  EXPECT_EQ(find_icon_file({a, b}), (a / "favicon.ico").string());
}

TEST(TrayIconFile, AFolderOfThatNameCountsAsFound) {
  velmora::test::TempDir dir;
  fs::create_directories(dir.path() / "favicon.ico");
  touch(dir.path() / "favicon.png");
  // The search goes by name alone: the folder wins although a regular favicon.png lies beside it.
  EXPECT_EQ(find_icon_file({dir.path()}), (dir.path() / "favicon.ico").string());
}

struct Picture {
  int width = 0, height = 0;
  std::vector<guchar> first_pixel;
};

Picture read_png(const fs::path& p) {
  Picture out;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(p.c_str(), nullptr);
  // A picture that cannot be loaded comes back as 0 by 0 with no pixel, so the caller's size
  // checks fail instead of the test crashing.
  if (!pb) return out;
  out.width = gdk_pixbuf_get_width(pb);
  out.height = gdk_pixbuf_get_height(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  // Copied before the unref, since the pixels belong to the pixbuf. The length is the channel
  // count, 4 with alpha and 3 without, so comparing with four values also checks that alpha is
  // present.
  out.first_pixel.assign(px, px + gdk_pixbuf_get_n_channels(pb));
  g_object_unref(pb);
  return out;
}

TEST(TrayImage, PlainSquareWhenThereIsNoReadableIcon) {
  velmora::test::TempDir dir;
  const fs::path damaged = dir.path() / "favicon.ico";
  std::ofstream(damaged) << "not an icon at all";
  fs::create_directories(dir.path() / "folder.ico");
  struct Case {
    const char* name;
    std::string source;
  };
  for (const auto& c : {Case{"no icon", std::string()}, Case{"a damaged icon", damaged.string()},
                        Case{"a folder", (dir.path() / "folder.ico").string()}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir.path() / "tray.png";
    // False reports that the source was not used, yet a picture is still written: the square
    // checked below.
    EXPECT_FALSE(write_tray_image(c.source, out));
    const Picture pic = read_png(out);
    EXPECT_EQ(pic.width, 64);
    EXPECT_EQ(pic.height, 64);
    EXPECT_EQ(pic.first_pixel, (std::vector<guchar>{139, 92, 246, 255}));
  }
}

TEST(TrayImage, TheShippedIconsAreUsed) {
  velmora::test::TempDir dir;
  for (const char* name : {"favicon.ico", "favicon.png"}) {
    SCOPED_TRACE(name);
    const fs::path out = dir.path() / "tray.png";
    // True means the picture came from the icon itself; without this check the plain square would
    // also satisfy the width test.
    EXPECT_TRUE(write_tray_image((kWeb / name).string(), out));
    EXPECT_GT(read_png(out).width, 0);
  }
}

}  // namespace
