/*
 * Runs the chunk parser as a state machine in which state_ says what the bytes in want_ mean.
 * Headers are gathered in scratch_ and payload goes directly into the body of the stream cur_
 * points to; once want_ is full, advance() interprets it and sets up the next request. Per-stream
 * headers and partial bodies live in streams_, so interleaved messages can resume. pending_ and
 * reserved_ must change together with a body's size and capacity, because the memory limits are
 * computed from them.
 */
#include "rtmp_server/wire/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/media_arena.h"
#include "rtmp_server/wire/byte_order.h"

namespace velmora::rtmp {

BasicHeader parse_basic_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw std::invalid_argument("empty basic header");
  BasicHeader h;
  h.fmt = bytes[0] >> 6;
  auto extra = basic_header_extra(bytes[0]);
  if (bytes.size() < 1 + extra) throw std::invalid_argument("basic header cut short");
  h.size = 1 + extra;
  // Two-byte ids cover 64 to 319. In the three-byte form the low byte comes first: 01 02 03 gives
  // 2 + 3 * 256 + 64 = 834.
  if (extra == 0)
    h.cs_id = bytes[0] & 0x3F;
  else if (extra == 1)
    h.cs_id = bytes[1] + 64u;
  else
    h.cs_id = bytes[1] + bytes[2] * 256u + 64u;
  return h;
}

ChunkReader::ChunkReader(Options options) : options_(options), chunk_size_(0) {
  set_chunk_size(options.chunk_size);
  expect(State::basic, 1);
}

void ChunkReader::set_chunk_size(std::uint32_t size) {
  if (!is_valid_chunk_size(size)) throw std::invalid_argument("chunk size out of range: " + std::to_string(size));
  chunk_size_ = size;
}

const ChunkHeader* ChunkReader::header(std::uint32_t cs_id) const {
  auto it = streams_.find(cs_id);
  return it == streams_.end() ? nullptr : &it->second.hdr;
}

void ChunkReader::expect(State s, std::size_t n) {
  state_ = s;
  filled_ = 0;
  want_ = std::span<std::uint8_t>(scratch_.data(), n);
}

// Needs chunk_left_ above 0, or want() would be empty. The piece is counted in size and pending_
// when requested, but leaves remaining only when advance() sees it filled.
void ChunkReader::expect_payload_piece() {
  state_ = State::payload;
  filled_ = 0;
  auto piece = std::min<std::size_t>(chunk_left_, kMaxPiece);
  auto& s = *cur_;
  auto old = s.size;
  auto need = old + piece;
  // Checked before the bytes are requested, so the limit bounds memory, not just what is kept.
  if (pending_ + piece > options_.max_pending_bytes)
    throw ChunkLimitError("unfinished messages exceed " + std::to_string(options_.max_pending_bytes) + " bytes");
  // Must run before the two counters move: grow_body() copies s.size bytes and takes pending_ as
  // the bytes already held, both without this piece.
  if (need > s.capacity) grow_body(need);
  pending_ += piece;
  s.size = need;
  want_ = std::span<std::uint8_t>(s.body.get() + old, piece);
}

// With 4096-byte chunks and an unused budget, a 3 MiB body gets 1 MiB at first, then 2 MiB, then 3
// MiB, copying 3 MiB in total.
void ChunkReader::grow_body(std::size_t need) {
  auto& s = *cur_;
  const std::size_t total = s.size + s.remaining;  // the announced length
  std::size_t cap;
  if (s.capacity == 0) {
    // Sized once for a usual message, on the header's word alone: only while the room reserved
    // ahead of the bytes on all chunk streams stays within the budget; past it, just the piece.
    cap = std::max(need, std::min(total, kInitialReserve));
    if ((reserved_ - pending_) + (cap - need) > kReserveBudget) cap = need;
  } else {
    // Doubles the bytes received, never past the announced length: the room ahead is never more
    // than the peer has sent, and each byte is copied a bounded number of times however the
    // message is cut.
    cap = std::max(need, std::min(total, 2 * s.size));
  }
  auto grown = new_media_body(cap, total);
  if (s.size > 0) std::memcpy(grown.get(), s.body.get(), s.size);
  moved_ += s.size;
  reserved_ += cap - s.capacity;
  s.body = std::move(grown);
  s.capacity = cap;
}

