// What a publishing client reads from the server's replies: the name, and whether a reply refuses
// the publication or confirms it.
#include "rtmp_server/wire/reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hex.h"
#include "rtmp_server/wire/amf0.h"

namespace velmora::rtmp {
namespace {

using testing::cat;
using testing::hex;

// A reply: the name, the transaction id, a null, then a status object when a level is given.
std::vector<std::uint8_t> reply(std::string name, double txn, std::optional<std::string> level = std::nullopt,
                                std::optional<std::string> code = std::nullopt) {
  Amf0Object status;
  if (level) status.push_back({"level", Amf0Value::make_string(*level)});
  if (code) status.push_back({"code", Amf0Value::make_string(*code)});
  auto body = encode_command(name, txn);
  if (!status.empty()) append_object(body, status);
  return body;
}

struct ReplyCase {
  const char* name;
  std::vector<std::uint8_t> body;
  std::string read_name;
  std::optional<std::string> refusal;
  bool publish_start;
};

class WireReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(WireReply, ReadAndJudged) {
  const auto& c = GetParam();
  auto r = read_reply(c.body);
  EXPECT_EQ(r.name, c.read_name);
  EXPECT_EQ(refusal(r), c.refusal);
  EXPECT_EQ(is_publish_start(r), c.publish_start);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WireReply,
    ::testing::Values(
        ReplyCase{"Result", reply("_result", kConnectTransaction), "_result", std::nullopt, false},
        ReplyCase{"ErrorWithItsCode", reply("_error", kCreateStreamTransaction, "error", "NetConnection.Call.Failed"),
                  "_error", "NetConnection.Call.Failed", false},
        ReplyCase{"ErrorWithoutACode", reply("_error", kCreateStreamTransaction), "_error", "_error", false},
        // The preparation commands are not known to every server: their _error refuses nothing.
        ReplyCase{"ErrorAnsweringReleaseStream", reply("_error", kReleaseStreamTransaction, "error", "X"), "_error",
                  std::nullopt, false},
        ReplyCase{"ErrorAnsweringFcPublish", reply("_error", kFcPublishTransaction), "_error", std::nullopt, false},
        ReplyCase{"ErrorStatus", reply("onStatus", 0, "error", "NetStream.Publish.BadName"), "onStatus",
                  "NetStream.Publish.BadName", false},
        ReplyCase{"ErrorStatusWithoutACode", reply("onStatus", 0, "error"), "onStatus", "error", false},
        ReplyCase{"PublishStart", reply("onStatus", 0, "status", "NetStream.Publish.Start"), "onStatus", std::nullopt,
                  true},
        ReplyCase{"OtherStatus", reply("onStatus", 0, "status", "NetStream.Play.Start"), "onStatus", std::nullopt,
                  false},
        // Unreadable names: no string marker, or a name that leaves no byte after it.
        ReplyCase{"NoName", cat({hex("00 3f f0 00 00 00 00 00 00"), reply("_error", 5)}), "", std::nullopt, false},
        ReplyCase{"NameEndsTheBody", hex("02 00 06 5f 65 72 72 6f 72"), "", std::nullopt, false},
        // Invalid UTF-8 is left out of the name.
        ReplyCase{"InvalidBytesLeftOut", cat({hex("02 00 07 ff 5f 65 72 72 6f 72"), hex("00 40 14 00 00 00 00 00 00")}),
                  "_error", "_error", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WireReplyNames, OnlyResultErrorAndStatusAnswer) {
  for (const char* name : {"_result", "_error", "onStatus"}) EXPECT_TRUE(is_reply_name(name)) << name;
  for (const char* name : {"", "onBWDone", "_checkbw", "_Result"}) EXPECT_FALSE(is_reply_name(name)) << name;
}

}  // namespace
}  // namespace velmora::rtmp
