// The controller's HTTP routes: delay commands, settings routes, pages, cross-origin refusal.
#include "controller_fixture.h"

#include "http_client.h"
#include "rtmp_server/ingest_server.h"
#include "server/server_runner.h"
#include "server/settings_document.h"
#include "server/static_dir.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using json = nlohmann::ordered_json;
using V = bhttp::verb;
using namespace std::chrono_literals;

// Calls the controller's routes without a network: a request is built in memory, given to the web
// application's handler and run on the fixture's loop. Tests can therefore look at the
// controller's state right after a reply, on the same thread.
class Routes : public ControllerFixture {
 protected:
  struct Reply {
    int status;
    std::string body;
    // Parses on demand, so a reply whose body is no JSON, such as an error page, can still be
    // checked by its status.
    json j() const { return json::parse(body); }
  };

  Reply call(V method, const std::string& target, const std::string& body = {},
             std::map<std::string, std::string> headers = {}) {
    http::Request req{method, target, 11};
    // The routes refuse a request whose Host is not one of the server's own names, so a matching
    // one is filled in. A test that passes Host itself, even an empty one, keeps what it passed.
    if (!headers.count("Host")) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(c().web_port()));
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    std::optional<http::Response> res;
    boost::asio::co_spawn(io_, c().web_app()->handle(req), [&](std::exception_ptr e, http::Response r) {
      if (e) std::rethrow_exception(e);
      res = std::move(r);
    });
    // The handler may suspend, so the loop is turned until the reply is there, for at most ten
    // seconds.
    EXPECT_TRUE(run_until([&] { return res.has_value(); }, std::chrono::seconds(10)));
    return Reply{static_cast<int>(res->result_int()), res->body()};
  }
  Reply post(const std::string& target, const std::string& body, std::map<std::string, std::string> headers = {}) {
    return call(V::post, target, body, std::move(headers));
  }
  Reply get(const std::string& target) { return call(V::get, target); }

  // The fixture points APPDATA at its temporary folder, which is where this document lands.
  fs::path doc_path() { return dir_.path() / "Velmora" / "velmora_config.json"; }
  std::string doc_text() {
    std::ifstream in(doc_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(Routes, RouteTableIsRegisteredInOrder) {
  std::vector<std::string> got;
  // The comparison covers order as well as content, so a new route has to be added at its place in
  // the list.
  for (auto& r : c().web_app()->routes()) got.push_back(std::string(bhttp::to_string(r.method)) + " " + r.path);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "POST /api/set_delay", "POST /api/start", "POST /api/stop", "GET /api/status",
                     "POST /api/skip_to_live", "GET /api/twitch_server", "POST /api/twitch_server",
                     "GET /api/stream_key", "POST /api/stream_key", "GET /api/overlay_settings",
                     "POST /api/overlay_settings", "GET /", "GET /stream", "GET /dock"}));
}

