#pragma once
// TCP sockets that a started program does not inherit. The desktop shell's web view starts helper
// processes that inherit every descriptor not marked close-on-exec; a listening port or a
// connection held by one of them outlives its use here (a restart finds the port taken, an encoder
// is accepted by a process that never answers). Asio opens and accepts without the flag, so every
// socket of this program is opened through these, with the flag set atomically.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <string>
#include <tuple>

namespace velmora::net {

using tcp = boost::asio::ip::tcp;

// A listening socket that could not be opened. what() and code() are those of the underlying
// failure ("bind: Address already in use"); the rest says which listener it was.
class ListenError : public boost::system::system_error {
 public:
  ListenError(const boost::system::system_error& failure, std::string listener, std::string host, std::uint16_t port)
      : boost::system::system_error(failure), listener_(std::move(listener)), host_(std::move(host)), port_(port) {}

  // What the port is for, as a user knows it ("web", "RTMP ingest").
  const std::string& listener() const { return listener_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string listener_;
  std::string host_;
  std::uint16_t port_;
};

// Opens the closed `socket` for `protocol` with a close-on-exec descriptor; throws as open() does.
void open_cloexec(tcp::socket& socket, const tcp& protocol);

// Opens `acceptor` on `endpoint` (close-on-exec, address reuse, non-blocking for accept_cloexec)
// and listens. On any failure the acceptor is left closed and ListenError names `listener`.
void listen_cloexec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& listener);

// The next connection of a listen_cloexec acceptor, on a close-on-exec socket. Connections that
// died in the backlog are skipped. Completes with operation_aborted when the acceptor is closed or
// the wait is cancelled, and with the system's error otherwise (no descriptor left, ...).
boost::asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_cloexec(tcp::acceptor& acceptor);

// Connects `socket` to the first of `endpoints` that accepts, each try on a fresh close-on-exec
// socket. Throws the last try's failure (not_found when there is none), as asio::async_connect does.
boost::asio::awaitable<void> connect_cloexec(tcp::socket& socket, const tcp::resolver::results_type& endpoints);

}  // namespace velmora::net
