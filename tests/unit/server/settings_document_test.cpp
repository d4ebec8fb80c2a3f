// The settings document: location, exact text, member order, safe replacement, one lock.
#include "server/settings_document.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::settings {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Checks where the settings document lives, exactly how it is written, and how a change replaces
// it. The tests work in temporary folders: update_document() loads the file or starts from an
// empty object, lets a callback change the JSON and writes the result back. slurp() then gives the
// raw bytes where the exact text matters, and read_document() the parsed members where values or
// order do. An unusable document is copied aside and the path of the copy returned, while one that
// cannot be read at all makes the call throw.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SettingsLocation, AppdataThenXdgConfigHomeThenHomeConfig) {
  test::TempDir dir;
  auto a = dir.path() / "appdata", x = dir.path() / "xdg", h = dir.path() / "home";
  {
    test::ScopedEnv e1("APPDATA", a.c_str()), e2("XDG_CONFIG_HOME", x.c_str()), e3("HOME", h.c_str());
    EXPECT_EQ(settings_path(), a / "Velmora" / "velmora_config.json");
    // Asking for the path has already created the folder, so a caller can write the file straight
    // away.
    EXPECT_TRUE(fs::is_directory(a / "Velmora"));
  }
  {
    // An empty variable is passed over, and the next place in the order is used; the same goes for
    // XDG_CONFIG_HOME in the block below.
    test::ScopedEnv e1("APPDATA", ""), e2("XDG_CONFIG_HOME", x.c_str()), e3("HOME", h.c_str());
    EXPECT_EQ(settings_folder(), x / "Velmora");
  }
  {
    test::ScopedEnv e1("APPDATA", nullptr), e2("XDG_CONFIG_HOME", ""), e3("HOME", h.c_str());
    EXPECT_EQ(settings_folder(), h / ".config" / "Velmora");
  }
  {
    // A file where the folder should be: the failure reaches the caller.
    auto blocked = dir.path() / "blocked";
    fs::create_directories(blocked);
    std::ofstream(blocked / "Velmora") << "x";
    test::ScopedEnv e1("APPDATA", blocked.c_str());
    EXPECT_THROW(settings_folder(), fs::filesystem_error);
  }
}

TEST(SettingsDocument, FirstSaveWritesExactlySevenLines) {
  test::TempDir dir;
  auto path = dir.path() / "velmora_config.json";
  update_document(path, [](json& doc) {
    doc["twitch_server"] = "";
    doc["overlay"] = json{{"position", "top-right"}, {"size", "medium"}};
  });
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"twitch_server\": \"\",\n"
            "  \"overlay\": {\n"
            "    \"position\": \"top-right\",\n"
            "    \"size\": \"medium\"\n"
            "  }\n"
            "}");
}

