/*
 * Converts between AMF0 bytes and value trees, both ways. Encoders append to the caller's buffer,
 * with encode choosing by type and recursing through properties and items. Decoding goes through a
 * reader whose cursor moves in take, which holds the bounds check that the read and skip paths
 * share. Reading builds a tree, while skipping walks the same layouts without building one, so a
 * change to a type's layout has to be made in the encoder, read_value and skip_value together. The
 * reply summary mixes the two and turns malformed input into a partial result, where decode_all
 * and decode_command let the exception out.
 */
#include "rtmp_server/wire/amf0.h"

#include <cmath>

#include "rtmp_server/wire/byte_order.h"

namespace velmora::rtmp {

namespace {

// Deep enough for any real metadata; bounded so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 32;
// An empty key (two zero length bytes) followed by the object_end marker. Objects and ECMA arrays
// both close with it.
constexpr std::uint8_t kObjectEnd[3] = {0x00, 0x00, 0x09};

// A key is a bare 16-bit length and its bytes, with no marker in front, unlike a string value. The
// size test comes first because the cast would otherwise wrap: 65536 would be written as length 0.
void append_key(Bytes& out, std::string_view key) {
  if (key.size() > 0xFFFF) throw Amf0Error("AMF0 key longer than 65535 bytes");
  append_be16(out, static_cast<std::uint16_t>(key.size()));
  append_bytes(out, key.data(), key.size());
}

// Shared tail of objects and ECMA arrays; the caller has already written the marker, and the count
// if there is one. Properties go out in vector order and duplicate keys are kept. If a key or
// value throws midway, the bytes appended so far stay in `out`.
void append_properties(Bytes& out, const Amf0Object& props) {
  for (auto& p : props) {
    append_key(out, p.key);
    encode(out, p.value);
  }
  append_bytes(out, kObjectEnd, 3);
}

// Length of the UTF-8 sequence at s[i] when it is valid, else 0 and `skip` = bytes to drop.
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t i, std::size_t& skip) {
  std::uint8_t b = s[i];
  if (b < 0x80) return 1;
  std::size_t need;
  // Allowed range of the first continuation byte. Some lead bytes narrow it below; later
  // continuation bytes take the full 0x80 to 0xBF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // After 0xE0 a lower second byte would be an overlong form of a shorter sequence; after 0xED a
    // higher one would encode a surrogate (U+D800 to U+DFFF).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    // The same idea for four bytes: 0xF0 excludes overlong forms, 0xF4 excludes code points above
    // U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 upwards cannot start a sequence, so just this
    // byte is dropped.
    skip = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    std::uint8_t first_lo = k == 0 ? lo : 0x80, first_hi = k == 0 ? hi : 0xBF;
    // The end of the span counts as a bad byte, so a cut-off sequence is invalid. For E2 82 41 the
    // check fails at 41 with j = i + 2: skip is 2, and the 41 is examined next as a character of
    // its own.
    if (j >= s.size() || s[j] < first_lo || s[j] > first_hi) {
      skip = j - i;  // the lead byte and the continuation bytes that were still valid
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

Amf0Value Amf0Value::make_number(double v) {
  Amf0Value x;
  x.type = Amf0Marker::number;
  x.number = v;
  return x;
}
Amf0Value Amf0Value::make_boolean(bool v) {
  Amf0Value x;
  x.type = Amf0Marker::boolean;
  x.boolean = v;
  return x;
}
Amf0Value Amf0Value::make_string(std::string v) {
  Amf0Value x;
  x.type = Amf0Marker::string;
  x.string = std::move(v);
  return x;
}
// Factories do not check lengths; the limits are applied when the value is encoded.
Amf0Value Amf0Value::make_long_string(std::string v) {
  Amf0Value x;
  x.type = Amf0Marker::long_string;
  x.string = std::move(v);
  return x;
}
// A default-constructed value already has type null.
Amf0Value Amf0Value::make_null() { return Amf0Value{}; }
Amf0Value Amf0Value::make_undefined() {
  Amf0Value x;
  x.type = Amf0Marker::undefined;
  return x;
}
Amf0Value Amf0Value::make_object(std::vector<Amf0Property> props) {
  Amf0Value x;
  x.type = Amf0Marker::object;
  x.properties = std::move(props);
  return x;
}
Amf0Value Amf0Value::make_ecma_array(std::vector<Amf0Property> props) {
  Amf0Value x;
  x.type = Amf0Marker::ecma_array;
  x.properties = std::move(props);
  return x;
}
Amf0Value Amf0Value::make_strict_array(std::vector<Amf0Value> items) {
  Amf0Value x;
  x.type = Amf0Marker::strict_array;
  x.items = std::move(items);
  return x;
}

// With duplicate keys the first in wire order wins. The pointer refers into `properties`, so
// changing that vector can invalidate it. Types without properties have an empty vector and give
// nullptr.
const Amf0Value* Amf0Value::find(std::string_view key) const {
  for (auto& p : properties)
    if (p.key == key) return &p.value;
  return nullptr;
}

// Compares the type and then just the members that type uses. A string and a long_string with the
// same text are therefore unequal, as are an object and an ECMA array with the same properties,
// and property order matters.
bool operator==(const Amf0Value& a, const Amf0Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Amf0Marker::number:
    case Amf0Marker::reference:
      // NaN never equals itself under ==, so two NaN numbers are matched explicitly.
      return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
    case Amf0Marker::date:
      return a.number == b.number && a.date_timezone == b.date_timezone;
    case Amf0Marker::boolean: return a.boolean == b.boolean;
    case Amf0Marker::string:
    case Amf0Marker::long_string: return a.string == b.string;
    case Amf0Marker::object:
    case Amf0Marker::ecma_array: return a.properties == b.properties;
    case Amf0Marker::strict_array: return a.items == b.items;
    // Null and undefined carry no data, so equal types are enough.
    default: return true;
  }
}

void append_number(Bytes& out, double v) {
  out.push_back(static_cast<std::uint8_t>(Amf0Marker::number));
  append_be_double(out, v);
}

void append_boolean(Bytes& out, bool v) {
  out.push_back(static_cast<std::uint8_t>(Amf0Marker::boolean));
  out.push_back(v ? 1 : 0);
}

// The length is checked before the marker is written, so a throw leaves `out` as it was. Longer
// text is not switched to the long form; the caller has to choose long_string.
void append_string(Bytes& out, std::string_view s) {
  if (s.size() > 0xFFFF) throw Amf0Error("AMF0 string longer than 65535 bytes");
  out.push_back(static_cast<std::uint8_t>(Amf0Marker::string));
  append_be16(out, static_cast<std::uint16_t>(s.size()));
  append_bytes(out, s.data(), s.size());
}

void append_null(Bytes& out) { out.push_back(static_cast<std::uint8_t>(Amf0Marker::null)); }

void append_object(Bytes& out, const Amf0Object& props) {
  out.push_back(static_cast<std::uint8_t>(Amf0Marker::object));
  append_properties(out, props);
}

// The count is written from the number of properties, yet the end marker still follows, because
// readers here find the end by that marker.
void append_ecma_array(Bytes& out, const Amf0Object& props) {
  out.push_back(static_cast<std::uint8_t>(Amf0Marker::ecma_array));
  append_be32(out, static_cast<std::uint32_t>(props.size()));
  append_properties(out, props);
}

void encode(Bytes& out, const Amf0Value& v) {
  switch (v.type) {
    case Amf0Marker::number: append_number(out, v.number); return;
    case Amf0Marker::boolean: append_boolean(out, v.boolean); return;
    case Amf0Marker::string: append_string(out, v.string); return;
    case Amf0Marker::long_string:
      if (v.string.size() > 0xFFFFFFFFu) throw Amf0Error("AMF0 long string too long");
      out.push_back(static_cast<std::uint8_t>(Amf0Marker::long_string));
      append_be32(out, static_cast<std::uint32_t>(v.string.size()));
      append_bytes(out, v.string.data(), v.string.size());
      return;
    case Amf0Marker::object: append_object(out, v.properties); return;
    case Amf0Marker::ecma_array: append_ecma_array(out, v.properties); return;
    case Amf0Marker::strict_array:
      out.push_back(static_cast<std::uint8_t>(Amf0Marker::strict_array));
      append_be32(out, static_cast<std::uint32_t>(v.items.size()));
      // Items have no keys and no end marker, so the count written above is what tells a reader
      // where the array stops.
      for (auto& item : v.items) encode(out, item);
      return;
    case Amf0Marker::date:
      out.push_back(static_cast<std::uint8_t>(Amf0Marker::date));
      append_be_double(out, v.number);
      // The signed offset is written as its two's complement bits: -60 becomes 0xFFC4, and the
      // reader's cast back to int16 restores -60.
      append_be16(out, static_cast<std::uint16_t>(v.date_timezone));
      return;
    case Amf0Marker::reference:
      out.push_back(static_cast<std::uint8_t>(Amf0Marker::reference));
      append_be16(out, static_cast<std::uint16_t>(v.number));
      return;
    case Amf0Marker::undefined: out.push_back(static_cast<std::uint8_t>(Amf0Marker::undefined)); return;
    case Amf0Marker::null:
    // object_end is a terminator and not a value, so a value holding that type is written as null.
    case Amf0Marker::object_end: append_null(out); return;
  }
}

// Moves the cursor past n bytes and returns a pointer to the first of them. pos_ never exceeds the
// size, so the subtraction cannot wrap, whereas pos_ + n might for a large wire length. On a throw
// the cursor stays put. The pointer refers to the caller's bytes and lives as long as they do.
const std::uint8_t* Amf0Reader::take(std::size_t n) {
  if (bytes_.size() - pos_ < n) throw Amf0Error("AMF0 value runs past the end of the data");
  auto p = bytes_.data() + pos_;
  pos_ += n;
  return p;
}

std::string Amf0Reader::read_utf8(std::size_t len) {
  auto p = take(len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

Amf0Value Amf0Reader::read() { return read_value(0); }

std::vector<Amf0Property> Amf0Reader::read_properties(int depth) {
  std::vector<Amf0Property> props;
  for (;;) {
    auto key_len = load_be16(take(2));
    if (key_len == 0) {
      // A zero key length is ambiguous: followed by object_end it closes the object, otherwise it
      // is a real property with an empty key and falls through to be read as one.
      if (bytes_.size() - pos_ >= 1 && bytes_[pos_] == static_cast<std::uint8_t>(Amf0Marker::object_end)) {
        ++pos_;
        return props;
      }
      if (at_end()) throw Amf0Error("AMF0 object without its end marker");
    }
    Amf0Property p;
    p.key = read_utf8(key_len);
    p.value = read_value(depth + 1);
    props.push_back(std::move(p));
  }
}

Amf0Value Amf0Reader::read_value(int depth) {
  // Top-level values have depth 0 and each container adds one, so depth 32 is accepted and 33
  // throws.
  if (depth > kMaxDepth) throw Amf0Error("AMF0 values nested too deeply");
  auto marker = *take(1);
  Amf0Value v;
  switch (static_cast<Amf0Marker>(marker)) {
    case Amf0Marker::number: return Amf0Value::make_number(load_be_double(take(8)));
    case Amf0Marker::boolean: return Amf0Value::make_boolean(*take(1) != 0);
    case Amf0Marker::string: {
      auto len = load_be16(take(2));
      return Amf0Value::make_string(read_utf8(len));
    }
    case Amf0Marker::long_string: {
      auto len = load_be32(take(4));
      return Amf0Value::make_long_string(read_utf8(len));
    }
    case Amf0Marker::object: return Amf0Value::make_object(read_properties(depth));
    case Amf0Marker::ecma_array: {
      // Taken all the same, since the cursor must pass these four bytes to reach the first key.
      take(4);  // the count is advisory; the end marker ends the array
      return Amf0Value::make_ecma_array(read_properties(depth));
    }
    case Amf0Marker::strict_array: {
      auto count = load_be32(take(4));
      // Every item takes at least one byte: a count beyond the bytes left is malformed.
      if (count > bytes_.size() - pos_) throw Amf0Error("AMF0 strict array count runs past the end of the data");
      std::vector<Amf0Value> items;
      // Reserved after the check above, so a count larger than the remaining bytes never reaches
      // the allocation.
      items.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) items.push_back(read_value(depth + 1));
      return Amf0Value::make_strict_array(std::move(items));
    }
    case Amf0Marker::date: {
      v.type = Amf0Marker::date;
      v.number = load_be_double(take(8));
      v.date_timezone = static_cast<std::int16_t>(load_be16(take(2)));
      return v;
    }
    case Amf0Marker::reference: {
      v.type = Amf0Marker::reference;
      v.number = load_be16(take(2));
      return v;
    }
    case Amf0Marker::null: return Amf0Value::make_null();
    case Amf0Marker::undefined: return Amf0Value::make_undefined();
    // An object_end marker in value position ends up here too; it is accepted solely after an
    // empty key.
    default: break;
  }
  throw Amf0Error("unsupported AMF0 marker " + std::to_string(marker));
}

std::uint8_t Amf0Reader::peek() const {
  if (at_end()) throw Amf0Error("AMF0 value runs past the end of the data");
  return bytes_[pos_];
}

void Amf0Reader::skip() { skip_value(0); }

// Follows read_properties step for step, including the empty key case, so that skipping and
// reading stop at the same byte.
void Amf0Reader::skip_properties(int depth) {
  for (;;) {
    auto key_len = load_be16(take(2));
    if (key_len == 0) {
      if (bytes_.size() - pos_ >= 1 && bytes_[pos_] == static_cast<std::uint8_t>(Amf0Marker::object_end)) {
        ++pos_;
        return;
      }
      if (at_end()) throw Amf0Error("AMF0 object without its end marker");
    }
    take(key_len);
    skip_value(depth + 1);
  }
}

void Amf0Reader::skip_value(int depth) {
  if (depth > kMaxDepth) throw Amf0Error("AMF0 values nested too deeply");
  auto marker = *take(1);
  switch (static_cast<Amf0Marker>(marker)) {
    case Amf0Marker::number: take(8); return;
    case Amf0Marker::boolean: take(1); return;
    // The inner take reads the length and the outer one steps over the text: 02 00 03 and three
    // characters move the cursor 6 bytes, marker included.
    case Amf0Marker::string: take(load_be16(take(2))); return;
    case Amf0Marker::long_string: take(load_be32(take(4))); return;
    case Amf0Marker::object: skip_properties(depth); return;
    case Amf0Marker::ecma_array:
      take(4);
      skip_properties(depth);
      return;
    case Amf0Marker::strict_array: {
      auto count = load_be32(take(4));
      if (count > bytes_.size() - pos_) throw Amf0Error("AMF0 strict array count runs past the end of the data");
      for (std::uint32_t i = 0; i < count; ++i) skip_value(depth + 1);
      return;
    }
    // Eight bytes of double and two of time zone.
    case Amf0Marker::date: take(10); return;
    case Amf0Marker::reference: take(2); return;
    case Amf0Marker::null:
    case Amf0Marker::undefined: return;
    default: break;
  }
  throw Amf0Error("unsupported AMF0 marker " + std::to_string(marker));
}

// Reads the properties of a top-level object for summarize_reply, keeping only two strings.
struct Amf0Scan {
  // Expects the cursor just past the object's header and leaves it after the end marker. It goes
  // on to the end of the object even when both strings are found, so a later object can still be
  // read from the right place.
  static void object(Amf0Reader& r, Amf0ReplySummary& out) {
    for (;;) {
      auto key_len = load_be16(r.take(2));
      if (key_len == 0) {
        if (r.bytes_.size() - r.pos_ >= 1 && r.bytes_[r.pos_] == static_cast<std::uint8_t>(Amf0Marker::object_end)) {
          ++r.pos_;
          return;
        }
        if (r.at_end()) throw Amf0Error("AMF0 object without its end marker");
      }
      auto key = reinterpret_cast<const char*>(r.take(key_len));
      // A view into the body, not a copy; it stays valid while the reader moves on.
      std::string_view k(key, key_len);
      auto* wanted = k == "level" ? &out.level : k == "code" ? &out.code : nullptr;
      // The first plain string under a key is kept and later duplicates are skipped. A wanted key
      // with another type, long_string included, is skipped as well and leaves the field open for
      // a later match.
      if (wanted && !*wanted && r.peek() == static_cast<std::uint8_t>(Amf0Marker::string)) {
        r.take(1);
        auto len = load_be16(r.take(2));
        auto text = reinterpret_cast<const char*>(r.take(len));
        *wanted = std::string(text, std::min<std::size_t>(len, Amf0ReplySummary::kMaxSummaryText));
      } else {
        // Depth 1, as a property of a top-level object has in read_properties, so the nesting
        // limit is the same on both paths.
        r.skip_value(1);
      }
    }
  }
};

// Never lets an Amf0Error out. For a string, the number 1, a null and an object with "level" and
// "code", it skips the name, stores 1, skips the null and scans the object. An empty body makes
// the first peek throw and gives an empty summary.
Amf0ReplySummary summarize_reply(std::span<const std::uint8_t> body) {
  Amf0ReplySummary out;
  try {
    Amf0Reader r(body);
    if (r.peek() != static_cast<std::uint8_t>(Amf0Marker::string)) return out;
    r.skip();
    if (r.at_end()) return out;
    if (r.peek() == static_cast<std::uint8_t>(Amf0Marker::number))
      out.transaction_id = r.read().number;
    else
      r.skip();
    // Stops as soon as both strings are known; malformed bytes after that point are never looked
    // at.
    while (!r.at_end() && !(out.level && out.code)) {
      auto marker = static_cast<Amf0Marker>(r.peek());
      if (marker == Amf0Marker::object || marker == Amf0Marker::ecma_array) {
        // The header is the marker alone for an object, and the marker plus the four-byte count
        // for an ECMA array.
        r.take(marker == Amf0Marker::object ? 1 : 5);
        Amf0Scan::object(r, out);
      } else {
        r.skip();
      }
    }
  } catch (const Amf0Error&) {
    // What was read before the malformed value stands.
  }
  return out;
}

std::vector<Amf0Value> decode_all(std::span<const std::uint8_t> bytes) {
  Amf0Reader r(bytes);
  std::vector<Amf0Value> out;
  while (!r.at_end()) out.push_back(r.read());
  return out;
}

Amf0Command decode_command(std::span<const std::uint8_t> body) {
  Amf0Reader r(body);
  auto name = r.read();
  // is_string accepts the long form too, so a name sent as long_string passes.
  if (!name.is_string()) throw Amf0Error("command message does not start with a string");
  Amf0Command c;
  c.name = std::move(name.string);
  if (r.at_end()) throw Amf0Error("command message without a transaction id");
  auto txn = r.read();
  if (!txn.is_number()) throw Amf0Error("command transaction id is not a number");
  // What follows lands in args in wire order, so the command object, when sent, is args[0]. No
  // arguments at all is accepted.
  c.transaction_id = txn.number;
  while (!r.at_end()) c.args.push_back(r.read());
  return c;
}

// Empty input is valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t skip = 0;
    auto n = utf8_sequence(bytes, i, skip);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_drop_invalid(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t skip = 0;
    auto n = utf8_sequence(bytes, i, skip);
    if (n == 0) {
      // skip is at least 1 whenever the length is 0, so the loop always advances. Nothing is put
      // in place of the dropped bytes: 61 FF 62 becomes "ab".
      i += skip;
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
    i += n;
  }
  return out;
}

}  // namespace velmora::rtmp
