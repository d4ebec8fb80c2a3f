// The real server host: readiness, and a stop at any moment of its start ends run() promptly.
#include "desktop_app/controller_host.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using velmora::desktop::ControllerHost;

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
  EXPECT_TRUE(host.wait_ready(10s));
  EXPECT_TRUE(velmora::desktop::status_answers("127.0.0.1", config.web_port));
  host.request_stop();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  run.get();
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
    EXPECT_FALSE(host.wait_ready(1s));
  }
}

TEST(ControllerHost, AddressInUseIsThrownFromRun) {
  velmora::test::TempDir dir;
  velmora::test::ScopedEnv appdata("APPDATA", dir.path().c_str());
  const auto config = free_config();
  ControllerHost first(config);
  auto run = std::async(std::launch::async, [&] { first.run(); });
  ASSERT_TRUE(first.wait_ready(10s));
  ControllerHost second(config);
  EXPECT_ANY_THROW(second.run());
  first.request_stop();
  run.get();
}

}  // namespace
