// Finding the folder of the web pages.
#include "server/static_dir.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(GetStaticDir, WebFolderBesideTheExecutableThenInstalledDataFolderThenNothing) {
  test::TempDir dir;
  auto prefix = dir.path() / "prefix";
  auto exe = prefix / "bin";
  auto installed = prefix / "share" / "velmora" / "web";
  fs::create_directories(exe);
  fs::create_directories(installed);

  // Pages lying loose beside the executable, in its parent or in the working directory are never
  // the frontend folder: serving them would serve their neighbours too.
  std::ofstream(exe / "index.html") << "loose";
  std::ofstream(prefix / "index.html") << "loose";
  auto old_cwd = fs::current_path();
  fs::current_path(exe);
  EXPECT_EQ(get_static_dir(exe), std::nullopt);
  fs::current_path(old_cwd);

  std::ofstream(installed / "index.html") << "i";
  EXPECT_EQ(get_static_dir(exe), installed);
  fs::create_directories(exe / "web" / "index.html");  // only the entry's existence counts
  EXPECT_EQ(get_static_dir(exe), exe / "web");
}

TEST(GetStaticDir, RealExecutableFolderIsFound) {
  EXPECT_FALSE(executable_dir().empty());
  EXPECT_TRUE(fs::exists(executable_dir()));
}

}  // namespace
}  // namespace velmora
