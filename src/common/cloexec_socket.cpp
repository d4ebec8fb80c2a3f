/*
 * Descriptors come from raw socket and accept4 calls, which set close-on-exec in the same step,
 * and are then handed to Asio objects through assign. Opening a socket and opening a listener
 * share one helper, and connecting reopens its socket through it for each address tried. Accepting
 * relies on the non-blocking mode that listening sets up.
 */
#include "common/cloexec_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using boost::system::error_code;

namespace velmora::net {
namespace {

error_code system_error_code(int err) { return error_code(err, asio::error::get_system_category()); }

// The socket must be closed on entry, since assign refuses an open one. Until assign succeeds the
// descriptor belongs to this function, so the failure path has to close it.
template <class Socket>
void assign_new(Socket& socket, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) throw boost::system::system_error(system_error_code(errno), "open");
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "open");
  }
}

}  // namespace

void open_cloexec(tcp::socket& socket, const tcp& protocol) { assign_new(socket, protocol); }

void listen_cloexec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& listener) {
  try {
    assign_new(acceptor, endpoint.protocol());
    // Address reuse has to be set before bind, which is where the system checks for a conflict.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // accept4 below must not block the loop when the connection it was woken for has gone.
    acceptor.non_blocking(true);
  } catch (const boost::system::system_error& e) {
    error_code ignored;
    acceptor.close(ignored);
    // The port reported is the one asked for, so a request for any free port shows 0.
    throw ListenError(e, listener, endpoint.address().to_string(), endpoint.port());
  }
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_cloexec(tcp::acceptor& acceptor) {
  const auto ex = acceptor.get_executor();
  for (;;) {
    // Checked on each pass, because the acceptor may be closed while this coroutine is suspended
    // below.
    if (!acceptor.is_open()) co_return std::tuple{error_code(asio::error::operation_aborted), tcp::socket(ex)};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(ex);
      error_code ec;
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return std::tuple{ec, tcp::socket(ex)};
      }
      co_return std::tuple{error_code(), std::move(socket)};
    }
    const int err = errno;
    // A connection reset while it waited in the backlog is no failure of the listener.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    // Only an empty backlog leads to the wait; a pending connection is taken at once without
    // suspending.
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::tuple{system_error_code(err), tcp::socket(ex)};
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::tuple{ec, tcp::socket(ex)};
  }
}

asio::awaitable<void> connect_cloexec(tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
  // Stays not_found when the endpoint list is empty and the loop never runs.
  error_code last = asio::error::not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    socket.close(ignored);
    open_cloexec(socket, entry.endpoint().protocol());
    auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return;
    last = ec;
    // A cancelled connect ends the whole attempt, not just this address.
    if (ec == asio::error::operation_aborted) break;
  }
  error_code ignored;
  socket.close(ignored);
  throw boost::system::system_error(last);
}

}  // namespace velmora::net
