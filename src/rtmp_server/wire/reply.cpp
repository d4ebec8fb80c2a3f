/*
 * Turns a server's command body into a Reply and judges it. read_reply fills the struct and the
 * predicates look only at its fields. A body without a readable name leaves them all unset, so it
 * counts as neither a refusal nor a start.
 */
#include "rtmp_server/wire/reply.h"

#include "rtmp_server/wire/amf0.h"
#include "rtmp_server/wire/byte_order.h"

namespace velmora::rtmp {

namespace {

std::optional<std::string> command_name(std::span<const std::uint8_t> body) {
  if (body.size() <= 3 || body[0] != static_cast<std::uint8_t>(Amf0Marker::string)) return std::nullopt;
  std::size_t len = load_be16(body.data() + 1);
  // The marker and the 16-bit length take three bytes. In a 10-byte body the name may have at most
  // 6, since 7 would leave nothing after it.
  if (len >= body.size() - 3) return std::nullopt;
  return utf8_drop_invalid(body.subspan(3, len));
}

}  // namespace

Reply read_reply(std::span<const std::uint8_t> body) {
  Reply r;
  if (auto name = command_name(body)) r.name = std::move(*name);
  if (r.name.empty()) return r;
  auto info = summarize_reply(body);
  r.transaction_id = info.transaction_id;
  r.level = std::move(info.level);
  r.code = std::move(info.code);
  return r;
}

bool is_reply_name(const std::string& name) { return name == "_result" || name == "_error" || name == "onStatus"; }

bool is_error_status(const Reply& r) { return r.name == "onStatus" && r.level && *r.level == "error"; }

std::optional<std::string> refusal(const Reply& r) {
  if (is_error_status(r)) return r.code.value_or("error");
  // Ids 2 and 3 excuse only an _error: an onStatus of level "error" has already returned above,
  // and an _error without an id still refuses.
  const bool harmless = r.transaction_id && (*r.transaction_id == kReleaseStreamTransaction ||
                                             *r.transaction_id == kFcPublishTransaction);
  if (r.name == "_error" && !harmless) return r.code.value_or("_error");
  return std::nullopt;
}

bool is_publish_start(const Reply& r) {
  return r.name == "onStatus" && r.code && *r.code == "NetStream.Publish.Start";
}

}  // namespace velmora::rtmp
