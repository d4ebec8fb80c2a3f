// Finding the folder of the web pages.
#include "server/static_dir.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(GetStaticDir, ExecutableFolderThenWorkingDirectoryThenParentThenNothing) {
  test::TempDir dir;
  auto parent = dir.path() / "build";
  auto exe = parent / "apps";
  auto cwd = dir.path() / "cwd";
  fs::create_directories(exe);
  fs::create_directories(cwd);

  EXPECT_EQ(get_static_dir(exe, cwd), std::nullopt);  // nothing: never the bare parent folder

  std::ofstream(parent / "index.html") << "p";
  EXPECT_EQ(get_static_dir(exe, cwd), parent);
  std::ofstream(cwd / "index.html") << "c";
  EXPECT_EQ(get_static_dir(exe, cwd), cwd);
  fs::create_directory(exe / "index.html");  // only the entry's existence counts
  EXPECT_EQ(get_static_dir(exe, cwd), exe);
}

TEST(GetStaticDir, RealExecutableFolderIsFound) {
  EXPECT_FALSE(executable_dir().empty());
  EXPECT_TRUE(fs::exists(executable_dir()));
}

}  // namespace
}  // namespace velmora
