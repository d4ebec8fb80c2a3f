#pragma once
// AMF0 values: encoders, a decoder, and command-message helpers.
//
// Encoding: append_string(out, "connect"); append_number(out, 1); append_object(out, {{"app",
// Amf0Value::string("live")}}); or encode(out, value) for any Amf0Value. Strings and keys longer
// than 65535 UTF-8 bytes throw Amf0Error (use Amf0Value::long_string for those).
// Decoding: Amf0Reader r(bytes); while (!r.at_end()) values.push_back(r.read()); any malformed or
// truncated input throws Amf0Error, never reads past the span, and nesting is depth-limited.
// decode_command(body) splits a command message into name, transaction id and the rest;
// encode_command(name, txn, {args}) builds one.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::rtmp {

enum class Amf0Marker : std::uint8_t {
  number = 0x00,
  boolean = 0x01,
  string = 0x02,
  object = 0x03,
  null = 0x05,
  undefined = 0x06,
  reference = 0x07,
  ecma_array = 0x08,
  object_end = 0x09,
  strict_array = 0x0A,
  date = 0x0B,
  long_string = 0x0C,
};

class Amf0Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Amf0Property;
struct Amf0ReplySummary;

// One AMF0 value. Only the members that belong to `type` are meaningful.
struct Amf0Value {
  Amf0Marker type = Amf0Marker::null;
  double number = 0;            // number; date (ms since epoch); reference (index)
  bool boolean = false;
  std::string string;           // string, long_string
  std::vector<Amf0Property> properties;  // object, ecma_array (in wire order)
  std::vector<Amf0Value> items;          // strict_array
  std::int16_t date_timezone = 0;

  static Amf0Value make_number(double v);
  static Amf0Value make_boolean(bool v);
  static Amf0Value make_string(std::string v);
  static Amf0Value make_long_string(std::string v);
  static Amf0Value make_null();
  static Amf0Value make_undefined();
  static Amf0Value make_object(std::vector<Amf0Property> props);
  static Amf0Value make_ecma_array(std::vector<Amf0Property> props);
  static Amf0Value make_strict_array(std::vector<Amf0Value> items);

  bool is_number() const { return type == Amf0Marker::number; }
  bool is_string() const { return type == Amf0Marker::string || type == Amf0Marker::long_string; }
  bool is_null() const { return type == Amf0Marker::null || type == Amf0Marker::undefined; }
  bool is_object() const { return type == Amf0Marker::object || type == Amf0Marker::ecma_array; }
  // Property by key (object / ecma array), or nullptr.
  const Amf0Value* find(std::string_view key) const;

  friend bool operator==(const Amf0Value&, const Amf0Value&);
};

struct Amf0Property {
  std::string key;
  Amf0Value value;
  friend bool operator==(const Amf0Property&, const Amf0Property&) = default;
};

using Amf0Object = std::vector<Amf0Property>;

// Encoders (append to `out`).
void append_number(std::vector<std::uint8_t>& out, double v);
void append_boolean(std::vector<std::uint8_t>& out, bool v);
void append_string(std::vector<std::uint8_t>& out, std::string_view s);
void append_null(std::vector<std::uint8_t>& out);
void append_object(std::vector<std::uint8_t>& out, const Amf0Object& props);
void append_ecma_array(std::vector<std::uint8_t>& out, const Amf0Object& props);
void encode(std::vector<std::uint8_t>& out, const Amf0Value& value);
// A command message body as a client sends one: the name, the transaction id, a null command
// object, then `args` (Amf0Values).
template <class... Values>
std::vector<std::uint8_t> encode_command(std::string_view name, double transaction_id, const Values&... args) {
  std::vector<std::uint8_t> out;
  append_string(out, name);
  append_number(out, transaction_id);
  append_null(out);
  (encode(out, args), ...);
  return out;
}

class Amf0Reader {
 public:
  explicit Amf0Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Amf0Value read();
  // Steps over one value without building it: cost in proportion to its bytes, nothing allocated.
  void skip();
  // The next value's marker byte, not consumed (throws at the end).
  std::uint8_t peek() const;
  bool at_end() const { return pos_ >= bytes_.size(); }
  std::size_t offset() const { return pos_; }

 private:
  Amf0Value read_value(int depth);
  std::vector<Amf0Property> read_properties(int depth);
  void skip_value(int depth);
  void skip_properties(int depth);
  friend struct Amf0Scan;
  friend Amf0ReplySummary summarize_reply(std::span<const std::uint8_t> body);
  std::string read_utf8(std::size_t len);
  const std::uint8_t* take(std::size_t n);
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Every value of a body (throws Amf0Error on malformed input).
std::vector<Amf0Value> decode_all(std::span<const std::uint8_t> bytes);

// A command message: name, transaction id, then the command object and further arguments.
struct Amf0Command {
  std::string name;
  double transaction_id = 0;
  std::vector<Amf0Value> args;
};
// Throws Amf0Error when the body does not start with a string and a number.
Amf0Command decode_command(std::span<const std::uint8_t> body);

// What a peer's reply says, read without building the values that do not matter: the transaction
// id (when the second value is a number) and the first "level" and "code" strings among the
// properties of the top-level objects. Cost is in proportion to the body; each string kept is cut
// to kMaxSummaryText bytes. A malformed value ends the scan; what was read before it stands.
struct Amf0ReplySummary {
  static constexpr std::size_t kMaxSummaryText = 256;
  std::optional<double> transaction_id;
  std::optional<std::string> level;
  std::optional<std::string> code;
};
Amf0ReplySummary summarize_reply(std::span<const std::uint8_t> body);

// UTF-8 helpers for names taken off the wire.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// The bytes with every invalid UTF-8 sequence left out.
std::string utf8_drop_invalid(std::span<const std::uint8_t> bytes);

}  // namespace velmora::rtmp
