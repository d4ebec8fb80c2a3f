#include "rtmp_server/net/async_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <utility>

namespace velmora::net {

namespace {

using std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Reads at least this large skip the read buffer and land in the caller's memory directly.
constexpr std::size_t kDirectRead = 16 * 1024;
// Bytes a reader takes from a busy socket before it lets the loop run other work.
constexpr std::size_t kYieldAfter = 256 * 1024;
// How long a closed stream may keep flushing queued bytes to a peer that does not read them.
constexpr auto kCloseFlushLimit = std::chrono::seconds(5);
// Pieces per gathered write (a 25 KB video message in 4 KiB chunks is 14 of them).
constexpr std::size_t kMaxGather = 256;

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

IncompleteReadError::IncompleteReadError(std::size_t expected, std::size_t received)
    : std::runtime_error("connection closed by peer after " + std::to_string(received) + " of " +
                         std::to_string(expected) + " expected bytes"),
      expected_(expected),
      received_(received) {}

std::string format_endpoint(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

struct AsyncStream::Impl : std::enable_shared_from_this<AsyncStream::Impl> {
  struct Seg {
    const std::uint8_t* data;
    std::size_t size;
    bool last_of_owner;
  };
  struct Owner {
    SharedBytes a;
    SharedBytes b;
  };

  explicit Impl(tcp::socket s)
      : socket(std::move(s)),
        rbuf(kReadBufferSize),
        drain_event(socket.get_executor(), steady_clock::time_point::max()),
        closed_event(socket.get_executor(), steady_clock::time_point::max()),
        close_timer(socket.get_executor()) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    socket.set_option(tcp::no_delay(true), ec);
  }

  tcp::socket socket;
  std::vector<std::uint8_t> rbuf;
  std::size_t rbegin = 0;
  std::size_t rend = 0;

  std::deque<Seg> segs;
  std::deque<Owner> owners;
  std::size_t queued = 0;
  std::uint64_t accepted = 0;  // bytes ever queued
  std::uint64_t written = 0;   // bytes ever taken by the socket
  // Coroutines waiting for their own bytes to go out, by the mark they wait for.
  std::multimap<std::uint64_t, asio::steady_timer*> written_waiters;
  bool refused_write = false;  // a write arrived after close(): its bytes never went anywhere
  bool flushing = false;
  bool held = false;  // hold_writes(): small writes wait to go out together
  std::size_t read_hint = 0;  // expect_at_least()
  int low_water = 1;          // the socket's receive low-water mark
  bool drained = false;       // the last read took all the socket had
  std::size_t unyielded = 0;  // bytes read since the reader last let the loop run other work

  // Before every wait for more bytes: the socket wakes the reader once `need` bytes have arrived
  // (the end of the stream and errors wake it at once as always). Every wait sets its own mark, so
  // one left from an earlier read never holds up a later one.
  void set_low_water(std::size_t need) {
    constexpr std::size_t kMaxLowWater = 64 * 1024;
    const int target = static_cast<int>(std::clamp<std::size_t>(need, 1, kMaxLowWater));
    if (target == low_water) return;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &target, sizeof target) == 0) low_water = target;
  }
  boost::system::error_code write_error;
  bool closing = false;
  bool closed = false;
  asio::steady_timer drain_event;
  asio::steady_timer closed_event;
  asio::steady_timer close_timer;

  std::size_t buffered() const { return rend - rbegin; }

  // Takes what has already arrived, without a turn of the loop; would_block when nothing has.
  std::size_t receive_now(asio::mutable_buffer into, boost::system::error_code& ec) {
    std::size_t k = socket.read_some(into, ec);
    if (ec == asio::error::try_again || ec == asio::error::interrupted) ec = asio::error::would_block;
    drained = ec == asio::error::would_block || (!ec && k < into.size());
    unyielded += k;
    return k;
  }
  // Waits until the socket has bytes to read (or has ended); bytes already there count.
  asio::awaitable<boost::system::error_code> wait_readable(std::size_t need) {
    set_low_water(need);
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    drained = false;
    unyielded = 0;
    co_return ec;
  }
  // A peer that keeps the socket full would otherwise keep the loop to this reader: after
  // kYieldAfter bytes read without a wait, the other work that is due runs first.
  bool yield_due() const { return unyielded >= kYieldAfter; }
  asio::awaitable<void> yield_to_loop() {
    unyielded = 0;
    co_await asio::post(socket.get_executor(), asio::use_awaitable);
  }