ChunkReader::Event ChunkReader::advance() {
  switch (state_) {
    case State::basic: {
      auto extra = basic_header_extra(scratch_[0]);
      fmt_ = scratch_[0] >> 6;
      if (extra == 0) {
        cs_id_ = scratch_[0] & 0x3F;
        return on_basic_complete();
      }
      // The first byte stays in scratch_[0] and the extra ones land behind it, so
      // parse_basic_header() can decode the whole header in one span.
      state_ = State::basic_ext;
      filled_ = 0;
      want_ = std::span<std::uint8_t>(scratch_.data() + 1, extra);
      return Event::more;
    }
    case State::basic_ext:
      cs_id_ = parse_basic_header(std::span<const std::uint8_t>(scratch_.data(), 1 + want_.size())).cs_id;
      return on_basic_complete();
    case State::msg_header:
      return on_msg_header_complete();
    case State::ext_ts:
      return on_ext_ts_complete();
    case State::payload: {
      // The size of want_ is taken as the bytes received, which is why advance() may only be
      // called on a full buffer. A 100000-byte chunk arrives as pieces of 65536 and 34464, and
      // only the last one reports an event.
      auto piece = static_cast<std::uint32_t>(want_.size());
      chunk_left_ -= piece;
      cur_->remaining -= piece;
      if (chunk_left_ > 0) {
        expect_payload_piece();
        return Event::more;
      }
      if (cur_->remaining == 0) return complete_message();
      expect(State::basic, 1);
      return Event::chunk_end;
    }
  }
  return Event::more;
}

ChunkReader::Event ChunkReader::on_basic_complete() {
  ++chunk_count_;
  auto it = streams_.find(cs_id_);
  // Looked up with find() so that an unknown id leaves no blank entry behind, which header() would
  // then report as seen.
  if (fmt_ == 3 && it == streams_.end()) {
    expect(State::basic, 1);
    return Event::chunk_skipped;
  }
  // The pointer outlives later insertions, since unordered_map does not move its elements when it
  // rehashes.
  cur_ = it == streams_.end() ? &streams_[cs_id_] : &it->second;
  if (fmt_ < 3) {
    expect(State::msg_header, message_header_size(fmt_));
    return Event::more;
  }
  // The four bytes are present on continuation chunks too, so they must be consumed here or they
  // would be read as payload.
  if (cur_->hdr.extended) {
    expect(State::ext_ts, 4);
    return Event::more;
  }
  return apply_fmt3(false, 0);
}

ChunkReader::Event ChunkReader::on_msg_header_complete() {
  const std::uint8_t* p = scratch_.data();
  auto field = load_be24(p);
  if (field == 0xFFFFFF) {
    // Keep the rest of the header where it is; the 4 extended bytes go after it in scratch_.
    pending_field_ = field;
    state_ = State::ext_ts;
    filled_ = 0;
    want_ = std::span<std::uint8_t>(scratch_.data() + 11, 4);
    return Event::more;
  }
  return apply_full_header(field, false);
}

ChunkReader::Event ChunkReader::on_ext_ts_complete() {
  // A fmt 3 chunk has no message header, so its extension was read at the start of scratch_; for
  // the other formats it sits at offset 11.
  if (fmt_ == 3) return apply_fmt3(true, load_be32(scratch_.data()));
  return apply_full_header(load_be32(scratch_.data() + 11), true);
}

