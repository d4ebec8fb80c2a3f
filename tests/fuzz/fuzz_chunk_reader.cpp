// The RTMP chunk reader fed arbitrary bytes in arbitrary pieces, in both of its modes. The first
// byte chooses the mode and how the rest is cut into pieces; a Set Chunk Size message is applied
// the way a connection applies it.
#include "rtmp_server/wire/chunk_reader.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

using velmora::rtmp::ChunkReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ChunkReader::Options options;
  options.full_header_restarts_message = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1);  // 1..128 bytes per feed
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  try {
    ChunkReader reader(options);
    while (!rest.empty()) {
      auto take = rest.first(std::min(piece, rest.size()));
      rest = rest.subspan(take.size());
      while (!take.empty()) {
        ChunkReader::Event ev = ChunkReader::Event::more;
        const std::size_t used = reader.feed(take, ev);
        take = take.subspan(used);
        if (ev == ChunkReader::Event::message) {
          auto msg = reader.take_message();
          const auto size = velmora::rtmp::control_value(msg.body.span());
          if (msg.type == velmora::rtmp::kMsgSetChunkSize && size) {
            try {
              reader.set_chunk_size(*size);
            } catch (const std::invalid_argument&) {
            }
          }
        }
        if (used == 0 && ev == ChunkReader::Event::more) break;
      }
    }
  } catch (const std::exception&) {
    // A malformed stream is refused by throwing; the connection that owns the reader closes.
  }
  return 0;
}