  std::size_t take_buffered(std::span<std::uint8_t> out) {
    auto n = std::min(out.size(), buffered());
    if (n) std::memcpy(out.data(), rbuf.data() + rbegin, n);
    rbegin += n;
    if (rbegin == rend) rbegin = rend = 0;
    return n;
  }

  // Room for `need` contiguous bytes after the buffered ones.
  void make_room(std::size_t need) {
    if (rbegin > 0 && rbuf.size() - rbegin < need) {
      std::memmove(rbuf.data(), rbuf.data() + rbegin, buffered());
      rend -= rbegin;
      rbegin = 0;
    }
    if (rbuf.size() - rbegin < need) rbuf.resize(rbegin + need);
  }

  [[noreturn]] void throw_read_error(const boost::system::error_code& ec, std::size_t expected, std::size_t got) {
    if (ec == asio::error::eof || ((closing || closed) && (ec == asio::error::operation_aborted ||
                                                           ec == asio::error::bad_descriptor)))
      throw IncompleteReadError(expected, got);
    throw boost::system::system_error(ec, "read");
  }

  std::size_t gather(std::array<asio::const_buffer, kMaxGather>& bufs) const {
    std::size_t n = 0;
    for (auto it = segs.begin(); it != segs.end() && n < kMaxGather; ++it) bufs[n++] = asio::buffer(it->data, it->size);
    return n;
  }

  void wake_writers(bool all) {
    while (!written_waiters.empty() && (all || written_waiters.begin()->first <= written)) {
      written_waiters.begin()->second->cancel();
      written_waiters.erase(written_waiters.begin());
    }
  }

  void consume(std::size_t k) {
    queued -= k;
    written += k;
    if (!written_waiters.empty()) wake_writers(false);
    while (k > 0) {
      auto& s = segs.front();
      if (k < s.size) {
        s.data += k;
        s.size -= k;
        return;
      }
      k -= s.size;
      if (s.last_of_owner) owners.pop_front();
      segs.pop_front();
    }
  }

  void fail_writes(const boost::system::error_code& ec) {
    if (!write_error) write_error = ec;
    segs.clear();
    owners.clear();
    queued = 0;
    drain_event.cancel();
    wake_writers(true);
  }

  bool enqueue(Owner owner, std::span<const Seg> pieces) {
    if (closing || closed) {
      refused_write = true;
      return false;
    }
    if (write_error) return false;
    std::size_t total = 0;
    for (auto& p : pieces) {
      if (p.size == 0) continue;
      segs.push_back(p);
      total += p.size;
    }
    if (total == 0) return true;
    segs.back().last_of_owner = true;
    owners.push_back(std::move(owner));
    queued += total;
    accepted += total;
    if (flushing || (held && queued < kHighWater)) return true;
    try_write_now();
    if (queued > 0) start_flusher();
    return !write_error;
  }

  // Writes what is queued now (unless a flush is already under way).
  void push_out() {
    if (flushing || queued == 0 || closed || write_error) return;
    try_write_now();
    if (queued > 0) start_flusher();
  }

