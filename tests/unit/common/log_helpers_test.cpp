/*
 * Checks three helpers with fixed inputs: log_safe, which makes text fit for one log line,
 * exception_text, which turns a stored exception into a short message, and RateLimit, which admits
 * one event per interval. The rate limiter gets its time points from the test, so nothing here
 * sleeps. One exception case is a real bind failure on the loopback address.
 */
#include "common/error_text.h"
#include "common/log_text.h"
#include "common/rate_limit.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora {
namespace {

TEST(LogSafe, EscapesControlCharactersAndCapsLength) {
  EXPECT_EQ(log_safe("a\r\nb\tc\x01"), "a\\r\\nb\\tc\\x01");
  EXPECT_EQ(log_safe("\xC2\x85x"), "\\u0085x");
  EXPECT_EQ(log_safe(std::string(500, 'x')).size(), 100u);
  // The limit of 2 counts characters, not bytes: é takes two bytes, so three bytes come out and
  // the sequence is not cut in half.
  EXPECT_EQ(log_safe("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

TEST(ExceptionText, ASystemErrorGivesItsMessageWithoutTheLibrarysSourceLocation) {
  // A real refusal from the library, as the HTTP and RTMP listeners meet it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor first(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::acceptor second(io);
  second.open(boost::asio::ip::tcp::v4());
  std::exception_ptr bind_failure;
  try {
    second.bind(first.local_endpoint());
  } catch (...) {
    bind_failure = std::current_exception();
  }
  ASSERT_TRUE(bind_failure);

  const boost::system::error_code reset = boost::asio::error::connection_reset;
  struct Case {
    const char* what;
    std::exception_ptr failure;
    std::string text;
  } cases[] = {
      {"bind refused", bind_failure, "bind: Address already in use"},
      {"no prefix", std::make_exception_ptr(boost::system::system_error(reset)), reset.message()},
      {"with prefix", std::make_exception_ptr(boost::system::system_error(reset, "read")), "read: " + reset.message()},
      {"other failure", std::make_exception_ptr(std::runtime_error("bad [x at /y]")), "bad [x at /y]"},
      {"not an exception", std::make_exception_ptr(42), "unknown failure"},
      {"none", nullptr, ""},
  };
  for (auto& c : cases) {
    const std::string text = exception_text(c.failure);
    EXPECT_EQ(text, c.text) << c.what;
    // The runtime_error case is left out because its own text contains " at /" and must come
    // through unchanged.
    if (c.failure && c.text != "bad [x at /y]") EXPECT_EQ(text.find(" at /"), std::string::npos) << c.what;
  }
}

TEST(RateLimit, FirstThroughThenOnePerIntervalWithTheHeldBackCount) {
  using namespace std::chrono_literals;
  RateLimit rl(5s);
  auto t0 = RateLimit::Clock::time_point{} + 100s;
  EXPECT_EQ(rl.admit(t0), 0u);
  // Nine calls at 100 to 900 ms fall inside the 5 s interval, so the next admitted call returns 9.
  for (int i = 1; i <= 9; ++i) EXPECT_FALSE(rl.admit(t0 + i * 100ms).has_value());
  EXPECT_EQ(rl.admit(t0 + 5s), 9u);
  EXPECT_FALSE(rl.admit(t0 + 6s).has_value());
  rl.reset();
  // Only 1 s after the last admitted call, and one call was held back since; reset() clears both
  // the wait and the count.
  EXPECT_EQ(rl.admit(t0 + 6s), 0u);
}

}  // namespace
}  // namespace velmora
