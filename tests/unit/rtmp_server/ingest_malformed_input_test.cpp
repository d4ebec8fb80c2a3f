// Hostile or confused peers: each ends its own connection cleanly, is logged, and the server keeps
// accepting publishers.
#include <gtest/gtest.h>

#include <random>

#include "wire/hex.h"
#include "ingest_harness.h"

namespace velmora::testing {
namespace {

using rtmp::testing::cat;
using rtmp::testing::hex;
using rtmp::testing::pattern;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes handshake_bytes() {
  Bytes b{3};
  auto c1 = c1_block();
  b.insert(b.end(), c1.begin(), c1.end());
  b.insert(b.end(), 1536, 0);
  return b;
}

struct Case {
  const char* name;
  Bytes bytes;        // sent, then the client shuts its sending side
  const char* log;    // a line that must be logged for it
};

std::vector<Case> cases() {
  // 2000 chunk streams, each announcing a 16 MiB message and sending a 1-byte chunk of it (chunk
  // size 1): memory must follow the bytes sent, not the lengths announced (32 GiB here).
  Bytes many{};
  auto scs = hex("02 000000 000004 01 00000000 00000001");
  many.insert(many.end(), scs.begin(), scs.end());
  for (std::uint32_t cs = 64; cs < 64 + 2000; ++cs) {
    Bytes h = {0x01, static_cast<std::uint8_t>((cs - 64) & 0xFF), static_cast<std::uint8_t>((cs - 64) >> 8)};
    auto rest = hex("000000 ffffff 09 01000000 aa");
    many.insert(many.end(), h.begin(), h.end());
    many.insert(many.end(), rest.begin(), rest.end());
  }
  return {
      {"truncated handshake", cat({Bytes{3}, pattern(700)}), "Handshake error: "},
      {"garbage instead of a handshake", random_bytes(5000, 1), "Unexpected RTMP version: "},
      {"garbage after the handshake", cat({handshake_bytes(), random_bytes(64 * 1024, 2)}), "Connection closed: "},
      {"HTTP request", rtmp::testing::ascii("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n"),
       "Unexpected RTMP version: 71"},
      {"oversized announced length", cat({handshake_bytes(), hex("02 000000 000004 01 00000000 7fffffff"),
                                          hex("06 000000 ffffff 09 01000000"), pattern(1000)}),
       "Connection closed after 2 chunks, 1 messages"},
      {"many chunk streams announcing huge messages", cat({handshake_bytes(), many}),
       "Connection closed after 2001 chunks, 1 messages"},
      {"fmt 3 chunks on unknown chunk streams", cat({handshake_bytes(), Bytes(50, 0xC9)}),
       "Received type-3 chunk without previous header for cs_id=9, skipping"},
  };
}

TEST(MalformedInput, EachEndsItsConnectionAndTheServerKeepsAccepting) {
  for (auto& k : cases()) {
    logging::Capture cap;
    Recorder rec;
    with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server.bound_port()}, asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(k.bytes), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      // The server ends the connection: we read until end of stream.
      std::vector<std::uint8_t> sink(4096);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      EXPECT_TRUE(co_await eventually([&] { return rec.disconnects == 1; })) << k.name;
      EXPECT_FALSE(server.is_connected()) << k.name;

      // A well-behaved publisher is still served.
      auto c = co_await ScriptClient::connect(server.bound_port());
      co_await c->handshake();
      co_await c->command("connect", 1, rtmp::Amf0Value::make_null());
      auto replies = co_await c->collect(5);
      EXPECT_EQ(replies.size(), 5u) << k.name;
    });
    EXPECT_TRUE(cap.contains(k.log)) << k.name;
    EXPECT_GE(cap.count("Connection closed: 127.0.0.1:"), 1u) << k.name;
  }
}

}  // namespace
}  // namespace velmora::testing