  // Writes a message straight from its own buffers while nothing else is queued; what the socket
  // does not take at once is queued like any write.
  bool write_through(const rtmp::ChunkedMessage& m) {
    if (closing || closed) {
      refused_write = true;
      return false;
    }
    if (write_error) return false;
    std::size_t done = 0;
    if (queued == 0 && !flushing && !held) {
      std::array<asio::const_buffer, kMaxGather> bufs;
      std::size_t piece = 0, skip = 0;  // where the unwritten part starts
      while (piece < m.pieces.size()) {
        std::size_t n = 0;
        for (std::size_t i = piece; i < m.pieces.size() && n < kMaxGather; ++i) {
          const auto& p = m.pieces[i];
          const std::uint8_t* base = p.from_body ? m.body.data() : m.headers.data();
          const std::size_t off = i == piece ? skip : 0;
          if (p.size > off) bufs[n++] = asio::buffer(base + p.offset + off, p.size - off);
        }
        if (n == 0) break;
        boost::system::error_code ec;
        auto k = socket.write_some(std::span(bufs.data(), n), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
          fail_writes(ec);
          return false;
        }
        done += k;
        accepted += k;
        written += k;
        // Step past what went out.
        while (k > 0 && piece < m.pieces.size()) {
          const auto left = m.pieces[piece].size - skip;
          if (k < left) {
            skip += k;
            k = 0;
          } else {
            k -= left;
            ++piece;
            skip = 0;
          }
        }
      }
      if (piece == m.pieces.size()) return true;
    }
    // The rest joins the queue: the headers copied (the caller reuses them), the body shared.
    std::shared_ptr<std::uint8_t[]> header_copy = std::make_shared_for_overwrite<std::uint8_t[]>(m.headers.size());
    std::memcpy(header_copy.get(), m.headers.data(), m.headers.size());
    SharedBytes headers(std::move(header_copy), m.headers.size());
    std::array<Seg, kMaxGather> small;
    std::vector<Seg> large;
    std::span<Seg> rest(small);
    if (m.pieces.size() > small.size()) {
      large.resize(m.pieces.size());
      rest = std::span<Seg>(large);
    }
    std::size_t n = 0;
    std::size_t skip = done;
    for (const auto& p : m.pieces) {
      if (skip >= p.size) {
        skip -= p.size;
        continue;
      }
      const std::uint8_t* base = p.from_body ? m.body.data() : headers.data();
      rest[n++] = {base + p.offset + skip, p.size - skip, false};
      skip = 0;
    }
    return enqueue(Owner{std::move(headers), m.body}, rest.first(n));
  }

  void try_write_now() {
    std::array<asio::const_buffer, kMaxGather> bufs;
    while (queued > 0) {
      auto n = gather(bufs);
      boost::system::error_code ec;
      auto k = socket.write_some(std::span(bufs.data(), n), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return;
      if (ec) {
        fail_writes(ec);
        return;
      }
      consume(k);
    }
  }

  void start_flusher() {
    flushing = true;
    asio::co_spawn(socket.get_executor(), flush(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> flush(std::shared_ptr<Impl> self) {
    std::array<asio::const_buffer, kMaxGather> bufs;
    while (self->queued > 0 && !self->closed) {
      auto n = self->gather(bufs);
      auto [ec, k] = co_await self->socket.async_write_some(std::span(bufs.data(), n), kTuple);
      if (ec) {
        self->fail_writes(ec);
        break;
      }
      self->consume(k);
      if (self->queued <= kLowWater) self->drain_event.cancel();
    }
    self->flushing = false;
    self->drain_event.cancel();
    if (self->closing) self->finish_close();
  }

  void begin_close() {
    if (closing || closed) return;
    if (held) {
      held = false;
      push_out();
    }
    closing = true;
    // Ends a pending read at once (it sees end of stream) while queued bytes still go out.
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_receive, ec);
    if (!flushing || queued == 0) {
      finish_close();
      return;
    }
    close_timer.expires_after(kCloseFlushLimit);
    close_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->finish_close();
    });
  }

  void finish_close() {
    if (closed) return;
    closed = true;
    closing = true;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    segs.clear();
    owners.clear();
    queued = 0;
    close_timer.cancel();
    drain_event.cancel();
    closed_event.cancel();
    wake_writers(true);
  }
};

AsyncStream::AsyncStream(tcp::socket socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) peer_ = ep;
  impl_ = std::make_shared<Impl>(std::move(socket));
}

AsyncStream::~AsyncStream() { impl_->finish_close(); }

asio::any_io_executor AsyncStream::get_executor() const { return impl_->socket.get_executor(); }