TEST_F(Routes, SetDelayValidatesClampsAndTruncates) {
  // With an encoder connected the mode follows the delay; without one the replies would say
  // disconnected.
  c().on_connected(&encoder_, std::nullopt);
  // The same answer has to come for numbers that no 64-bit integer holds, such as 1e300, so the
  // limit cannot rest on a conversion that would overflow.
  const char* kTooLong = R"x({"success":false,"error":"delay_ms is too large: the maximum is 3600000 ms (1 hour)"})x";
  // The rows share one controller and run in order, because the mode depends on the delay before.
  // Going from 0 to 5000 is building_delay, from 5000 down to 3000 or staying at 3000 is delayed,
  // and 0 is live. Fractions are cut off, so 3600000.9 becomes 3600000 and is still within the
  // limit.
  struct Case {
    const char* body;
    int status;
    const char* reply;  // exact JSON of the reply
  } cases[] = {
      {R"({"delay_ms": 5000})", 200, R"({"success":true,"delay_ms":5000,"mode":"building_delay"})"},
      {R"({"delay_ms": 3000})", 200, R"({"success":true,"delay_ms":3000,"mode":"delayed"})"},
      {R"({"delay_ms": 3000})", 200, R"({"success":true,"delay_ms":3000,"mode":"delayed"})"},
      {R"({})", 200, R"({"success":true,"delay_ms":0,"mode":"live"})"},
      {R"({"delay_ms": -250})", 200, R"({"success":true,"delay_ms":0,"mode":"live"})"},
      {R"({"delay_ms": 2999.9})", 200, R"({"success":true,"delay_ms":2999,"mode":"building_delay"})"},
      {R"({"delay_ms": 0.5})", 200, R"({"success":true,"delay_ms":0,"mode":"live"})"},
      {R"({"delay_ms": true})", 200, R"({"success":true,"delay_ms":1,"mode":"building_delay"})"},
      {R"({"delay_ms": false})", 200, R"({"success":true,"delay_ms":0,"mode":"live"})"},
      {R"({"delay_ms": 3600000})", 200, R"({"success":true,"delay_ms":3600000,"mode":"building_delay"})"},
      {R"({"delay_ms": 3600000.9})", 200, R"({"success":true,"delay_ms":3600000,"mode":"delayed"})"},
      // An hour is the most: beyond it nothing changes.
      {R"({"delay_ms": 3600001})", 400, kTooLong},
      {R"({"delay_ms": 86400000})", 400, kTooLong},
      {R"({"delay_ms": 1e300})", 400, kTooLong},
      {R"({"delay_ms": 18446744073709551615})", 400, kTooLong},
      {R"({"delay_ms": 99999999999999999999999})", 400, kTooLong},
      {R"({"delay_ms": "5000"})", 400, R"({"success":false,"error":"delay_ms must be a number"})"},
      {R"({"delay_ms": null})", 400, R"({"success":false,"error":"delay_ms must be a number"})"},
      {R"({"delay_ms": [1]})", 400, R"({"success":false,"error":"delay_ms must be a number"})"},
      {"", 400, R"({"success":false,"error":"Invalid JSON"})"},
      {"{delay", 400, R"({"success":false,"error":"Invalid JSON"})"},
  };
  for (auto& cs : cases) {
    auto r = post("/api/set_delay", cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.body;
    EXPECT_EQ(r.body, cs.reply) << cs.body;
  }
  EXPECT_EQ(c().target_delay_ms(), 3600000);  // the 400s changed nothing

  // Capturing starts after the table, so the count below covers just the two bodies that follow.
  logging::Capture cap;
  // Both are valid JSON but no object. That counts as a failed command, 500 with a log line, while
  // a wrong type inside an object is a 400.
  for (const char* body : {"[5000]", "5000"}) {
    auto r = post("/api/set_delay", body);
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(r.j()["success"], false);
    EXPECT_TRUE(r.j()["error"].is_string());
  }
  EXPECT_EQ(cap.count("ERROR - Error setting delay: "), 2u);
  cap.clear();
  post("/api/set_delay", "nope");
  EXPECT_TRUE(cap.lines().empty());  // a 400 is not logged

  // A body that is not text in its charset is a failure of the command.
  auto bad = post("/api/set_delay", "{\"delay_ms\": \"\xC3\x28\"}");
  // The bytes C3 28 are no valid UTF-8: C3 announces a continuation byte from 80 to BF, and 28 is
  // a parenthesis.
  EXPECT_EQ(bad.status, 500);
}

TEST_F(Routes, WithoutAnEncoderEveryDelayAnswersDisconnected) {
  // Raised, lowered, raised again and cleared: the reply and the status agree on the mode.
  for (int delay : {5000, 3000, 8000, 0}) {
    const std::string body = R"({"delay_ms": )" + std::to_string(delay) + "}";
    auto r = post("/api/set_delay", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"success":true,"delay_ms":)" + std::to_string(delay) + R"(,"mode":"disconnected"})");
    auto s = get("/api/status").j();
    EXPECT_EQ(s["mode"], "disconnected") << body;
    // The delay is stored even though no stream is there to be delayed.
    EXPECT_EQ(s["target_delay_ms"], delay) << body;
  }
}

