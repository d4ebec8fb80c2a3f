// The real server host: readiness of its own server only, a start that fails on a taken port, and a
// stop at any moment of its start ends run() promptly.
#include "common/cloexec_socket.h"
#include "desktop_app/controller_host.h"
#include "support/test_support.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using velmora::desktop::ControllerHost;
using velmora::desktop::Readiness;

namespace {

velmora::ControllerConfig free_config() {
  velmora::ControllerConfig c;
  c.web_port = velmora::test::free_port();
  c.ingest_port = velmora::test::free_port();
  return c;
}

TEST(ControllerHost, AnswersWhileRunningAndStopsOnRequest) {
  velmora::test::TempDir dir;
  velmora::test::ScopedEnv appdata("APPDATA", dir.path().c_str());
  const auto config = free_config();
  ControllerHost host(config);
  auto run = std::async(std::launch::async, [&] { host.run(); });
  EXPECT_EQ(host.wait_ready(10s), Readiness::ready);
  EXPECT_TRUE(host.serving());
  EXPECT_TRUE(velmora::desktop::status_answers("127.0.0.1", config.web_port));
  host.request_stop();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  run.get();
  EXPECT_FALSE(host.serving());
  EXPECT_FALSE(velmora::desktop::status_answers("127.0.0.1", config.web_port));
}

TEST(ControllerHost, StopAtAnyPointOfTheStartEndsTheRun) {
  velmora::test::TempDir dir;
  velmora::test::ScopedEnv appdata("APPDATA", dir.path().c_str());
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;  // of the stop after run() began; negative: before it
  };
  for (const auto& c : {Case{"before run()", -1ms}, Case{"right at its start", 0ms}, Case{"1 ms into it", 1ms},
                        Case{"5 ms into it", 5ms}}) {
    SCOPED_TRACE(c.name);
    ControllerHost host(free_config());
    if (c.delay < 0ms) host.request_stop();
    auto run = std::async(std::launch::async, [&] { host.run(); });
    if (c.delay > 0ms) std::this_thread::sleep_for(c.delay);
    host.request_stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    run.get();
    EXPECT_EQ(host.wait_ready(1s), Readiness::ended);
    EXPECT_FALSE(host.serving());
  }
}

TEST(ControllerHost, ATakenPortEndsTheStartAtOnceAndNamesThePort) {
  velmora::test::TempDir dir;
  velmora::test::ScopedEnv appdata("APPDATA", dir.path().c_str());
  // Another server answering GET /api/status with 200 on the web port: its answers are not ours.
  const auto other_config = free_config();
  ControllerHost other(other_config);
  auto other_run = std::async(std::launch::async, [&] { other.run(); });
  ASSERT_EQ(other.wait_ready(10s), Readiness::ready);
  // A plain listener on an ingest port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor ingest_taker(io, {boost::asio::ip::make_address("127.0.0.1"), 0});

  struct Case {
    const char* name;
    velmora::ControllerConfig config;
    const char* listener;
  };
  Case cases[] = {{"web port taken", free_config(), "web"}, {"ingest port taken", free_config(), "RTMP ingest"}};
  cases[0].config.web_port = other_config.web_port;
  cases[1].config.ingest_port = ingest_taker.local_endpoint().port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerHost host(c.config);
    auto run = std::async(std::launch::async, [&] { host.run(); });
    // The failure ends the wait (a wait that ran out would say timed_out).
    EXPECT_EQ(host.wait_ready(30s), Readiness::ended);
    EXPECT_FALSE(host.serving());
    try {
      run.get();
      ADD_FAILURE() << "run() did not fail";
    } catch (const velmora::net::ListenError& e) {
      EXPECT_EQ(e.listener(), c.listener);
      EXPECT_EQ(e.port(), std::string(c.listener) == "web" ? c.config.web_port : c.config.ingest_port);
      EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
    }
  }
  EXPECT_TRUE(velmora::desktop::status_answers("127.0.0.1", other_config.web_port));
  other.request_stop();
  other_run.get();
}

}  // namespace
