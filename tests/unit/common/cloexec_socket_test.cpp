// Sockets opened, accepted and connected through the close-on-exec helpers: every descriptor carries
// the flag, the failures read as Asio's own, and a taken port names its listener.
#include "common/cloexec_socket.h"
#include "common/error_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <exception>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using velmora::net::tcp;

namespace {

// Close-on-exec belongs to the descriptor, not to the open file, so it is read with F_GETFD rather
// than F_GETFL.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Port 0 lets the kernel choose, so tests read the real port from local_endpoint().
const tcp::endpoint kAnyLoopbackPort(asio::ip::make_address("127.0.0.1"), 0);

// Runs `body` as a coroutine on `io` to its end; rethrows its failure.
template <class F>
void run(asio::io_context& io, F body) {
  std::exception_ptr failure;
  bool done = false;
  // The coroutine uses the captures of body, which is a parameter here and so lives until io.run()
  // has returned. The handler stores the exception instead of letting it escape from io.run().
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run();
  // io.run() also returns when it has no work left, so this catches a coroutine that never
  // finished. ASSERT_TRUE leaves only this helper; the calling test goes on.
  ASSERT_TRUE(done);
  if (failure) std::rethrow_exception(failure);
}

TEST(CloexecSocket, ListenerAcceptedAndConnectedSocketsAreAllCloseOnExec) {
  asio::io_context io;
  tcp::acceptor listener(io);
  velmora::net::listen_cloexec(listener, kAnyLoopbackPort, "web");
  EXPECT_TRUE(close_on_exec(listener.native_handle()));
  const tcp::endpoint where = listener.local_endpoint();

  // The sockets are moved out of the coroutines so that they are still open when the flags are
  // checked. They are optional because a tcp::socket cannot be made without an executor.
  std::optional<tcp::socket> accepted, connected;
  run(io, [&]() -> asio::awaitable<void> {
    // Accept runs as a second coroutine on the same io, so it can wait while the outer one
    // connects. io.run() returns only after both have ended.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto [ec, socket] = co_await velmora::net::accept_cloexec(listener);
      EXPECT_FALSE(ec) << ec.message();
      accepted.emplace(std::move(socket));
    }, asio::detached);
    tcp::socket client(io);
    tcp::resolver resolver(io);
    co_await velmora::net::connect_cloexec(
        client, co_await resolver.async_resolve("127.0.0.1", std::to_string(where.port()), asio::use_awaitable));
    connected.emplace(std::move(client));
  });
  ASSERT_TRUE(accepted && accepted->is_open());
  ASSERT_TRUE(connected && connected->is_open());
  EXPECT_TRUE(close_on_exec(accepted->native_handle()));
  EXPECT_TRUE(close_on_exec(connected->native_handle()));
  // Matching endpoints prove that the two sockets are the ends of one connection.
  EXPECT_EQ(accepted->remote_endpoint(), connected->local_endpoint());

  tcp::socket plain(io);
  velmora::net::open_cloexec(plain, tcp::v4());
  EXPECT_TRUE(close_on_exec(plain.native_handle()));
}

TEST(CloexecSocket, ATakenPortNamesItsListenerAndKeepsTheSystemsText) {
  asio::io_context io;
  tcp::acceptor first(io);
  velmora::net::listen_cloexec(first, kAnyLoopbackPort, "web");
  tcp::acceptor second(io);
  try {
    // The first listener is still open on this port, so the bind must fail.
    velmora::net::listen_cloexec(second, first.local_endpoint(), "RTMP ingest");
    FAIL() << "the second listener was opened";
  } catch (const velmora::net::ListenError& e) {
    EXPECT_EQ(e.listener(), "RTMP ingest");
    EXPECT_EQ(e.host(), "127.0.0.1");
    EXPECT_EQ(e.port(), first.local_endpoint().port());
    EXPECT_EQ(e.code(), asio::error::address_in_use);
    // The text names the failed step but not the listener, whose name is available through
    // listener().
    EXPECT_EQ(velmora::exception_text(e), "bind: Address already in use");
  }
  // A failed listen must leave the acceptor closed, not open and unbound.
  EXPECT_FALSE(second.is_open());
}

TEST(CloexecSocket, ConnectTriesEachAddressAndFailsWithTheLastOnesError) {
  asio::io_context io;
  // A port that refuses: bound for a moment, then closed.
  tcp::acceptor closed(io, kAnyLoopbackPort);
  // The port has to be read before close(), after which the acceptor has no local endpoint.
  const auto refused_port = closed.local_endpoint().port();
  closed.close();
  tcp::acceptor listener(io);
  velmora::net::listen_cloexec(listener, kAnyLoopbackPort, "web");

  // A refused address first, then one that accepts.
  const std::vector<tcp::endpoint> addresses{tcp::endpoint(asio::ip::make_address("127.0.0.1"), refused_port),
                                             listener.local_endpoint()};
  // Builds the result list by hand, without a resolver, so the order of the addresses is fixed:
  // refused first, accepting second.
  const auto both = tcp::resolver::results_type::create(addresses.begin(), addresses.end(), "127.0.0.1", "");
  tcp::socket client(io);
  run(io, [&]() -> asio::awaitable<void> { co_await velmora::net::connect_cloexec(client, both); });
  // Nobody calls accept here; the kernel completes the handshake from the listen queue, so the
  // connect still succeeds.
  EXPECT_EQ(client.remote_endpoint(), listener.local_endpoint());
  EXPECT_TRUE(close_on_exec(client.native_handle()));

  // The first run() left io stopped; without restart() the next one would return at once and the
  // coroutine would never run.
  io.restart();
  tcp::socket refused(io);
  const std::vector<tcp::endpoint> only{tcp::endpoint(asio::ip::make_address("127.0.0.1"), refused_port)};
  try {
    run(io, [&]() -> asio::awaitable<void> {
      co_await velmora::net::connect_cloexec(
          refused, tcp::resolver::results_type::create(only.begin(), only.end(), "127.0.0.1", ""));
    });
    FAIL() << "connected to a closed port";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::connection_refused);
    EXPECT_EQ(velmora::exception_text(e), "Connection refused");
  }
  EXPECT_FALSE(refused.is_open());
}

TEST(CloexecSocket, ClosingTheListenerEndsAWaitingAccept) {
  asio::io_context io;
  tcp::acceptor listener(io);
  velmora::net::listen_cloexec(listener, kAnyLoopbackPort, "web");
  boost::system::error_code result;
  run(io, [&]() -> asio::awaitable<void> {
    // The coroutine occupies the only thread running io, so the posted close cannot run until the
    // co_await below suspends. That puts the close after the accept has begun to wait.
    asio::post(io, [&] { listener.close(); });
    auto [ec, socket] = co_await velmora::net::accept_cloexec(listener);
    result = ec;
    EXPECT_FALSE(socket.is_open());
  });
  // The abort arrives as a returned error code, not as an exception; otherwise run() would have
  // rethrown it.
  EXPECT_EQ(result, asio::error::operation_aborted);
}

}  // namespace