TEST_F(Routes, StartStopAndSkipAnswerTheirMessages) {
  EXPECT_EQ(post("/api/start", "").body, R"({"success":true,"message":"Stream processing started"})");
  // A second start, like the second stop below, gives the same answer as the first, and the body
  // is ignored.
  EXPECT_EQ(post("/api/start", "ignored").body, R"({"success":true,"message":"Stream processing started"})");
  EXPECT_TRUE(c().is_running());
  EXPECT_EQ(post("/api/stop", "").body, R"({"success":true,"message":"Stream processing stopped"})");
  EXPECT_EQ(post("/api/stop", "").body, R"({"success":true,"message":"Stream processing stopped"})");
  EXPECT_FALSE(c().is_running());
  post("/api/set_delay", R"({"delay_ms": 7000})");
  EXPECT_EQ(post("/api/skip_to_live", "").body, R"({"success":true,"message":"Skipped to live"})");
  // Skipping to live clears the 7000 ms set just before.
  EXPECT_EQ(c().target_delay_ms(), 0);
  EXPECT_EQ(c().mode(), "disconnected");
  EXPECT_EQ(call(V::post, "/api/status").status, 405);
  // The two mismatches differ: a POST to a path that has a GET route is 405, while a GET of a path
  // with only a POST route is 404.
  EXPECT_EQ(get("/api/set_delay").status, 404);
}

TEST_F(Routes, ForeignOriginCannotChangeAnything) {
  // A page's origin includes the port, so the server's own origin needs it as well.
  const auto own = "http://127.0.0.1:" + std::to_string(c().web_port());
  for (auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/set_delay", R"({"delay_ms": 5000})"},
           {"/api/twitch_server", R"({"server": "evil.example"})"},
           {"/api/stream_key", R"({"stream_key": "stolen"})"},
           {"/api/overlay_settings", R"({"size": "huge"})"},
           {"/api/start", ""}}) {
    EXPECT_EQ(post(target, body, {{"Origin", "http://evil.example"}}).status, 403) << target;
  }
  // The refusal has to come before the command runs. The state is read from the controller itself,
  // and the missing document shows that nothing was saved either.
  EXPECT_EQ(c().target_delay_ms(), 0);
  EXPECT_EQ(c().destination_setting(), "");
  EXPECT_EQ(c().stream_key(), "");
  EXPECT_EQ(c().overlay_settings()["size"], "medium");
  EXPECT_FALSE(c().is_running());
  EXPECT_FALSE(fs::exists(doc_path()));

  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 5000})", {{"Origin", own}}).status, 200);
  // A request without an Origin header is accepted; the check turns away requests that name a
  // foreign origin.
  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 6000})").status, 200);
  EXPECT_EQ(c().target_delay_ms(), 6000);
}

TEST_F(Routes, OnlyLoopbackNamesAndTheBoundAddressReachTheRoutes) {
  ControllerConfig cfg;
  cfg.bind_host = "127.0.0.2";
  make(cfg);
  // Read after make, which replaces the default port with a free one.
  const std::string p = std::to_string(c().web_port());
  for (auto& [host, status] : std::vector<std::pair<std::string, int>>{
           {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200}, {"[::1]:" + p, 200}, {"127.0.0.2:" + p, 200},
           {"evil.example:" + p, 403}, {"127.0.0.2", 403}, {"", 403}}) {
    EXPECT_EQ(call(V::get, "/api/status", {}, {{"Host", host}}).status, status) << host;
    EXPECT_EQ(post("/api/twitch_server", R"({"server": "x"})", {{"Host", host}}).status, status) << host;
  }
}

