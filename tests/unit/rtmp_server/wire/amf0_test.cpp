/*
 * Checks the AMF0 encoder, reader, skipper, reply summary and command decoder, along with the
 * UTF-8 helpers, against bytes written out by hand. Encoding tests append to an empty buffer and
 * compare hex text, while decoding tests feed either hex or bytes the encoder made. Malformed
 * input must end in Amf0Error when it is decoded or skipped, whereas the reply summary returns
 * what it had found so far. The tests share no state, so they can run in any order.
 */
#include "rtmp_server/wire/amf0.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "hex.h"

namespace velmora::rtmp {
namespace {

using testing::ascii;
using testing::cat;
using testing::hex;
using testing::to_hex;

// Gives failure messages a readable kind. The switch has no default, so a compiler that warns
// about unhandled enumerators can point out a new marker; values outside the list reach the final
// return.
const char* marker_name(Amf0Marker m) {
  switch (m) {
    case Amf0Marker::number: return "number";
    case Amf0Marker::boolean: return "boolean";
    case Amf0Marker::string: return "string";
    case Amf0Marker::object: return "object";
    case Amf0Marker::null: return "null";
    case Amf0Marker::undefined: return "undefined";
    case Amf0Marker::reference: return "reference";
    case Amf0Marker::ecma_array: return "ecma array";
    case Amf0Marker::object_end: return "object end";
    case Amf0Marker::strict_array: return "strict array";
    case Amf0Marker::date: return "date";
    case Amf0Marker::long_string: return "long string";
  }
  return "unknown marker";
}

// Runs one append call on a fresh buffer and returns the result as spaced lower-case hex. The
// buffer must start empty because the append functions add to what is there.
template <typename F>
std::string encoded(F f) {
  std::vector<std::uint8_t> out;
  f(out);
  return to_hex(out);
}

TEST(Amf0Encode, ScalarTable) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(encoded([](B& o) { append_string(o, ""); }), "02 00 00");
  EXPECT_EQ(encoded([](B& o) { append_string(o, "_result"); }), to_hex(cat({hex("02 00 07"), ascii("_result")})));
  // The length counts bytes, not characters: one accented letter is two bytes in UTF-8, so the
  // length is 00 02.
  EXPECT_EQ(encoded([](B& o) { append_string(o, "\xC3\xA9"); }), "02 00 02 c3 a9");
  EXPECT_EQ(encoded([](B& o) { append_number(o, 0); }), "00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(encoded([](B& o) { append_number(o, 1); }), "00 3f f0 00 00 00 00 00 00");
  // Numbers are big-endian doubles: 31 is 1.9375 * 16, which gives 40 3f.
  EXPECT_EQ(encoded([](B& o) { append_number(o, 31); }), "00 40 3f 00 00 00 00 00 00");
  EXPECT_EQ(encoded([](B& o) { append_boolean(o, true); }), "01 01");
  EXPECT_EQ(encoded([](B& o) { append_boolean(o, false); }), "01 00");
  EXPECT_EQ(encoded([](B& o) { append_null(o); }), "05");
}

// The keys z, a, n are out of alphabetical order on purpose, so a sorted container would fail
// here. Keys carry a two-byte length but no 02 marker, and 00 00 09 closes the object.
TEST(Amf0Encode, ObjectsKeepInsertionOrder) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(encoded([](B& o) { append_object(o, {}); }), "03 00 00 09");
  EXPECT_EQ(encoded([](B& o) { append_object(o, {{"mode", Amf0Value::make_number(1)}}); }),
            "03 00 04 6d 6f 64 65 00 3f f0 00 00 00 00 00 00 00 00 09");
  EXPECT_EQ(encoded([](B& o) {
              append_object(o, {{"z", Amf0Value::make_boolean(true)},
                                {"a", Amf0Value::make_boolean(false)},
                                {"n", Amf0Value::make_null()}});
            }),
            "03 00 01 7a 01 01 00 01 61 01 00 00 01 6e 05 00 00 09");
}

TEST(Amf0Encode, OnStatusPublishStartLayout) {
  std::vector<std::uint8_t> body;
  append_string(body, "onStatus");
  append_number(body, 0);
  append_null(body);
  append_object(body, {{"level", Amf0Value::make_string("status")},
                       {"code", Amf0Value::make_string("NetStream.Publish.Start")},
                       {"description", Amf0Value::make_string("Publishing started.")}});
  // After the name come the number 0, the null 05 and the object marker 03. The lengths are those
  // of the texts: 0x17 is 23 for the code and 0x13 is 19 for the description.
  auto expected = cat({hex("02 00 08"), ascii("onStatus"), hex("00 0000000000000000 05 03"), hex("00 05"), ascii("level"),
                       hex("02 00 06"), ascii("status"), hex("00 04"), ascii("code"), hex("02 00 17"),
                       ascii("NetStream.Publish.Start"), hex("00 0b"), ascii("description"), hex("02 00 13"),
                       ascii("Publishing started."), hex("00 00 09")});
  EXPECT_EQ(to_hex(body), to_hex(expected));
}

// A two-byte length reaches 65535, so one byte more has to be refused rather than cut to a length
// of 0. Keys have the same limit as values.
TEST(Amf0Encode, OverlongStringsAndKeysFail) {
  std::vector<std::uint8_t> out;
  std::string big(65536, 'x');
  EXPECT_THROW(append_string(out, big), Amf0Error);
  EXPECT_THROW(append_object(out, {{big, Amf0Value::make_null()}}), Amf0Error);
  EXPECT_NO_THROW(append_string(out, std::string(65535, 'x')));
}

TEST(Amf0Decode, RoundTripsEveryKind) {
  // The date is filled in field by field, with a negative zone so that a decoder reading it as
  // unsigned would fail.
  Amf0Value date;
  date.type = Amf0Marker::date;
  date.number = 1.7e12;
  date.date_timezone = -60;
  // The 70000-byte text is too long for a two-byte length and needs the long string kind. The
  // empty key checks that a zero length alone doesn't end an object; the 09 after it does.
  std::vector<Amf0Value> values = {
      Amf0Value::make_number(-2.5),
      Amf0Value::make_boolean(true),
      Amf0Value::make_string("live"),
      Amf0Value::make_long_string(std::string(70000, 'q')),
      Amf0Value::make_null(),
      Amf0Value::make_undefined(),
      Amf0Value::make_object({{"app", Amf0Value::make_string("live")},
                              {"nested", Amf0Value::make_object({{"x", Amf0Value::make_number(3)}})},
                              {"", Amf0Value::make_string("empty key")}}),
      Amf0Value::make_ecma_array({{"duration", Amf0Value::make_number(4)}, {"encoder", Amf0Value::make_string("e")}}),
      Amf0Value::make_strict_array({Amf0Value::make_number(1), Amf0Value::make_string("two")}),
      date,
  };
  std::vector<std::uint8_t> bytes;
  // All values go into one buffer back to back, so a decoder that takes too few or too many bytes
  // for one value also spoils those after it.
  for (auto& v : values) encode(bytes, v);
  auto back = decode_all(bytes);
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(back[i] == values[i]) << marker_name(values[i].type);
  EXPECT_EQ(back[6].find("nested")->find("x")->number, 3);
}

TEST(Amf0Decode, MalformedInputThrowsWithoutOverreading) {
  const char* bad[] = {
      "02 00 05 61 62",                     // string shorter than its length
      "00 3f f0",                           // number cut short
      "03 00 01 61 00 3f f0 00 00 00 00 00 00",  // object without its end marker
      "03 00 01",                           // key length without the key
      "0a ff ff ff ff 05",                  // strict array count far beyond the data
      "08 00 00 00 01 00 01 61",            // ecma array entry without a value
      "0d",                                 // unsupported marker
      "0c 00 00 01 00 61",                  // long string cut short
  };
  for (auto* b : bad) EXPECT_THROW(decode_all(hex(b)), Amf0Error) << b;

  // A hundred objects, each opened as the value of key k in the one before and none closed. This
  // must end in an Amf0Error like the other bad input.
  std::vector<std::uint8_t> deep;
  for (int i = 0; i < 100; ++i) {
    deep.push_back(0x03);
    deep.push_back(0x00);
    deep.push_back(0x01);
    deep.push_back('k');
  }
  EXPECT_THROW(decode_all(deep), Amf0Error);
}

// Skipping must move exactly as far as reading would, which is checked by offset after the first
// value and by the next number after the second.
TEST(Amf0Skip, StepsOverEveryKindExactlyAndRejectsWhatReadRejects) {
  std::vector<std::uint8_t> bytes;
  encode(bytes, Amf0Value::make_object({{"a", Amf0Value::make_strict_array({Amf0Value::make_number(1),
                                                                              Amf0Value::make_null()})},
                                        {"b", Amf0Value::make_long_string(std::string(70000, 'q'))}}));
  // Recorded before more values are appended, so it marks where the object ends.
  auto first_end = bytes.size();
  append_ecma_array(bytes, {{"x", Amf0Value::make_boolean(true)}});
  append_number(bytes, 7);
  Amf0Reader r(bytes);
  r.skip();
  EXPECT_EQ(r.offset(), first_end);
  r.skip();
  EXPECT_EQ(r.read().number, 7);
  EXPECT_TRUE(r.at_end());

  // Four inputs from the decoding test's list, so the two ways through the data agree on what is
  // malformed.
  for (auto* b : {"02 00 05 61 62", "0a ff ff ff ff 05", "03 00 01", "0d"}) {
    auto bytes_of_b = hex(b);
    Amf0Reader bad(bytes_of_b);
    EXPECT_THROW(bad.skip(), Amf0Error) << b;
  }
}

TEST(Amf0Summary, FindsLevelAndCodeWhereverTheStatusObjectIs) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    std::optional<double> txn;
    std::optional<std::string> level, code;
  };
  // The nested object holds its own code, placed before the outer one, so a search that went into
  // nested values would report "inner".
  auto status = [](std::string level, std::string code) {
    std::vector<std::uint8_t> b;
    append_object(b, {{"level", Amf0Value::make_string(level)},
                      {"nested", Amf0Value::make_object({{"code", Amf0Value::make_string("inner")}})},
                      {"code", Amf0Value::make_string(code)}});
    return b;
  };
  std::vector<std::uint8_t> onstatus;
  append_string(onstatus, "onStatus");
  append_number(onstatus, 0);
  append_null(onstatus);
  auto with_status = cat({onstatus, status("error", "NetStream.Publish.BadName")});
  // A million nulls before the status object: still found, and nothing else is kept.
  auto far = onstatus;
  // A null is the single byte 05, so filling with that byte adds a million complete values.
  far.resize(far.size() + 1'000'000, 0x05);
  auto s = status("error", "Far.Away");
  far.insert(far.end(), s.begin(), s.end());
  std::vector<std::uint8_t> long_code = onstatus;
  auto ls = status("status", std::string(1000, 'c'));
  long_code.insert(long_code.end(), ls.begin(), ls.end());
  // A null stands where the transaction number belongs, so the summary must leave the number empty
  // instead of failing.
  std::vector<std::uint8_t> no_txn;
  append_string(no_txn, "_error");
  append_null(no_txn);
  // In cutShort the last 30 of the final 31 bytes are gone: the code's string keeps its marker but
  // loses its length and text. The level had been read by then and must still be reported.
  std::vector<Case> cases = {
      {"status", with_status, 0.0, "error", "NetStream.Publish.BadName"},
      {"far", far, 0.0, "error", "Far.Away"},
      {"longCodeCut", long_code, 0.0, "status", std::string(Amf0ReplySummary::kMaxSummaryText, 'c')},
      {"noTransaction", no_txn, std::nullopt, std::nullopt, std::nullopt},
      {"cutShort", std::vector<std::uint8_t>(with_status.begin(), with_status.end() - 30), 0.0, "error", std::nullopt},
      {"notACommand", hex("00 3f f0 00 00 00 00 00 00"), std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    auto got = summarize_reply(c.body);
    EXPECT_EQ(got.transaction_id, c.txn) << c.name;
    EXPECT_EQ(got.level, c.level) << c.name;
    EXPECT_EQ(got.code, c.code) << c.name;
  }
}

