// DesktopApp's logic against fake facilities: start-up order, close-to-hide (or to minimise when no
// tray host shows the icon), the quit in all its ways, the server-only mode, and the
// start-with-session setting.
#include "desktop_app/desktop_app.h"
#include "desktop_app/js_api.h"
#include "fakes.h"
#include "file_text.h"
#include "server/settings_document.h"
#include "common/cloexec_socket.h"
#include "common/logging.h"
#include "support/test_support.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace velmora::desktop;
using namespace velmora::desktop::test;
using velmora::logging::Capture;
using Events = std::vector<std::string>;

namespace {

// Builds a DesktopApp from fakes that write what happens to them into one shared journal. A test
// sets hooks such as window->in_loop or server->during_wait, calls run(), and then compares the
// journal, filtered by only(), with the expected order of events.
class DesktopAppTest : public ::testing::Test {
 protected:
  // The fakes are built from journal, and members are initialised in the order they are declared,
  // so journal has to stay declared above the four fakes.
  DesktopAppTest()
      : window(std::make_shared<FakeWindowFacility>(journal)),
        tray(std::make_shared<FakeTrayFacility>(journal)),
        server(std::make_shared<FakeServer>(journal)),
        entry(std::make_shared<FakeAutostart>(journal)) {}

  fs::path settings_file() const { return dir.path() / "Velmora" / "velmora_config.json"; }

  // Each call gives a fresh set of dependencies around the same fakes. The lambda and the out
  // pointer refer to this fixture, so an app built from them must not outlive the test. Tests
  // change single fields before they hand the struct to DesktopApp.
  DesktopDeps deps() {
    DesktopDeps d;
    d.window_facility = window;
    d.tray_facility = tray;
    d.server = server;
    d.autostart = entry;
    // Creates the folder as well as naming the file, so a save in an empty temporary directory
    // finds its parent folder in place.
    d.settings_path = [this] {
      fs::create_directories(settings_file().parent_path());
      return settings_file();
    };
    d.icon_path = [] { return std::string("/icons/favicon.ico"); };
    d.url = "http://127.0.0.1:3000";
    d.out = &out;
    d.banner = "BANNER\n";
    return d;
  }

  void write_settings(const std::string& text) {
    fs::create_directories(settings_file().parent_path());
    // Binary mode keeps the bytes exactly as given, and the temporary stream is closed at the end
    // of this statement, so the text is on disk before the app reads it.
    std::ofstream(settings_file(), std::ios::binary) << text;
  }
  std::string read_settings() const { return file_text(settings_file()); }