TEST_F(Routes, AServerOnEveryInterfaceOffersALoopbackAddressAndTakesCommandsFromItsPages) {
  for (auto [bind, shown] : {std::pair{"0.0.0.0", "127.0.0.1"}, {"::", "[::1]"}}) {
    ControllerConfig cfg;
    cfg.bind_host = bind;
    make(cfg);  // nothing listens until start: no socket on every interface in a test
    auto s = get("/api/status").j();
    // The fixture sets the ingest port to 0, so the expected number comes from the server object
    // and not from the configuration.
    EXPECT_EQ(s["ingest_address"], std::string("rtmp://") + shown + ":" + std::to_string(c().ingest_server().bound_port()) + "/live")
        << bind;
    EXPECT_EQ(s["ingest_every_interface"], true) << bind;
    // The page, opened at a loopback address, may command; a foreign page may not.
    const std::string p = std::to_string(c().web_port());
    // The three loopback names are accepted whichever wildcard address was bound, so the page
    // works under each of them.
    for (const std::string& origin : {"http://127.0.0.1:" + p, "http://[::1]:" + p, "http://localhost:" + p})
      EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 5000})", {{"Origin", origin}}).status, 200) << bind << " " << origin;
    EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 6000})", {{"Origin", "http://evil.example"}}).status, 403) << bind;
  }
  make();
  EXPECT_EQ(get("/api/status").j()["ingest_every_interface"], false);
}

// The encoder's stream through the real intake and delay buffer, with the rate measured on a
// clock the test moves: a delay whose worth of stream exceeds the memory budget is refused.
TEST_F(Routes, ADelayMemoryCannotHoldIsRefusedWithTheLongestItHolds) {
  ControllerConfig cfg;
  cfg.buffer_max_bytes = 8 << 20;  // 7 MiB for video, 1 MiB for audio
  make(cfg);
  // The test owns this clock: it stands still until stream moves it, so the measured rate does not
  // depend on how fast the machine runs.
  auto now = IntakeRate::Clock::now();
  c().intake_rate().set_clock([&] { return now; });
  // Nothing measured without an encoder: the next stream's rate is not known.
  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 3600000})").status, 200);
  EXPECT_TRUE(get("/api/status").j()["longest_delay_held_ms"].is_null());
  post("/api/set_delay", R"({"delay_ms": 0})");

  c().on_connected(&encoder_, std::nullopt);
  // `bytes_per_second` of video for `seconds`, as 25 pictures a second, and a little audio.
  auto stream = [&](std::size_t bytes_per_second, int seconds) {
    for (int i = 0; i < 25 * seconds; ++i) {
      std::vector<std::uint8_t> picture(bytes_per_second / 25, 0);
      picture[0] = 0x27;
      picture[1] = 0x01;
      c().recv_video(SharedBytes(std::move(picture)), 0);
      c().recv_audio(bytes({0xAF, 0x01, 0x00, 0x00}), 0);
      now += std::chrono::milliseconds(40);
    }
  };
  stream(1'000'000, 1);
  EXPECT_TRUE(get("/api/status").j()["longest_delay_held_ms"].is_null()) << "a second is too little to say";
  // Three more seconds make four in total, enough for a rate to be given.
  stream(1'000'000, 3);
  // 7 MiB at 1 MB/s: 7.3 s, said in whole seconds.
  EXPECT_EQ(get("/api/status").j()["longest_delay_held_ms"], 7000);
  // The limit is the reported whole-second figure. 7000 passes and 7001 does not, although 7340032
  // bytes at 1000000 a second would last about 7.3 s.
  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 7000})").status, 200);
  const auto refused = post("/api/set_delay", R"({"delay_ms": 7001})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"success":false,"error":"At the stream's current rate memory holds at most 7 s of delay"})");
  // A refused command leaves the earlier delay in force.
  EXPECT_EQ(c().target_delay_ms(), 7000);
  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 0})").status, 200) << "no delay needs no memory";
  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 5000})").status, 200);

  // The encoder then sends three times as much: the delay in force no longer fits, the status says
  // so, and the buffer itself is already cutting what that delay needs.
  stream(3'000'000, 30);
  auto s = get("/api/status").j();
  // 7340032 bytes at 3000000 a second last about 2.4 s, cut to 2 s. The 30 seconds of streaming
  // give the measured rate time to reach its new level.
  EXPECT_EQ(s["longest_delay_held_ms"], 2000);
  // A rising rate does not change the chosen delay; the shortfall is reported in a field of its
  // own.
  EXPECT_EQ(s["target_delay_ms"], 5000);
  EXPECT_EQ(s["delay_limited_by_memory"], true);
  // New commands are held to the present limit, so 3000 is refused even though it is lower than
  // the 5000 in force.
  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 3000})").body,
            R"({"success":false,"error":"At the stream's current rate memory holds at most 2 s of delay"})");
  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 2000})").status, 200);
}