asio::awaitable<void> AsyncStream::read_exact(std::span<std::uint8_t> out) {
  auto self = impl_;
  auto& d = *self;
  const std::size_t n = out.size();
  const std::size_t hint = std::exchange(d.read_hint, 0);
  // Bytes of the hinted amount already here: buffered ones count, so only the rest must arrive.
  std::size_t seen = d.buffered();
  std::size_t got = d.take_buffered(out);
  while (got < n) {
    if (d.closing || d.closed) throw IncompleteReadError(n, got);
    const std::size_t need = n - got;
    const bool direct = need >= kDirectRead;
    // need < kDirectRead <= the buffer's size, so compacting always leaves room to read into.
    if (!direct && d.rend == d.rbuf.size()) d.make_room(need);
    const auto into = direct ? asio::buffer(out.data() + got, need)
                             : asio::buffer(d.rbuf.data() + d.rend, d.rbuf.size() - d.rend);
    if (d.yield_due()) co_await d.yield_to_loop();
    // Whatever has arrived is taken without a turn of the loop. The loop is asked to wait first
    // only when the last read emptied the socket and no message is under way: at the encoder's
    // pace the next one is then rarely here yet (the rest of a message usually is).
    boost::system::error_code ec = asio::error::would_block;
    std::size_t k = 0;
    if (!d.drained || hint > 0) k = d.receive_now(into, ec);
    if (ec == asio::error::would_block) {
      if (auto wait_ec = co_await d.wait_readable(std::max(need, hint > seen ? hint - seen : 0)))
        d.throw_read_error(wait_ec, n, got);
      continue;
    }
    if (ec) d.throw_read_error(ec, n, got);
    seen += k;
    if (direct) {
      got += k;
    } else {
      d.rend += k;
      got += d.take_buffered(out.subspan(got));
    }
  }
}

asio::awaitable<std::size_t> AsyncStream::read_some(std::span<std::uint8_t> out) {
  auto self = impl_;
  auto& d = *self;
  if (out.empty()) co_return 0;
  if (d.buffered() > 0) co_return d.take_buffered(out);
  for (;;) {
    if (d.closing || d.closed) throw IncompleteReadError(out.size(), 0);
    if (d.yield_due()) co_await d.yield_to_loop();
    boost::system::error_code ec;
    const std::size_t k = d.receive_now(asio::buffer(out.data(), out.size()), ec);
    if (k > 0) co_return k;
    if (ec == asio::error::would_block) {
      ec = co_await d.wait_readable(1);
      if (!ec) continue;
    }
    d.throw_read_error(ec ? ec : asio::error::eof, out.size(), 0);
  }
}

asio::awaitable<std::vector<std::uint8_t>> AsyncStream::read_exact(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  co_await read_exact(std::span<std::uint8_t>(out));
  co_return out;
}