  velmora::test::TempDir dir;
  Journal journal;
  std::shared_ptr<FakeWindowFacility> window;
  std::shared_ptr<FakeTrayFacility> tray;
  std::shared_ptr<FakeServer> server;
  std::shared_ptr<FakeAutostart> entry;
  std::ostringstream out;
};

// The filter for a whole run. server.run and server.end are left out because they belong to the
// server's own thread, and their place among these events is not fixed; the test looks for them
// separately.
const Events kShellEvents = {"server.wait_ready", "tray.create", "window.create", "loop.run", "question",
                             "tray.stop",         "window.destroy", "server.stop", "loop.end"};

TEST_F(DesktopAppTest, StartsInOrderAndQuitsInOrderAfterTheQuestion) {
  DesktopApp app(deps());
  // exit_app() is the quit that asks the user first and returns whether the quit goes ahead.
  // end_session(), used by many tests below, quits without asking.
  window->in_loop = [&] { EXPECT_TRUE(app.exit_app()); };
  app.run();

  EXPECT_EQ(journal.only(kShellEvents), (Events{"server.wait_ready", "tray.create", "window.create", "loop.run",
                                                "question", "tray.stop", "window.destroy", "server.stop", "loop.end"}));
  // run() returns only after the server thread has ended.
  EXPECT_TRUE(journal.has("server.run"));
  EXPECT_TRUE(journal.has("server.end"));
  // The same 10 seconds that the readiness warning and the error text name; a change here has to
  // be made in those texts too.
  EXPECT_DOUBLE_EQ(server->timeout_seen, 10.0);
  EXPECT_EQ(tray->icon_path, "/icons/favicon.ico");

  const WindowSpec& s = window->spec;
  EXPECT_EQ(s.title, "Velmora");
  EXPECT_EQ(s.url, "http://127.0.0.1:3000");
  EXPECT_EQ(std::tie(s.width, s.height, s.min_width, s.min_height), std::make_tuple(1200, 800, 800, 600));
  EXPECT_TRUE(s.resizable);
  EXPECT_FALSE(s.hidden);
  // Developer tools follow the silent flag, which deps() leaves unset; the next test sets it and
  // expects debug to be false.
  EXPECT_TRUE(s.debug);
  EXPECT_TRUE(app.is_quitting());
}

TEST_F(DesktopAppTest, MinimizedStartsHiddenAndSilentRunHasNoDeveloperTools) {
  auto d = deps();
  d.silent = true;
  DesktopApp app(std::move(d), true);
  window->in_loop = [&] { app.end_session(); };
  app.run();
  // Hidden is right here only because the fake tray reports a host by default. Without one the
  // window would start minimised instead, as the table of start modes below shows.
  EXPECT_TRUE(window->spec.hidden);
  EXPECT_FALSE(window->spec.debug);
}

TEST_F(DesktopAppTest, ClosingHidesTheWindowAndAsksNothingUntilAQuit) {
  DesktopApp app(deps());
  window->in_loop = [&] {
    // The result of on_close() says whether the window may really close. False keeps it alive,
    // here after hiding it; true lets the close go ahead.
    EXPECT_FALSE(window->on_close());
    EXPECT_FALSE(app.is_quitting());
    app.on_show_window();
    app.end_session();
    EXPECT_TRUE(window->on_close());  // quitting: the close goes ahead
  };
  app.run();
  // The question is in the filter to prove its absence: neither the close nor end_session() may
  // ask. The second on_close() adds no window.hide, since by then the app is quitting.
  EXPECT_EQ(journal.only({"window.hide", "window.show", "window.restore", "question"}),
            (Events{"window.hide", "window.show", "window.restore"}));
}

TEST_F(DesktopAppTest, ClosingMinimizesWhileNoTrayHostShowsTheIcon) {
  // Each close looks again: a tray host may come or go while the program runs.
  DesktopApp app(deps());
  window->in_loop = [&] {
    // The changing host proves that the app does not remember its first answer: no host minimises,
    // a host hides, and no host minimises again.
    for (const bool host : {false, true, false}) {
      tray->host = host;
      EXPECT_FALSE(window->on_close());
    }
    app.end_session();
  };
  app.run();
  EXPECT_EQ(journal.only({"window.hide", "window.minimize", "question"}),
            (Events{"window.minimize", "window.hide", "window.minimize"}));
}

TEST_F(DesktopAppTest, MinimizedStartHidesOnlyWhereATrayHostShowsTheIcon) {
  struct Case {
    const char* name;
    // Inputs: the start option, whether a tray facility exists, and whether a tray host shows its
    // icon. The next line holds the expected results, where iconic is compared with the window's
    // minimized flag.
    bool minimized, tray, host;
    bool hidden, iconic;
  };
  const Case cases[] = {
      {"--minimized, tray host", true, true, true, true, false},
      {"--minimized, no tray host", true, true, false, false, true},
      {"--minimized, no tray icon at all", true, false, false, false, true},
      {"normal start, tray host", false, true, true, false, false},
      {"normal start, no tray host", false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own journal, window, tray and server, so events and specs of an earlier
    // case cannot satisfy a later one. Only the autostart fake and the settings folder are shared.
    Journal j;
    auto w = std::make_shared<FakeWindowFacility>(j);
    auto t = std::make_shared<FakeTrayFacility>(j);
    t->host = c.host;
    auto d = deps();
    d.window_facility = w;
    d.tray_facility = c.tray ? t : nullptr;
    d.server = std::make_shared<FakeServer>(j);
    DesktopApp app(std::move(d), c.minimized);
    w->in_loop = [&] { app.end_session(); };
    app.run();
    EXPECT_EQ(w->spec.hidden, c.hidden);
    EXPECT_EQ(w->spec.minimized, c.iconic);
  }
}

TEST_F(DesktopAppTest, CancelOnTheQuestionCancelsTheWholeQuit) {
  DesktopApp app(deps());
  window->in_loop = [&] {
    window->answer_ok = false;
    // Cancel has to be settled before anything is taken down. If the tray or the server were
    // stopped first, the app would go on running without them, so the checks below look for all
    // three steps.
    EXPECT_FALSE(app.exit_app());
    EXPECT_FALSE(app.is_quitting());
    EXPECT_FALSE(journal.has("tray.stop"));
    EXPECT_FALSE(journal.has("window.destroy"));
    EXPECT_FALSE(journal.has("server.stop"));
    EXPECT_FALSE(window->on_close());  // still only hides
    window->answer_ok = true;
    EXPECT_TRUE(app.exit_app());  // a later quit asks again
  };
  app.run();
  // Two questions for one teardown: the first belongs to the cancelled quit, the second to the
  // accepted one.
  EXPECT_EQ(journal.only({"question", "tray.stop", "window.destroy", "server.stop"}),
            (Events{"question", "question", "tray.stop", "window.destroy", "server.stop"}));
}

TEST_F(DesktopAppTest, QuitFromTheTrayAndFromTheBridgeOnOtherThreads) {
  for (const bool from_tray : {true, false}) {
    SCOPED_TRACE(from_tray ? "tray" : "bridge");
    Journal j;
    auto w = std::make_shared<FakeWindowFacility>(j);
    auto t = std::make_shared<FakeTrayFacility>(j);
    auto d = deps();
    d.window_facility = w;
    d.tray_facility = t;
    d.server = std::make_shared<FakeServer>(j);
    DesktopApp app(std::move(d));
    // Declared outside the hook because in_loop returns as soon as the thread is started. The quit
    // then runs beside the loop, and the thread is joined only after run() has returned.
    std::thread caller;
    w->in_loop = [&] {
      caller = std::thread([&] {
        if (from_tray) {
          t->on_quit();
        } else {
          // The bridge answers a call without a result with JSON null, which compares equal to
          // nullptr.
          EXPECT_EQ(w->bridge("request_quit", nlohmann::json::array()), nullptr);
        }
      });
    };
    app.run();
    caller.join();
    // Only the number is checked here, since loop.end and server.end come from other threads than
    // the quit and may fall between its steps. Six events mean that each of the six happened once
    // or one was repeated; the next check fixes the order of the four quit steps.
    EXPECT_EQ(j.only({"question", "tray.stop", "window.destroy", "server.stop", "loop.end", "server.end"}).size(), 6u);
    EXPECT_EQ(j.only({"question", "tray.stop", "window.destroy", "server.stop"}),
              (Events{"question", "tray.stop", "window.destroy", "server.stop"}));
  }
}

TEST_F(DesktopAppTest, QuitBeforeTheWindowExistsMakesNoWindow) {
  // during_wait runs while the app waits for the server, which is before tray and window are made.
  // The quit must be noticed after that wait, or a window would open for an app that is already
  // ending.
  DesktopApp app(deps());
  // A quit chosen while the server is still starting (the tray menu, a signal).
  server->during_wait = [&] { app.end_session(); };
  app.run();
  EXPECT_FALSE(journal.has("window.create"));
  EXPECT_FALSE(journal.has("loop.run"));
  EXPECT_TRUE(journal.has("server.stop"));
  EXPECT_TRUE(journal.has("server.end"));
}

TEST_F(DesktopAppTest, QuitWhileTheServerThreadHasNotStartedStillEndsIt) {
  // The server's run() begins after the stop request: it must still end, and run() must return.
  DesktopApp app(deps());
  // The request comes before run() is even called, so the app has to remember it and act on it
  // once the server thread exists.
  app.end_session();
  app.run();
  EXPECT_TRUE(journal.has("server.stop"));
  EXPECT_FALSE(journal.has("window.create"));
}

TEST_F(DesktopAppTest, SessionEndQuitsInOrderWithoutTheQuestion) {
  DesktopApp app(deps());
  // Here the quit comes in through the window facility and not through a call on app, yet it must
  // take the same path as end_session(): the teardown in the usual order and no question.
  window->in_loop = [&] { window->terminate(); };
  app.run();
  EXPECT_EQ(journal.only({"question", "tray.stop", "window.destroy", "server.stop"}),
            (Events{"tray.stop", "window.destroy", "server.stop"}));
}

TEST_F(DesktopAppTest, SessionEndWhileTheQuestionIsOpenClosesItAndQuits) {
  DesktopApp app(deps());
  // Keeps the question open without an answer, so exit_app() blocks in its own thread until
  // something closes the question.
  window->hold_question = true;
  std::thread asker;
  window->in_loop = [&] {
    // exit_app() returns false although the app does quit: the question was closed and not
    // accepted, and the quit belongs to terminate().
    asker = std::thread([&] { EXPECT_FALSE(app.exit_app()); });
    // Without this wait terminate() could run before the question is open, and the test would pass
    // without covering the case it is about.
    window->wait_question_open();
    window->terminate();
  };
  app.run();
  asker.join();
  EXPECT_TRUE(app.is_quitting());
  EXPECT_EQ(journal.only({"tray.stop", "window.destroy", "server.stop"}),
            (Events{"tray.stop", "window.destroy", "server.stop"}));
}

TEST_F(DesktopAppTest, AServerThatCannotStartIsExplainedAndNothingElseOpens) {
  // Builds the failure by hand with a chosen listener and port, so the expected texts can name
  // 3000 and 1935 without those ports being touched on the machine.
  const auto taken = [](const char* listener, std::uint16_t port) {
    return std::make_exception_ptr(velmora::net::ListenError(
        boost::system::system_error(boost::asio::error::address_in_use, "bind"), listener, "127.0.0.1", port));
  };
  struct Case {
    const char* name;
    std::exception_ptr failure;  // of the server's run; none: it never takes its ports in time
    const char* details;
    const char* logged;
  };
  // The details put a sentence for the user first and the plain error text after a blank line. A
  // ListenError names its listener, address and port, another exception gets a general sentence,
  // and a missing failure stands for the wait running out, which is logged as a warning and not as
  // an error.
  const Case cases[] = {
      {"web port taken", taken("web", 3000),
       "The web port 3000 on 127.0.0.1 could not be opened: Address already in use. Another program is using it; "
       "close that program, then start Velmora again.\n\nServer error: bind: Address already in use",
       "ERROR - Server error: bind: Address already in use"},
      {"ingest port taken", taken("RTMP ingest", 1935),
       "The RTMP ingest port 1935 on 127.0.0.1 could not be opened: Address already in use. Another program is using "
       "it; close that program, then start Velmora again.\n\nServer error: bind: Address already in use",
       "ERROR - Server error: bind: Address already in use"},
      {"another failure", std::make_exception_ptr(std::runtime_error("no settings folder")),
       "Velmora's server stopped before it could serve the control page.\n\nServer error: no settings folder",
       "ERROR - Server error: no settings folder"},
      {"no ports within the wait", nullptr,
       "Velmora's server did not start within 10 seconds.\n\nServer did not become ready within 10 seconds",
       "WARNING - Server did not become ready within 10 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    auto w = std::make_shared<FakeWindowFacility>(j);
    auto srv = std::make_shared<FakeServer>(j);
    srv->fail_with = c.failure;
    // Both flags are needed. With ready false alone the server still holds its ports and the start
    // goes on with a warning, as a later test shows; with serves false too there is no page to
    // open, and the start ends with an error.
    if (!c.failure) {
      srv->ready = false;
      srv->serves = false;
    }
    auto d = deps();
    d.window_facility = w;
    d.server = srv;
    Capture capture;
    DesktopApp app(std::move(d));
    EXPECT_EQ(app.run(), 1);
    // The error box is the only one of these events, so the failure is found before the tray icon
    // and the window are made.
    EXPECT_EQ(j.only({"error", "tray.create", "window.create", "loop.run"}), (Events{"error"}));
    EXPECT_EQ(w->error_headline, "Velmora could not start");
    EXPECT_EQ(w->error_details, c.details);
    EXPECT_TRUE(capture.contains(c.logged));
    // The server's thread has ended (or been stopped) before run() returns.
    EXPECT_FALSE(c.failure == nullptr && !j.has("server.stop"));
  }
}

TEST_F(DesktopAppTest, AQuitDuringAFailingStartShowsNoError) {
  server->fail("address already in use");
  DesktopApp app(deps());
  server->during_wait = [&] { app.end_session(); };
  // The user's quit wins over the failure: run() returns 0 and not 1, and no error box opens for a
  // program that was told to close.
  EXPECT_EQ(app.run(), 0);
  EXPECT_FALSE(journal.has("error"));
  EXPECT_FALSE(journal.has("window.create"));
}

// A server whose run fails with the network library's own refusal of a port already taken.
class TakenPortServer : public FakeServer {
 public:
  // Port 0 lets the system pick a free port, which the first acceptor holds while the second tries
  // to bind it. The exception is stored for the fake's run to fail with; it stays valid after the
  // sockets and the io_context are gone.
  explicit TakenPortServer(Journal& j) : FakeServer(j) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::acceptor second(io);
    second.open(boost::asio::ip::tcp::v4());
    try {
      second.bind(taken.local_endpoint());
    } catch (...) {
      fail_with = std::current_exception();
    }
  }
};

TEST_F(DesktopAppTest, ServerErrorShowsTheFailureWithoutTheLibrarysSourceLocation) {
  Capture capture;
  auto d = deps();
  // An error thrown by the library can carry the source location of the failing call, which one
  // built by hand from a code does not. That is why this test uses a real refusal and not the
  // table above.
  auto srv = std::make_shared<TakenPortServer>(journal);
  d.server = srv;
  DesktopApp app(std::move(d));
  EXPECT_EQ(app.run(), 1);
  EXPECT_TRUE(capture.contains("ERROR - Server error: bind: Address already in use"));
  EXPECT_NE(window->error_details.find("Server error: bind: Address already in use"), std::string::npos);
  for (const auto& line : capture.lines()) {
    // Only the lines that report the server's failure are checked; other log lines may hold such
    // text for their own reasons.
    if (line.find("Server error") == std::string::npos) continue;
    EXPECT_EQ(line.find(" at /"), std::string::npos) << line;
    EXPECT_EQ(line.find("[system:"), std::string::npos) << line;
  }
  EXPECT_EQ(window->error_details.find(" at /"), std::string::npos) << window->error_details;
}

TEST_F(DesktopAppTest, ReadinessTimeoutIsWarnedAndStartUpGoesOnWhileTheServerHoldsItsPorts) {
  Capture capture;
  // serves keeps its default, so the server holds its ports but has not answered yet. That is only
  // slow, so the app warns, opens the window and returns 0.
  server->ready = false;
  DesktopApp app(deps());
  window->in_loop = [&] { app.end_session(); };
  EXPECT_EQ(app.run(), 0);
  EXPECT_TRUE(capture.contains("WARNING - Server did not become ready within 10 seconds"));
  EXPECT_TRUE(journal.has("window.create"));
  EXPECT_FALSE(journal.has("error"));
}

TEST_F(DesktopAppTest, TheBridgeAnswersOnlyWhileThisRunsServerServes) {
  DesktopApp app(deps());
  window->in_loop = [&] {
    EXPECT_EQ(window->bridge("get_startup_enabled", nlohmann::json::array()), false);
    // The server has let go of its ports: a page at the same address is no longer this run's.
    server->serves = false;
    // With the ports released, another program could be serving the page at that address, so the
    // bridge must refuse even the call that only reads.
    EXPECT_THROW(window->bridge("get_startup_enabled", nlohmann::json::array()), std::runtime_error);
    EXPECT_THROW(window->bridge("set_startup_enabled", nlohmann::json::array({true})), std::runtime_error);
    app.end_session();
  };
  app.run();
  // Shows that the refused set call was stopped before it reached the autostart entry.
  EXPECT_FALSE(journal.has("entry.create"));
}

TEST_F(DesktopAppTest, AHiddenWindowIsShownWhenNothingShowsTheTrayIconAnyMore) {
  struct Case {
    const char* name;
    bool start_minimized;
    // Brings the window into the state to test, inside the running loop. shown then says whether
    // losing the tray host must bring the window back.
    std::function<void(DesktopApp&, FakeWindowFacility&, FakeTrayFacility&)> before;
    bool shown;
  };
  const Case cases[] = {
      {"started hidden", true, [](DesktopApp&, FakeWindowFacility&, FakeTrayFacility&) {}, true},
      {"closed to hidden", false, [](DesktopApp&, FakeWindowFacility& w, FakeTrayFacility&) { w.on_close(); }, true},
      {"on screen", false, [](DesktopApp&, FakeWindowFacility&, FakeTrayFacility&) {}, false},
      {"brought back by Show", true, [](DesktopApp& a, FakeWindowFacility&, FakeTrayFacility&) { a.on_show_window(); },
       false},
      {"closed to minimised (no host at the close)", false,
       [](DesktopApp&, FakeWindowFacility& w, FakeTrayFacility& t) {
         // With the host already gone, this close minimises instead of hiding. A minimised window
         // can still be reached without the tray, so it is left as it is.
         t.host = false;
         w.on_close();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    auto w = std::make_shared<FakeWindowFacility>(j);
    auto t = std::make_shared<FakeTrayFacility>(j);
    auto d = deps();
    d.window_facility = w;
    d.tray_facility = t;
    d.server = std::make_shared<FakeServer>(j);
    DesktopApp app(std::move(d), c.start_minimized);
    w->in_loop = [&] {
      c.before(app, *w, *t);
      // Counted after the preparation, because that may show the window itself. In the "brought
      // back by Show" case the count is already 1 and must stay 1, which gives the expected
      // difference of 0.
      const auto shows_before = j.only({"window.show"}).size();
      t->host = false;
      t->on_host_gone();
      EXPECT_EQ(j.only({"window.show"}).size() - shows_before, c.shown ? 1u : 0u);
      // Told again, with the window now where it stays: nothing more happens.
      t->on_host_gone();
      EXPECT_EQ(j.only({"window.show"}).size() - shows_before, c.shown ? 1u : 0u);
      app.end_session();
    };
    app.run();
    if (c.shown) {
      // Showing alone is not enough, as the window could still be minimised; the restore has to
      // come after the show.
      EXPECT_EQ(j.only({"window.show", "window.restore"}).back(), "window.restore");
    }
  }
}

TEST_F(DesktopAppTest, ALostDisplayStopsInOrderAndThenEndsTheProcess) {
  auto d = deps();
  // Stands in for the step that would end the whole process, so the test survives it and can see
  // when it comes.
  d.end_process = [&] { journal.add("process.end"); };
  DesktopApp app(std::move(d));
  window->in_loop = [&] { window->display_lost(); };
  EXPECT_EQ(app.run(), 0);
  // process.end must be last: the server's thread has to finish first, as ending the process would
  // cut it off. No question is asked on this path.
  EXPECT_EQ(journal.only({"question", "tray.stop", "window.destroy", "server.stop", "server.end", "process.end"}),
            (Events{"tray.stop", "window.destroy", "server.stop", "server.end", "process.end"}));
}

TEST_F(DesktopAppTest, WithoutATrayTheWindowStillRuns) {
  Capture capture;
  auto d = deps();
  d.tray_facility = nullptr;
  DesktopApp app(std::move(d));
  window->in_loop = [&] {
    // Nothing could bring a hidden window back.
    EXPECT_FALSE(window->on_close());
    app.end_session();
  };
  app.run();
  EXPECT_TRUE(capture.contains("not available - tray icon disabled"));
  EXPECT_FALSE(app.has_tray());
  EXPECT_EQ(journal.only({"window.hide", "window.minimize"}), (Events{"window.minimize"}));
}

TEST_F(DesktopAppTest, ShowBeforeTheWindowExistsDoesNothing) {
  DesktopApp app(deps());
  server->during_wait = [&] {};
  // run() has not been called, so there is no window yet. A tray menu could send Show this early,
  // and it has to be ignored without an error.
  app.on_show_window();
  EXPECT_FALSE(journal.has("window.show"));
}

TEST_F(DesktopAppTest, WithoutAWindowFacilityTheServerRunsInTheForeground) {
  auto d = deps();
  d.window_facility = nullptr;
  DesktopApp app(std::move(d));
  app.run();
  // Without a window there is nothing to keep the main thread busy, so the server runs there
  // through its foreground call. No tray icon is made and no second thread starts the usual run.
  EXPECT_EQ(journal.only({"server.foreground", "tray.create", "server.run"}), (Events{"server.foreground"}));
  EXPECT_NE(out.str().find("not available"), std::string::npos);
  EXPECT_NE(out.str().find("BANNER\n"), std::string::npos);
}

// ------------------------------------------------------------------------- start with the session

TEST_F(DesktopAppTest, StaleEntryIsRemovedWhenTheSettingIsNotTrue) {
  // Each document counts as not enabled: false and the empty values, a missing key, text that is
  // not JSON, and JSON that is not an object. None of them may stop the app from being
  // constructed.
  const std::vector<std::string> documents = {
      "",  // no file
      R"({"startup_enabled": false})", R"({"startup_enabled": null})", R"({"startup_enabled": 0})",
      R"({"startup_enabled": ""})",   R"({"startup_enabled": []})",   R"({"startup_enabled": {}})",
      R"({"twitch_server": "x"})",    "{ not json",                   "[1, 2]",
  };
  for (const auto& doc : documents) {
    SCOPED_TRACE(doc);
    fs::remove(settings_file());
    if (!doc.empty()) write_settings(doc);
    entry->present = true;
    Capture capture;
    // The clean-up is part of the constructor; run() is not needed for it.
    DesktopApp app(deps());
    EXPECT_FALSE(entry->present);
    const auto lines = capture.lines();
    // lines.size() means not found. If the first line is missing, clean is not below removed; if
    // the second is missing, removed is not below lines.size(). The two checks together therefore
    // prove both presence and order.
    std::size_t clean = lines.size(), removed = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("INFO - Cleaning up stale startup shortcut") != std::string::npos) clean = i;
      if (lines[i].find("INFO - Startup shortcut removed") != std::string::npos) removed = i;
    }
    EXPECT_LT(clean, removed);
    EXPECT_LT(removed, lines.size());
  }
}

TEST_F(DesktopAppTest, EnabledSettingWithAMissingEntryIsLeftAlone) {
  // The setting is read by truthiness, so 1 and a non-empty string enable it just as true does.
  for (const char* doc : {R"({"startup_enabled": true})", R"({"startup_enabled": 1})", R"({"startup_enabled": "yes"})"}) {
    write_settings(doc);
    entry->present = false;
    DesktopApp app(deps());
    EXPECT_TRUE(app.startup_enabled());
    EXPECT_FALSE(journal.has("entry.create"));
    JsApi api(app);
    // The bridge does not simply repeat the setting: with no entry present it answers false, even
    // though the stored value is enabled.
    EXPECT_FALSE(api.get_startup_enabled());
  }
}

TEST_F(DesktopAppTest, EnablingKeepsTheControllersKeysInOrderAndCreatesTheEntry) {
  write_settings(R"({"twitch_server": "ingest.example", "overlay": {"position": "top-left", "size": "small"}})");
  DesktopApp app(deps());
  JsApi api(app);
  EXPECT_EQ(api.call("set_startup_enabled", nlohmann::json::array({true})), nullptr);
  // The existing keys keep their order, also inside overlay, and the new key goes last. The text
  // has an indent of two spaces and no newline at the end, so the comparison is exact to the byte.
  EXPECT_EQ(read_settings(),
            "{\n  \"twitch_server\": \"ingest.example\",\n  \"overlay\": {\n    \"position\": \"top-left\",\n"
            "    \"size\": \"small\"\n  },\n  \"startup_enabled\": true\n}");
  EXPECT_TRUE(entry->present);
  EXPECT_EQ(api.call("get_startup_enabled", nlohmann::json::array()), true);

  EXPECT_EQ(api.call("set_startup_enabled", nlohmann::json::array({false})), nullptr);
  EXPECT_NE(read_settings().find("\"startup_enabled\": false\n}"), std::string::npos);
  EXPECT_FALSE(entry->present);
  EXPECT_EQ(api.call("get_startup_enabled", nlohmann::json::array()), false);

  // Disabling with no entry logs nothing about the entry.
  Capture capture;
  // The entry was already removed by the call above, so this one finds nothing to delete and must
  // not report a removal.
  app.set_startup_enabled(false);
  EXPECT_FALSE(capture.contains("shortcut"));
}

TEST_F(DesktopAppTest, ABrokenDocumentIsKeptAsideBeforeItIsReplacedAndTheEntryFollows) {
  write_settings("{ broken");
  DesktopApp app(deps());
  app.set_startup_enabled(true);
  EXPECT_EQ(read_settings(), "{\n  \"startup_enabled\": true\n}");
  std::vector<fs::path> kept;
  // The name of the kept copy has a changing end, so the folder is searched for files that begin
  // with the fixed part.
  for (const auto& e : fs::directory_iterator(settings_file().parent_path()))
    if (e.path().filename().string().rfind("velmora_config.json.unusable-", 0) == 0) kept.push_back(e.path());
  // Exactly one copy: the text that could not be read is moved aside once, and saving the new
  // document makes no further copies.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(file_text(kept[0]), "{ broken");
  EXPECT_TRUE(entry->present);
}

TEST_F(DesktopAppTest, FailuresOfTheEntryAreLoggedWithTheirTexts) {
  DesktopApp app(deps());
  JsApi api(app);
  {
    Capture capture;
    entry->fail_create = true;
    app.set_startup_enabled(true);
    EXPECT_TRUE(capture.contains("ERROR - Failed to create startup shortcut: disk full"));
    // The setting is saved even though the entry could not be made, so setting and entry differ
    // here: the first says enabled, the bridge says no.
    EXPECT_TRUE(app.startup_enabled());  // the stored value is not turned back
    EXPECT_FALSE(api.get_startup_enabled());
  }
  {
    Capture capture;
    // The failed creation above left no entry, so one is put in place; without it there would be
    // nothing to remove and the failure would not be reached.
    entry->present = true;
    entry->fail_remove = true;
    app.set_startup_enabled(false);
    EXPECT_TRUE(capture.contains("WARNING - Could not remove startup shortcut: read-only file system"));
    EXPECT_TRUE(capture.contains("WARNING - Please manually delete: /fake/autostart/Velmora.desktop"));
  }
  {
    Capture capture;
    entry->fail_exists = true;
    // A check that fails is logged and answered with false, so the page gets a usable answer and
    // not an exception.
    EXPECT_FALSE(api.get_startup_enabled());
    EXPECT_TRUE(capture.contains("ERROR - Startup check failed: permission denied"));
    // The same failure through the app's own check has a different log text, which tells a reader
    // of the log which of the two calls failed.
    EXPECT_FALSE(app.check_startup_entry_exists());
    EXPECT_TRUE(capture.contains("ERROR - Failed to check startup shortcut: permission denied"));
  }
  {
    Capture capture;
    entry->fail_path = true;
    app.configure_startup(true);
    EXPECT_TRUE(capture.contains("ERROR - Startup folder configuration error: no home folder"));
  }
}

TEST_F(DesktopAppTest, BridgeRefusesUnknownMethodsAndBadArguments) {
  DesktopApp app(deps());
  JsApi api(app);
  // configure_startup is a method of DesktopApp, but the bridge does not offer it, so a page
  // cannot call it by name.
  EXPECT_THROW(api.call("configure_startup", nlohmann::json::array({true})), std::invalid_argument);
  // The bridge wants a real boolean. The string "yes" is refused here, although the same value in
  // the settings file counts as enabled.
  EXPECT_THROW(api.call("set_startup_enabled", nlohmann::json::array({"yes"})), std::invalid_argument);
  EXPECT_THROW(api.call("set_startup_enabled", nlohmann::json::array()), std::invalid_argument);
  EXPECT_FALSE(journal.has("entry.create"));
}

TEST_F(DesktopAppTest, ShellAndControllerSavingAtOnceLoseNoKeys) {
  write_settings(R"({"twitch_server": "a"})");
  DesktopApp app(deps());
  std::thread controller([&] {
    for (int i = 0; i < 200; ++i)
      velmora::settings::update_document(settings_file(), [i](nlohmann::ordered_json& doc) {
        doc["twitch_server"] = "server-" + std::to_string(i);
      });
  });
  // Both threads read, change and write the same file 200 times. Unless each update is done as a
  // whole, one side would write back an old copy and undo the other's key.
  for (int i = 0; i < 200; ++i) app.set_startup_enabled(i % 2 == 0);
  controller.join();
  const auto doc = velmora::settings::read_document(settings_file());
  // The last pass on each side has i = 199, which leaves "server-199" and, as 199 is odd, false.
  EXPECT_EQ(doc["twitch_server"], "server-199");
  EXPECT_EQ(doc["startup_enabled"], false);
}

}  // namespace