TEST_F(Routes, DestinationSettingIsStoredAsSentAndShownAsUrl) {
  struct Case {
    const char* setting;
    const char* url;
  } cases[] = {
      {"", "rtmp://live.twitch.tv/app"},
      {"ingest.example", "rtmp://ingest.example/app"},
      {"ingest.example:1936", "rtmp://ingest.example:1936/app"},
      {"rtmp://ingest.example", "rtmp://ingest.example/app"},
      {"ingest.example/app", "rtmp://ingest.example/app"},
      {"rtmp://ingest.example/app", "rtmp://ingest.example/app"},
      {"rtmp://ingest.example/live", "rtmp://ingest.example/live/app"},
      {"rtmp://ingest.example/app/", "rtmp://ingest.example/app//app"},
      {"RTMP://ingest.example", "rtmp://RTMP://ingest.example/app"},
      {" ingest.example", "rtmp:// ingest.example/app"},
  };
  for (auto& cs : cases) {
    logging::Capture cap;
    auto r = post("/api/twitch_server", json{{"server", cs.setting}}.dump());
    EXPECT_EQ(r.status, 200);
    // server echoes the setting, and effective_server is the address that results from it.
    EXPECT_EQ(r.body, json({{"success", true}, {"server", cs.setting}, {"effective_server", cs.url}}).dump());
    EXPECT_EQ(get("/api/twitch_server").body, json({{"server", cs.setting}}).dump());
    EXPECT_EQ(c().status_report()["twitch_server"], cs.url);
    if (std::string(cs.setting).empty())
      EXPECT_TRUE(cap.contains("Twitch server set to Auto (using live.twitch.tv)"));
    else
      EXPECT_TRUE(cap.contains(std::string("Twitch server set to: ") + cs.setting));
  }
  // A missing member counts as the empty setting, so the default destination applies.
  EXPECT_EQ(post("/api/twitch_server", "{}").j()["effective_server"], "rtmp://live.twitch.tv/app");
  // This route answers 500 for a body that is no JSON, no object or holds a number, where the
  // delay route has a 400 for invalid JSON.
  for (const char* bad : {"", "[1]", R"({"server": 5})"}) {
    auto r = post("/api/twitch_server", bad);
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_EQ(r.j()["success"], false);
  }
}

TEST_F(Routes, StreamKeyIsMaskedAndNeverShownOrLogged) {
  // Up to four characters show nothing but ****, since the tail would be the whole key. From five
  // on the last four follow ***, so abcde gives ***bcde.
  struct Case {
    const char* key;
    const char* mask;
    bool has;
  } cases[] = {
      {"", "****", false},
      {"abc", "****", true},
      {"abcd", "****", true},
      {"abcde", "***bcde", true},
      {"live_123456789_abcdefghij", "***ghij", true},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "***\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},  // characters, not bytes
  };
  for (auto& cs : cases) {
    // A new capture per row keeps the log lines of one key out of the checks of the next.
    logging::Capture cap;
    auto r = post("/api/stream_key", json{{"stream_key", cs.key}}.dump());
    EXPECT_EQ(r.body, json({{"success", true}, {"has_key", cs.has}}).dump());
    EXPECT_EQ(get("/api/stream_key").body, json({{"stream_key_masked", cs.mask}, {"has_key", cs.has}}).dump());
    EXPECT_TRUE(cap.contains(cs.has ? "Stream key set" : "Stream key cleared"));
    // Very short keys are left out because the empty string is found in any line and a few letters
    // could occur in ordinary words.
    if (std::string(cs.key).size() > 4) {
      for (auto& l : cap.lines()) EXPECT_EQ(l.find(cs.key), std::string::npos);
    }
  }
  // Leaving the member out clears the key, just as an empty string does.
  EXPECT_EQ(post("/api/stream_key", "{}").body, R"({"success":true,"has_key":false})");
  // The encoder's publishing name replaces a key set here.
  post("/api/stream_key", R"({"stream_key": "typed_key"})");
  c().on_key_received("published_key");
  EXPECT_EQ(get("/api/stream_key").j()["stream_key_masked"], "***_key");
  // typed_key and published_key both end in _key and so have the same mask; the full key shows
  // which of them is in force.
  EXPECT_EQ(c().stream_key(), "published_key");
  EXPECT_FALSE(fs::exists(doc_path()));  // the key is never written to disk
}