asio::awaitable<bool> AsyncStream::read_exact(std::span<std::uint8_t> out, steady_clock::duration timeout) {
  auto self = impl_;
  auto& d = *self;
  const std::size_t n = out.size();
  const auto deadline = steady_clock::now() + timeout;
  std::optional<asio::steady_timer> timer;  // made only when the read has to wait
  while (d.buffered() < n) {
    if (d.yield_due()) co_await d.yield_to_loop();
    if (d.closing || d.closed) throw IncompleteReadError(n, d.buffered());
    d.make_room(n);  // all n bytes must fit so that a time-out can leave them unconsumed
    // Try the socket first: after the peer has closed, the reactor reports no new readiness, so a
    // read that only waits would sit until the deadline instead of seeing the end of stream.
    boost::system::error_code ec_now;
    d.rend += d.receive_now(asio::buffer(d.rbuf.data() + d.rend, d.rbuf.size() - d.rend), ec_now);
    if (d.buffered() >= n) break;
    if (!ec_now) continue;
    if (ec_now != asio::error::would_block) d.throw_read_error(ec_now, n, d.buffered());
    if (!timer) timer.emplace(d.socket.get_executor());
    timer->expires_at(deadline);
    d.set_low_water(n - d.buffered());
    auto [order, ec_read, k, ec_timer] =
        co_await asio::experimental::make_parallel_group(
            d.socket.async_read_some(asio::buffer(d.rbuf.data() + d.rend, d.rbuf.size() - d.rend), asio::deferred),
            timer->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    d.rend += k;
    d.drained = false;  // more may have come since
    d.unyielded = 0;
    if (d.buffered() >= n) break;
    if (ec_read && ec_read != asio::error::operation_aborted) d.throw_read_error(ec_read, n, d.buffered());
    if (ec_read == asio::error::operation_aborted) {
      if (!ec_timer) co_return false;  // the timer fired and cancelled the read
      if (d.closing || d.closed) throw IncompleteReadError(n, d.buffered());
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  d.take_buffered(out);
  co_return true;
}

bool AsyncStream::write(std::vector<std::uint8_t> bytes) { return write(SharedBytes(std::move(bytes))); }

bool AsyncStream::write(SharedBytes bytes) {
  Impl::Seg seg{bytes.data(), bytes.size(), false};
  return impl_->enqueue(Impl::Owner{std::move(bytes), {}}, std::span(&seg, 1));
}

bool AsyncStream::write(rtmp::ChunkedMessage message) {
  SharedBytes headers(std::move(message.headers));
  std::vector<Impl::Seg> segs;
  segs.reserve(message.pieces.size());
  for (auto& p : message.pieces) {
    const std::uint8_t* base = p.from_body ? message.body.data() : headers.data();
    segs.push_back({base + p.offset, p.size, false});
  }
  return impl_->enqueue(Impl::Owner{std::move(headers), std::move(message.body)}, segs);
}

bool AsyncStream::write_through(const rtmp::ChunkedMessage& message) { return impl_->write_through(message); }

void AsyncStream::expect_at_least(std::size_t bytes) { impl_->read_hint = bytes; }

void AsyncStream::hold_writes(bool hold) {
  impl_->held = hold;
  if (!hold) impl_->push_out();
}

asio::awaitable<void> AsyncStream::drain() {
  auto self = impl_;
  for (;;) {
    if (self->write_error) throw boost::system::system_error(self->write_error, "write");
    if (self->closed) throw boost::system::system_error(asio::error::not_connected, "connection closed");
    if (self->refused_write) throw boost::system::system_error(asio::error::not_connected, "connection closing");
    if (self->queued <= kHighWater) co_return;
    co_await self->drain_event.async_wait(kTuple);
    co_await throw_if_cancelled();
  }
}

std::size_t AsyncStream::queued_bytes() const { return impl_->queued; }

std::size_t AsyncStream::buffered() const { return impl_->buffered(); }

std::uint64_t AsyncStream::bytes_accepted() const { return impl_->accepted; }

std::uint64_t AsyncStream::bytes_written() const { return impl_->written; }

asio::awaitable<void> AsyncStream::wait_written(std::uint64_t mark) {
  auto self = impl_;
  asio::steady_timer event(self->socket.get_executor(), steady_clock::time_point::max());
  for (;;) {
    if (self->written >= mark) co_return;
    if (self->write_error) throw boost::system::system_error(self->write_error, "write");
    if (self->closed) throw boost::system::system_error(asio::error::not_connected, "connection closed");
    self->written_waiters.emplace(mark, &event);
    try {
      co_await event.async_wait(kTuple);
      co_await throw_if_cancelled();
    } catch (...) {
      // Cancelled: the entry may still be there (a wake-up removes it first).
      for (auto w = self->written_waiters.begin(); w != self->written_waiters.end(); ++w)
        if (w->second == &event) {
          self->written_waiters.erase(w);
          break;
        }
      throw;
    }
  }
}

bool AsyncStream::is_closing() const { return impl_->closing || impl_->closed; }

void AsyncStream::close() { impl_->begin_close(); }

asio::awaitable<void> AsyncStream::wait_closed() {
  auto self = impl_;
  while (!self->closed) {
    co_await self->closed_event.async_wait(kTuple);
    co_await throw_if_cancelled();
  }
}

}  // namespace velmora::net