ChunkReader::Event ChunkReader::apply_full_header(std::uint32_t value, bool extended) {
  const std::uint8_t* p = scratch_.data();
  auto& h = cur_->hdr;
  switch (fmt_) {
    case 0:
      h.timestamp = value;
      h.timestamp_delta = value;
      h.msg_length = load_be24(p + 3);
      h.msg_type = p[6];
      h.msg_stream_id = load_le32(p + 7);
      break;
    case 1:
      h.timestamp += value;  // unsigned: wraps at 32 bits
      h.timestamp_delta = value;
      h.msg_length = load_be24(p + 3);
      h.msg_type = p[6];
      break;
    // A fmt 2 header carries only the delta, so length, type and message stream id stay as the
    // previous header left them.
    default:
      h.timestamp += value;
      h.timestamp_delta = value;
      break;
  }
  h.extended = extended;
  bool in_progress = cur_->remaining > 0;
  // When a message is continued, remaining keeps counting down from the length it started with,
  // even if this header changed msg_length.
  if (!in_progress || (options_.full_header_restarts_message && fmt_ <= 1)) start_message(h.msg_length);
  return start_chunk_data();
}

ChunkReader::Event ChunkReader::apply_fmt3(bool has_ext, std::uint32_t ext_value) {
  auto& h = cur_->hdr;
  if (cur_->remaining == 0) {
    // A fmt 3 chunk that starts a new message repeats the previous delta; when the chunk stream
    // uses extended timestamps the 4 bytes it carries are that delta.
    auto delta = has_ext ? ext_value : h.timestamp_delta;
    h.timestamp += delta;
    h.timestamp_delta = delta;
    start_message(h.msg_length);
  }
  return start_chunk_data();
}

void ChunkReader::start_message(std::uint32_t length) {
  // Any partial body is released first, so its bytes no longer count against the limits when the
  // new message asks for room.
  drop_body();
  if (length > options_.max_message_bytes)
    throw ChunkLimitError("message of " + std::to_string(length) + " bytes exceeds the limit of " +
                          std::to_string(options_.max_message_bytes));
  cur_->remaining = length;
}

void ChunkReader::drop_body() {
  pending_ -= cur_->size;
  reserved_ -= cur_->capacity;
  cur_->body.reset();
  cur_->size = cur_->capacity = 0;
  cur_->remaining = 0;
}

ChunkReader::Event ChunkReader::start_chunk_data() {
  if (cur_->remaining == 0) return complete_message();
  // The chunk size is read once per chunk, so a change takes effect at the next one. A 5000-byte
  // message at size 4096 is read as 4096 and then 904 bytes.
  chunk_left_ = std::min(cur_->remaining, chunk_size_);
  expect_payload_piece();
  return Event::more;
}

// Hands the body over without copying and keeps hdr, which later fmt 1, 2 and 3 chunks build on.
// message_ is overwritten by the next completed message, so it must be taken before then.
ChunkReader::Event ChunkReader::complete_message() {
  auto& h = cur_->hdr;
  message_.cs_id = cs_id_;
  message_.type = h.msg_type;
  message_.stream_id = h.msg_stream_id;
  message_.timestamp = h.timestamp;
  pending_ -= cur_->size;
  reserved_ -= cur_->capacity;
  message_.body = SharedBytes(std::move(cur_->body), cur_->size);
  cur_->body.reset();
  cur_->size = cur_->capacity = 0;
  expect(State::basic, 1);
  return Event::message;
}

std::size_t ChunkReader::feed(std::span<const std::uint8_t> bytes, Event& event) {
  std::size_t used = 0;
  event = Event::more;
  while (used < bytes.size()) {
    auto w = want();
    auto n = std::min(w.size(), bytes.size() - used);
    std::memcpy(w.data(), bytes.data() + used, n);
    used += n;
    // The input ended inside a request; filled_ remembers the progress, so after 5 of 11 header
    // bytes the next want() offers the other 6.
    if (n < w.size()) {
      filled_ += n;
      break;
    }
    event = advance();
    if (event != Event::more) break;
  }
  return used;
}

}  // namespace velmora::rtmp