TEST_F(Routes, OverlaySettingsAreSavedWithTheDestinationInOneDocument) {
  // An empty object changes nothing but still saves, which writes the defaults to disk.
  auto r = post("/api/overlay_settings", "{}");
  EXPECT_EQ(r.body, R"({"success":true,"settings":{"position":"top-right","size":"medium"}})");
  // Compared as text, so member order, the indent of two spaces and the missing final newline are
  // part of the expectation.
  EXPECT_EQ(doc_text(),
            "{\n  \"twitch_server\": \"\",\n  \"overlay\": {\n    \"position\": \"top-right\",\n"
            "    \"size\": \"medium\"\n  }\n}");

  r = post("/api/overlay_settings", R"({"position": "bottom-left", "other": 1})");
  // Members are merged one by one: size keeps its value because it was not sent, and the unknown
  // member is dropped.
  EXPECT_EQ(r.j()["settings"], json::parse(R"({"position": "bottom-left", "size": "medium"})"));
  r = post("/api/overlay_settings", R"({"size": 3})");
  // The value is stored as it came, a number included; the route does not check its type.
  EXPECT_EQ(r.j()["settings"]["size"], 3);
  EXPECT_EQ(get("/api/overlay_settings").body, R"({"position":"bottom-left","size":3})");
  EXPECT_EQ(settings::read_document(doc_path())["overlay"], json::parse(R"({"position": "bottom-left", "size": 3})"));
  EXPECT_EQ(post("/api/overlay_settings", "[1]").status, 500);
}

TEST_F(Routes, SettingsDocumentKeepsTheShellsMemberAndSurvivesARestart) {
  // SetUp has already built a controller without a document, so the file is put in place first and
  // make then builds another that reads it.
  fs::create_directories(doc_path().parent_path());
  std::ofstream(doc_path()) << R"({"startup_enabled": true, "overlay": {"position": "top-left"}})";
  make();
  EXPECT_EQ(get("/api/overlay_settings").body, R"({"position":"top-left"})");  // no default merged in
  post("/api/twitch_server", R"({"server": "ingest.example"})");
  auto doc = settings::read_document(doc_path());
  // The two members that were there keep their places and the new one goes to the end, so a save
  // edits the document instead of rewriting it from the controller's own fields. startup_enabled
  // is not the controller's and has to survive.
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"startup_enabled", "overlay", "twitch_server"}));
  EXPECT_EQ(doc["startup_enabled"], true);

  make();  // a new run reads what the last one saved
  EXPECT_EQ(c().destination_setting(), "ingest.example");
  EXPECT_EQ(c().overlay_settings(), json::parse(R"({"position": "top-left"})"));
  // The key starts empty again because it is not part of the saved document.
  EXPECT_EQ(c().stream_key(), "");
}

