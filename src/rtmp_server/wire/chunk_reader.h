#pragma once
// Incremental, socket-free RTMP chunk-stream reader: basic headers (1-3 bytes), the four message
// header formats, extended timestamps, and reassembly of interleaved chunk streams.
//
// Two ways to drive it:
//  - Pull (a coroutine reading a socket): loop { auto buf = r.want(); co_await read_exact(buf);
//    switch (r.advance()) { case Event::message: use(r.take_message()); ... } }. want() is never
//    empty; payload spans point straight into the message body, so the bytes are read once into
//    the buffer that becomes the message's SharedBytes (no copy after reassembly).
//  - Push (tests, benchmarks): n = r.feed(bytes, ev) copies what it can and stops at the first
//    event other than Event::more; call again with the rest.
// Between events the owner may call set_chunk_size() (after a Set Chunk Size message): it applies
// from the next chunk on.
//
// A body is allocated once from its announced length, up to kInitialReserve, and is never
// zero-filled; payload is requested in pieces of at most kMaxPiece. That first allocation reserves
// room ahead of the bytes only while such room stays within kReserveBudget across all chunk
// streams, so headers alone cannot make the reader hold memory the peer has not sent. A body that
// outgrows it doubles what has arrived (never past its announced length), so the room ahead is at
// most the bytes received and the copying is linear in them: bodies hold at most twice their bytes
// plus kReserveBudget.
//
// Timestamps: a fmt 0 header sets the absolute time; fmt 1/2 add their delta; a fmt 3 chunk that
// starts a new message adds the chunk stream's previous delta (a fmt 0 header's delta is its own
// timestamp), or the 4-byte extended value it carries. Sums wrap at 32 bits, as RTMP time does.
//
// Limits (Options): a message announced longer than max_message_bytes, or body bytes of unfinished
// messages across all chunk streams beyond max_pending_bytes, throw ChunkLimitError; the reader is
// unusable afterwards and its owner closes the connection.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "rtmp_server/wire/message.h"

namespace velmora::rtmp {

// The last header seen on one chunk stream.
struct ChunkHeader {
  std::uint32_t timestamp = 0;     // absolute, ms, wraps at 32 bits
  std::uint32_t msg_length = 0;
  std::uint8_t msg_type = 0;
  std::uint32_t msg_stream_id = 0;
  std::uint32_t timestamp_delta = 0;
  bool extended = false;           // the latest fmt 0/1/2 header carried an extended timestamp
};

// Chunk stream id and header format of a basic header. `size` is 1, 2 or 3 bytes.
struct BasicHeader {
  int fmt = 0;
  std::uint32_t cs_id = 0;
  std::size_t size = 1;
};

// Extra basic-header bytes that follow the first byte (0, 1 or 2).
inline std::size_t basic_header_extra(std::uint8_t first) {
  auto field = first & 0x3F;
  return field == 0 ? 1 : field == 1 ? 2 : 0;
}
// Decodes a complete basic header (1 + basic_header_extra(bytes[0]) bytes).
BasicHeader parse_basic_header(std::span<const std::uint8_t> bytes);
// Message header size for a format: 11, 7, 3, 0.
inline std::size_t message_header_size(int fmt) {
  static constexpr std::size_t kSizes[4] = {11, 7, 3, 0};
  return kSizes[fmt & 3];
}

// A peer exceeded one of the reader's memory limits.
class ChunkLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChunkReader {
 public:
  enum class Event : std::uint8_t {
    more,           // nothing to report: read want() next
    chunk_skipped,  // fmt 3 on a chunk stream with no previous header: nothing more of it is read
    chunk_end,      // a chunk's data is in; its message is still incomplete
    message,        // a chunk completed a message: take_message()
  };
  struct Options {
    std::uint32_t chunk_size = kDefaultChunkSize;
    // When true a fmt 0 or 1 header always starts a new message, dropping a partial one; when false
    // (the ingest) any chunk that arrives while a message is in progress continues it.
    bool full_header_restarts_message = false;
    // Longest message body accepted.
    std::uint32_t max_message_bytes = kMaxMessageLength;
    // Body bytes held by all unfinished messages together.
    std::size_t max_pending_bytes = 32u * 1024 * 1024;
  };
  static constexpr std::size_t kMaxPiece = 64 * 1024;
  static constexpr std::size_t kInitialReserve = 1024 * 1024;
  static constexpr std::size_t kReserveBudget = 4 * 1024 * 1024;