TEST(SettingsDocument, MembersKeepTheirPlacesAndNewOnesAreAppended) {
  test::TempDir dir;
  auto path = dir.path() / "velmora_config.json";
  std::ofstream(path) << R"({"zeta": [1, {}], "startup_enabled": true, "overlay": {"size": "large"}, "mine": null})";
  // Saving three times shows that the result settles: the first pass appends twitch_server, and
  // the later ones must overwrite it in place, not add or move members.
  for (int i = 0; i < 3; ++i) {
    update_document(path, [](json& doc) {
      doc["twitch_server"] = "ingest.example:1936";
      // The whole overlay value is replaced, yet its key must stay third, between startup_enabled
      // and mine.
      doc["overlay"] = json{{"size", "large"}};
    });
  }
  auto doc = read_document(path);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "startup_enabled", "overlay", "mine", "twitch_server"}));
  EXPECT_EQ(doc["startup_enabled"], true);
  EXPECT_EQ(doc["zeta"], json::parse("[1, {}]"));
  // Empty containers are written "{}" and "[]"; no line break after the last brace.
  const auto text = slurp(path);
  // The empty object is the last element of zeta: two levels deep gives four spaces of
  // indentation, and no comma comes before the line break.
  EXPECT_NE(text.find("    {}\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
}

TEST(SettingsDocument, TextIsPureAsciiWithLowerCaseEscapes) {
  json doc;
  // The emoji is U+1F600, outside the 16-bit range, so it must be written as a surrogate pair:
  // 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give d83d and lower ten de00.
  doc["twitch_server"] = "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ \x01";
  EXPECT_EQ(document_text(doc), "{\n  \"twitch_server\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\u0001\"\n}");
}

TEST(SettingsDocument, UnusableDocumentIsCopiedAsideBeforeItIsReplaced) {
  test::TempDir dir;
  auto path = dir.path() / "velmora_config.json";
  // Three ways to be unusable: broken syntax, valid JSON whose top level is no object, and nesting
  // too deep (33 arrays inside the object make 34 levels).
  for (const std::string& original : {std::string("{not json"), std::string("[1, 2]"),
                                      "{\"a\": " + std::string(33, '[') + std::string(33, ']') + "}"}) {
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    std::ofstream(path, std::ios::trunc) << original;
    // The callback gets an empty object here, so nothing of the unusable text carries over into
    // the new document.
    auto kept = update_document(path, [](json& doc) { doc["twitch_server"] = "x"; });
    ASSERT_TRUE(kept.has_value()) << original;
    EXPECT_EQ(kept->parent_path(), dir.path());
    EXPECT_EQ(slurp(*kept), original);
    EXPECT_EQ(slurp(path), "{\n  \"twitch_server\": \"x\"\n}");
  }
  // A second unusable document in the same second gets a name of its own.
  std::ofstream(path, std::ios::trunc) << "again";
  // Even a callback that changes nothing causes the copy and the replacement. The two copies need
  // different names, or the second would overwrite the first.
  auto first = update_document(path, [](json&) {});
  std::ofstream(path, std::ios::trunc) << "and again";
  auto second = update_document(path, [](json&) {});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(slurp(*first), "again");
  EXPECT_EQ(slurp(*second), "and again");
}

TEST(SettingsDocument, ReadRefusesOversizedAndDeepDocuments) {
  test::TempDir dir;
  auto path = dir.path() / "velmora_config.json";
  std::ofstream(path) << "{\"a\": " << std::string(32, '[') << std::string(32, ']') << "}";
  EXPECT_THROW(read_document(path), UnusableDocument);  // 33 levels with the top object
  // 31 arrays and the top object make 32 levels, the deepest document still accepted.
  std::ofstream(path, std::ios::trunc) << "{\"a\": " << std::string(31, '[') << std::string(31, ']') << "}";
  EXPECT_NO_THROW(read_document(path));
  // The string alone fills the limit, and the nine characters around it push the file over.
  // Nesting is shallow, so only the size can cause the refusal.
  std::ofstream(path, std::ios::trunc) << "{\"a\": \"" << std::string(kMaxDocumentBytes, 'x') << "\"}";
  EXPECT_THROW(read_document(path), UnusableDocument);
  // A document that cannot be read at all is not "unusable": it cannot be kept aside.
  fs::remove(path);
  fs::create_directories(path / "inside");
  EXPECT_THROW(read_document(path), std::exception);
  // The update must fail as well, not put a new document in the place of something it could
  // neither read nor copy; the check below sees that the directory is still there.
  EXPECT_ANY_THROW(update_document(path, [](json&) {}));
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST(SettingsDocument, NoTemporaryFileIsLeftBehind) {
  test::TempDir dir;
  auto path = dir.path() / "velmora_config.json";
  update_document(path, [](json& doc) { doc["twitch_server"] = "x"; });
  // An exception from the callback reaches the caller. The first save left one document, so
  // exactly one file must remain after the abandoned update.
  EXPECT_ANY_THROW(update_document(path, [](json&) { throw std::runtime_error("change failed"); }));
  int files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(SettingsDocument, ConcurrentWritersOfDifferentMembersLoseNothing) {
  test::TempDir dir;
  auto path = dir.path() / "velmora_config.json";
  // The controller and the desktop shell save their own members at the same moment.
  std::thread shell([&] {
    // Each update reads, changes and writes the whole document, so the lock has to span all three
    // steps. Otherwise one writer could save a copy read before the other's change and undo it.
    for (int i = 0; i < 200; ++i) update_document(path, [i](json& doc) { doc["startup_enabled"] = (i % 2 == 1); });
  });
  for (int i = 0; i < 200; ++i) update_document(path, [i](json& doc) { doc["twitch_server"] = std::to_string(i); });
  shell.join();
  auto doc = read_document(path);
  // Both loops end at i = 199, and 199 % 2 == 1 gives true; another value here would mean that a
  // last save was lost.
  EXPECT_EQ(doc["startup_enabled"], true);
  EXPECT_EQ(doc["twitch_server"], "199");
}

}  // namespace
}  // namespace velmora::settings