TEST_F(Routes, UnusableDocumentIsKeptBesideTheNewOne) {
  // The last two rows lie just past a limit. Forty arrays inside two objects nest 42 levels, over
  // 32, and a string of 1048576 characters plus the text around it is more than 1 MiB.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{this is not json"},
      {"not an object", "[1, 2]"},
      {"nested deeper than 32", R"({"overlay": {"size": )" + std::string(40, '[') + std::string(40, ']') + "}}"},
      {"larger than 1 MiB", R"({"pad": ")" + std::string(1024 * 1024, 'x') + R"("})"},
  };
  for (auto& cs : cases) {
    // The folder is emptied for each row, so that the search below finds just the file kept in
    // this round.
    fs::remove_all(doc_path().parent_path());
    fs::create_directories(doc_path().parent_path());
    std::ofstream(doc_path(), std::ios::binary) << cs.text;
    // Has to exist before make, because the load error is logged while the controller is built.
    logging::Capture cap;
    make();
    EXPECT_TRUE(cap.contains("ERROR - Failed to load server config: ")) << cs.what;
    // An unusable document counts as none, so the defaults apply in full.
    EXPECT_EQ(c().overlay_settings(), json::parse(R"({"position": "top-right", "size": "medium"})")) << cs.what;
    // This save has to succeed despite the broken file, without destroying what the user had in
    // it.
    auto r = post("/api/twitch_server", R"({"server": "ingest.example"})");
    EXPECT_EQ(r.body, R"({"success":true,"server":"ingest.example","effective_server":"rtmp://ingest.example/app"})")
        << cs.what;
    EXPECT_EQ(settings::read_document(doc_path())["twitch_server"], "ingest.example") << cs.what;
    // The old text stands beside the new document, byte for byte.
    std::vector<fs::path> kept;
    for (auto& e : fs::directory_iterator(doc_path().parent_path()))
      if (e.path().filename().string().rfind("velmora_config.json.unusable-", 0) == 0) kept.push_back(e.path());
    // Exactly one copy: the text is neither lost nor kept twice by the load and the save.
    ASSERT_EQ(kept.size(), 1u) << cs.what;
    std::ifstream in(kept[0], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), cs.text) << cs.what;
    EXPECT_TRUE(cap.contains("WARNING - The settings document could not be used")) << cs.what;
  }
}

TEST_F(Routes, FailedSaveKeepsTheChangeAndSaysItWasNotSaved) {
  // A document that cannot be read (here a folder in its place) cannot be kept aside either, so
  // it is left alone and the save fails.
  fs::create_directories(doc_path() / "inside");
  logging::Capture cap;
  auto server = post("/api/twitch_server", R"({"server": "second.example"})");
  auto overlay = post("/api/overlay_settings", R"({"size": "large"})");
  // The command itself worked, so the answer is 200 with success true; saved and error are added
  // to tell that the change will not outlast the run.
  EXPECT_EQ(server.status, 200);
  auto sj = server.j();
  std::vector<std::string> keys;
  for (auto& [k, v] : sj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "server", "effective_server", "saved", "error"}));
  EXPECT_EQ(sj["success"], true);
  EXPECT_EQ(sj["saved"], false);
  EXPECT_FALSE(sj["error"].get<std::string>().empty());
  EXPECT_EQ(overlay.j()["saved"], false);
  EXPECT_EQ(overlay.j()["settings"]["size"], "large");
  EXPECT_EQ(c().destination_setting(), "second.example");  // in force for the running stream
  EXPECT_EQ(c().overlay_settings()["size"], "large");
  // The obstacle is still there with its content, so the failed save did not clear it away.
  EXPECT_TRUE(fs::is_directory(doc_path() / "inside"));
  // One line for each of the two posts.
  EXPECT_EQ(cap.count("ERROR - Failed to save server config: "), 2u);
}

TEST_F(Routes, NothingBesideTheExecutableIsServedWithoutAWebFolder) {
  // The test executable has no web/ folder beside it: no page and no neighbouring file is served,
  // even with pages lying loose in the working directory.
  const auto exe_dir = velmora::executable_dir();
  // A precondition of the test: with a web folder beside the executable the pages would be found
  // and the 404s below would not hold.
  ASSERT_FALSE(fs::exists(exe_dir / "web" / "index.html"));
  auto loose = dir_.path() / "loose";
  fs::create_directories(loose);
  std::ofstream(loose / "index.html") << "<title>control</title>";
  // The working directory belongs to the whole process. It is put back before the first check, so
  // a failure cannot leave later tests in the temporary folder.
  auto old_cwd = fs::current_path();
  fs::current_path(loose);
  auto index = get("/");
  auto dock = get("/dock");
  auto widget = get("/stream");
  auto file = get("/index.html");
  fs::current_path(old_cwd);
  for (auto* r : {&index, &dock, &widget, &file}) EXPECT_EQ(r->status, 404);
  // Asks for files that may really lie near the executable, by folder and by name, which must not
  // be reachable either.
  EXPECT_EQ(get("/" + exe_dir.filename().string() + "/CMakeFiles").status, 404);
  EXPECT_EQ(get("/server_controller_test").status, 404);
  // The page's route exists even without its file, so a wrong method gives 405 and not 404.
  EXPECT_EQ(call(V::post, "/").status, 405);
}

