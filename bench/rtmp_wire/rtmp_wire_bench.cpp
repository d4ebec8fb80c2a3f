// Chunk-stream parse throughput and allocation cost of the RTMP wire layer, plus the whole ingest
// path (socket reads, reassembly, dispatch) over loopback. Run: build/<dir>/bench/rtmp_wire/rtmp_wire_bench
//
// Counters: bytes_per_second is wire bytes (headers + payload) parsed on one core; allocs_per_msg
// and alloc_bytes_per_payload_byte come from counting operator new during the timed loop;
// copies_after_reassembly is 0 when every delivered body is the buffer the reader filled.
// The counting operator new below hands out malloc memory, so free() is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <new>
#include <random>

#include "common/logging.h"
#include "rtmp_server/ingest_connection.h"
#include "rtmp_server/ingest_server.h"
#include "rtmp_server/net/async_stream.h"
#include "rtmp_server/wire/amf0.h"
#include "rtmp_server/wire/chunk_reader.h"
#include "rtmp_server/wire/chunk_writer.h"
#include "rtmp_server/wire/handshake.h"

namespace {

// Listening on 127.0.0.1 at `port` (0: any free port).
velmora::IngestConfig loopback_config(int port) {
  velmora::IngestConfig c;
  c.bind_port = port;
  return c;
}

std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_alloc_bytes{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velmora;
using rtmp::ChunkReader;

// A media stream like an encoder's: a 30 fps video of ~2.5 Mbit/s with a keyframe every second,
// and AAC audio frames of ~370 bytes every 23 ms, interleaved by time, on chunk streams 6 and 4.
struct MediaStream {
  std::vector<std::uint8_t> wire;
  std::size_t messages = 0;
  std::size_t payload = 0;
};

MediaStream make_stream(std::uint32_t chunk_size, int seconds) {
  MediaStream s;
  std::mt19937 rng(42);
  std::vector<std::uint8_t> fill(200000);
  for (auto& b : fill) b = static_cast<std::uint8_t>(rng());
  std::uint32_t video_ts = 0, audio_ts = 0;
  for (int frame = 0; frame < seconds * 30; ++frame) {
    std::size_t vsize = frame % 30 == 0 ? 60000 : 8000 + rng() % 4000;
    rtmp::append_chunked(s.wire, {.cs_id = 6, .type = rtmp::kMsgVideo, .stream_id = 1, .timestamp = video_ts},
                         std::span(fill.data(), vsize), chunk_size);
    s.payload += vsize;
    ++s.messages;
    video_ts += 33;
    while (audio_ts < video_ts) {
      std::size_t asize = 340 + rng() % 60;
      rtmp::append_chunked(s.wire, {.cs_id = 4, .type = rtmp::kMsgAudio, .stream_id = 1, .timestamp = audio_ts},
                           std::span(fill.data() + 1000, asize), chunk_size);
      s.payload += asize;
      ++s.messages;
      audio_ts += 23;
    }
  }
  return s;
}

void BM_ParseChunkStream(benchmark::State& state) {
  auto chunk_size = static_cast<std::uint32_t>(state.range(0));
  auto stream = make_stream(chunk_size, 10);
  std::uint64_t allocs = 0, alloc_bytes = 0, messages = 0, not_in_place = 0;
  for (auto _ : state) {
    ChunkReader reader({.chunk_size = chunk_size});
    auto a0 = g_allocs.load(), b0 = g_alloc_bytes.load();
    // The same want/fill/advance loop a socket reader runs, with memcpy standing in for recv.
    const std::uint8_t* in = stream.wire.data();
    const std::uint8_t* end = in + stream.wire.size();
    const auto* reader_lo = reinterpret_cast<const std::uint8_t*>(&reader);
    const auto* reader_hi = reader_lo + sizeof reader;
    const std::uint8_t* payload_end = nullptr;
    while (in < end) {
      auto want = reader.want();
      std::memcpy(want.data(), in, want.size());
      in += want.size();
      if (want.data() < reader_lo || want.data() >= reader_hi) payload_end = want.data() + want.size();
      if (reader.advance() == ChunkReader::Event::message) {
        auto m = reader.take_message();
        // The body handed out must be the very buffer the payload was read into.
        if (!m.body.empty() && m.body.data() + m.body.size() != payload_end) ++not_in_place;
        benchmark::DoNotOptimize(m.body.data());
        ++messages;
      }
    }
    allocs += g_allocs.load() - a0;
    alloc_bytes += g_alloc_bytes.load() - b0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.wire.size()));
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["allocs_per_msg"] = static_cast<double>(allocs) / static_cast<double>(messages);
  state.counters["alloc_bytes_per_payload_byte"] =
      static_cast<double>(alloc_bytes) / static_cast<double>(stream.payload * state.iterations());
  state.counters["copies_after_reassembly"] = static_cast<double>(not_in_place);
}
BENCHMARK(BM_ParseChunkStream)->Arg(4096)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_ChunkWriter(benchmark::State& state) {
  auto chunk_size = static_cast<std::uint32_t>(state.range(0));
  SharedBytes body(std::vector<std::uint8_t>(60000, 7));
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    auto a0 = g_allocs.load();
    auto m = rtmp::chunk_message({.cs_id = 4, .type = rtmp::kMsgVideo, .stream_id = 1, .timestamp = 1000}, body,
                                 chunk_size);
    benchmark::DoNotOptimize(m.pieces.data());
    allocs += g_allocs.load() - a0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["allocs_per_msg"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChunkWriter)->Arg(4096)->Arg(128);

// The whole ingest path over loopback: a client pushes the chunk stream through TCP, the
// IngestServer reads it (AsyncStream + ChunkReader) and awaits an on_video / on_audio callback per
// message. One io_context, one thread.
void BM_IngestLoopback(benchmark::State& state) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  logging::set_silent(true);
  auto chunk_size = static_cast<std::uint32_t>(state.range(0));
  auto stream = make_stream(chunk_size, 10);
  std::vector<std::uint8_t> prefix{3};
  prefix.resize(1 + 2 * rtmp::kHandshakeSize);
  rtmp::append_chunked(prefix, {.cs_id = 2, .type = rtmp::kMsgSetChunkSize}, rtmp::set_chunk_size_body(chunk_size), 128);
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    asio::io_context io;
    std::size_t got = 0;
    IngestCallbacks cbs;
    cbs.on_video = [&](SharedBytes, std::uint32_t) -> asio::awaitable<void> {
      ++got;
      co_return;
    };
    cbs.on_audio = cbs.on_video;
    IngestServer server(io.get_executor(), loopback_config(0), cbs);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await server.start();
      tcp::socket s(io);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server.bound_port()}, asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(prefix), asio::use_awaitable);
      std::vector<std::uint8_t> reply(1 + 2 * rtmp::kHandshakeSize);
      co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(stream.wire), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      std::uint8_t x;
      co_await s.async_read_some(asio::buffer(&x, 1), asio::as_tuple(asio::use_awaitable));
      co_await server.stop();
    }, asio::detached);
    io.run();
    delivered += got;
  }
  logging::set_silent(false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.wire.size()));
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["delivered_per_run"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
  state.counters["sent_per_run"] = static_cast<double>(stream.messages);
}
BENCHMARK(BM_IngestLoopback)->Arg(4096)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A destination's reply of one name and then nothing but AMF0 nulls: what reading it costs when
// every value is built (decode_all) and when only what judges a reply is read (summarize_reply).
// bytes_per_second is input bytes; "values_bytes" is the memory the built values took.
std::vector<std::uint8_t> null_flood(std::size_t size) {
  std::vector<std::uint8_t> b;
  velmora::rtmp::append_string(b, "onStatus");
  velmora::rtmp::append_number(b, 0);
  b.resize(size, 0x05);
  return b;
}

void BM_Amf0NullFloodDecodeAll(benchmark::State& state) {
  auto body = null_flood(static_cast<std::size_t>(state.range(0)));
  std::size_t values = 0;
  for (auto _ : state) {
    auto all = velmora::rtmp::decode_all(body);
    values = all.size();
    benchmark::DoNotOptimize(all.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["values_bytes"] = static_cast<double>(values * sizeof(velmora::rtmp::Amf0Value));
  state.counters["x_input"] = static_cast<double>(values * sizeof(velmora::rtmp::Amf0Value)) / static_cast<double>(body.size());
}
BENCHMARK(BM_Amf0NullFloodDecodeAll)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Amf0NullFloodSummary(benchmark::State& state) {
  auto body = null_flood(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto s = velmora::rtmp::summarize_reply(body);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Amf0NullFloodSummary)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