TEST(Amf0Decode, CommandSplitsNameTransactionAndArguments) {
  std::vector<std::uint8_t> body;
  append_string(body, "publish");
  append_number(body, 5);
  append_null(body);
  append_string(body, "key123");
  append_string(body, "live");
  auto c = decode_command(body);
  EXPECT_EQ(c.name, "publish");
  EXPECT_EQ(c.transaction_id, 5);
  ASSERT_EQ(c.args.size(), 3u);
  EXPECT_TRUE(c.args[0].is_null());
  EXPECT_EQ(c.args[1].string, "key123");
  // Three bodies that lack the required start: a number in place of the name, a name with nothing
  // after it, and a null in place of the transaction number. The summary accepts the last shape,
  // but this decoder does not.
  EXPECT_THROW(decode_command(hex("00 3ff0000000000000")), Amf0Error);
  EXPECT_THROW(decode_command(hex("02 00 01 61")), Amf0Error);
  EXPECT_THROW(decode_command(hex("02 00 01 61 05")), Amf0Error);
}

// Dropping must remove the bad bytes and nothing more: in e2 82 41 the first two go and the letter
// A stays, although a three-byte sequence was expected to run over it. For valid rows the kept
// text equals the input.
TEST(Utf8, ValidityAndDroppingInvalidSequences) {
  struct Row {
    const char* bytes;
    bool valid;
    const char* kept;
  };
  const Row rows[] = {
      {"61 62 63", true, "abc"},
      {"c3 a9", true, "\xC3\xA9"},
      {"f0 9f 98 80", true, "\xF0\x9F\x98\x80"},
      {"61 ff 62", false, "ab"},
      {"61 c3", false, "a"},                // cut-off sequence at the end
      {"e2 82 41", false, "A"},             // truncated three-byte sequence before a letter
      {"c0 af", false, ""},                 // overlong encoding
      {"ed a0 80 61", false, "a"},          // surrogate
      {"f4 90 80 80", false, ""},           // beyond U+10FFFF
  };
  for (auto& r : rows) {
    auto b = hex(r.bytes);
    EXPECT_EQ(is_valid_utf8(b), r.valid) << r.bytes;
    EXPECT_EQ(utf8_drop_invalid(b), r.kept) << r.bytes;
  }
}

}  // namespace
}  // namespace velmora::rtmp