// The run the console and the desktop shell make: the routes and the ingest on the runner's loop,
// until a signal ends it.
TEST_F(Routes, TheControllersRunServesTheRoutesUntilASignal) {
  ControllerConfig cfg;
  // This run does not go through make, so the free ports are chosen here to keep it off the
  // default ones.
  cfg.web_port = free_port();
  cfg.ingest_port = free_port();
  ServerRunner runner;
  bool built = false;
  // run_controller blocks until the run ends, so it gets a thread of its own while this one acts
  // as the client.
  auto run = std::async(std::launch::async, [&] { return run_controller(runner, cfg, true, [&] { built = true; }); });
  ASSERT_TRUE(wait_for_port(cfg.web_port, 10s));
  ASSERT_TRUE(wait_for_port(cfg.ingest_port, 10s));
  auto s = json::parse(http_get(cfg.web_port, "/api/status").body);
  EXPECT_EQ(s["is_running"], true);
  EXPECT_EQ(s["is_connected"], false);
  EXPECT_EQ(s["overlay_mode"], "disconnected");
  ::kill(::getpid(), SIGTERM);  // the run's own signal handling ends it
  // The signal went to the whole test process, so it is sent after both ports answer and a request
  // has been served, when the run is up to handle it.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  // A plain bool is enough: get returns after the other thread has finished, so its write is
  // visible here.
  EXPECT_TRUE(built);
}

TEST_F(Routes, RunServerServesOverTcpAndFailsWhenThePortIsTaken) {
  bool done = false;
  boost::asio::cancellation_signal cancel;
  std::exception_ptr failure;
  logging::Capture cap;
  // The cancellation slot is tied to the completion handler, which lets the signal below stop the
  // server coroutine from outside.
  boost::asio::co_spawn(io_, run_server(c()), boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                          done = true;
                          failure = e;
                        }));
  ASSERT_TRUE(run_until([&] { return c().is_running(); }));
  const auto lines = cap.lines();
  ASSERT_GE(lines.size(), 2u);
  // The listening line comes before the start line, so the port is bound by the time the
  // controller is started.
  EXPECT_NE(lines[0].find("HTTP server started on http://127.0.0.1:" + std::to_string(c().web_port())), std::string::npos);
  EXPECT_NE(lines[1].find("Starting Velmora server on http://127.0.0.1:"), std::string::npos);

  std::optional<HttpResult> status;
  std::atomic<bool> answered{false};
  // http_get blocks and the server runs on this thread's loop, so the request needs a second
  // thread; made from here it would wait for itself.
  std::thread client([&] {
    status = http_get(c().web_port(), "/api/status");
    answered = true;
  });
  ASSERT_TRUE(run_until([&] { return answered.load(); }));
  // After the join, status can be read without a lock.
  client.join();
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(json::parse(status->body)["is_running"], true);

  // A second server on the same port fails before starting its controller.
  boost::asio::io_context io2;
  ControllerConfig cfg;
  // The first server still holds this port, even while its loop is not being turned.
  cfg.web_port = c().web_port();
  cfg.ingest_port = 0;
  StreamController other(io2.get_executor(), cfg);
  std::exception_ptr other_failure;
  boost::asio::co_spawn(io2, run_server(other), [&](std::exception_ptr e) { other_failure = e; });
  // run returns when no work is left, so getting past this line also shows that the failed server
  // left nothing pending.
  io2.run();
  EXPECT_TRUE(other_failure);
  EXPECT_FALSE(other.is_running());

  cancel.emit(boost::asio::cancellation_type::terminal);
  // emit only requests the end; the coroutine stops its controller and finishes on the following
  // turns of the loop.
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_FALSE(failure);  // cancellation is the normal end
  EXPECT_FALSE(c().is_running());
  EXPECT_TRUE(cap.contains("Velmora server stopped"));
}

}  // namespace
}  // namespace velmora::test