  ChunkReader() : ChunkReader(Options{}) {}
  explicit ChunkReader(Options options);

  // The bytes to read next (never empty).
  std::span<std::uint8_t> want() { return {want_.data() + filled_, want_.size() - filled_}; }
  // Call once want() has been filled completely.
  Event advance();
  // Push form: copies up to bytes.size() into want() and advances; returns bytes used and stops at
  // the first event that is not Event::more (reported in `event`).
  std::size_t feed(std::span<const std::uint8_t> bytes, Event& event);
  // The message of the latest Event::message.
  RtmpMessage take_message() { return std::move(message_); }

  // 1 to 0x7FFFFFFF; anything else throws std::invalid_argument.
  void set_chunk_size(std::uint32_t size);
  std::uint32_t chunk_size() const { return chunk_size_; }
  // Chunks whose basic header has been read.
  std::uint64_t chunk_count() const { return chunk_count_; }
  // Format and chunk stream of the chunk being read or just finished.
  int fmt() const { return fmt_; }
  std::uint32_t cs_id() const { return cs_id_; }
  // Body bytes still missing from the message of the latest chunk (0 once it is complete): the
  // peer has at least this much to send before that message can be used.
  std::size_t message_remaining() const {
    if (!cur_) return 0;
    return cur_->remaining - (state_ == State::payload ? filled_ : 0);
  }
  // True when no byte of a chunk has been read since the last chunk ended.
  bool at_chunk_start() const { return state_ == State::basic && filled_ == 0; }
  // Last header of a chunk stream, or nullptr for one not seen.
  const ChunkHeader* header(std::uint32_t cs_id) const;
  // Body bytes held in messages still being reassembled (all chunk streams).
  std::size_t pending_bytes() const { return pending_; }
  // Memory allocated for those bodies: the bytes above plus room reserved ahead of them.
  std::size_t held_bytes() const { return reserved_; }
  // Body bytes copied into a larger allocation as bodies grew, since construction.
  std::uint64_t moved_bytes() const { return moved_; }

 private:
  enum class State : std::uint8_t { basic, basic_ext, msg_header, ext_ts, payload };
  struct Stream {
    ChunkHeader hdr;
    std::shared_ptr<std::uint8_t[]> body;
    std::size_t size = 0;      // body bytes received or being read
    std::size_t capacity = 0;  // bytes allocated for the body
    std::uint32_t remaining = 0;  // body bytes still missing; 0 = no message in progress
  };

  void expect(State s, std::size_t n);
  void expect_payload_piece();
  Event on_basic_complete();
  Event on_msg_header_complete();
  Event on_ext_ts_complete();
  Event apply_full_header(std::uint32_t field, bool extended);
  Event apply_fmt3(bool has_ext, std::uint32_t ext_value);
  Event start_chunk_data();
  Event complete_message();
  void start_message(std::uint32_t length);
  void drop_body();
  // Makes room for `need` bytes of the current body.
  void grow_body(std::size_t need);

  Options options_;
  std::uint32_t chunk_size_;
  std::uint64_t chunk_count_ = 0;
  State state_ = State::basic;
  std::array<std::uint8_t, 16> scratch_{};
  std::span<std::uint8_t> want_;
  std::size_t filled_ = 0;
  int fmt_ = 0;
  std::uint32_t cs_id_ = 0;
  std::uint32_t pending_field_ = 0;  // 24-bit timestamp / delta field of a header awaiting its extension
  Stream* cur_ = nullptr;
  std::uint32_t chunk_left_ = 0;     // payload bytes of the current chunk still to read
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::size_t pending_ = 0;          // sum of the body sizes in streams_
  std::size_t reserved_ = 0;         // sum of the body capacities in streams_
  std::uint64_t moved_ = 0;
  RtmpMessage message_;
};

}  // namespace velmora::rtmp
