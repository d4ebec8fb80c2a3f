#pragma once
// A publishing client's commands and the replies it judges: the transaction ids of the publish
// sequence, and what a reply from the server says (answer, refusal, confirmation).
//
// Usage: auto r = read_reply(body);   // name, transaction id, status level and code
//        if (auto code = refusal(r)) give_up(*code); else if (is_publish_start(r)) publishing();
// Nothing here reads a socket or allocates beyond the few strings kept.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmora::rtmp {

// Transaction ids of a publishing client's commands; a _result or _error carries its request's id
// back. releaseStream (2) and FCPublish (3) are the preparation some servers expect before
// createStream (releaseStream frees the stream name, FCPublish announces it); servers that do not
// know them answer _error, which is why those two answers never refuse the publication. Commands on
// the published stream (publish, FCUnpublish, deleteStream) carry 0: they get no _result.
inline constexpr int kConnectTransaction = 1;
inline constexpr int kReleaseStreamTransaction = 2;
inline constexpr int kFcPublishTransaction = 3;
inline constexpr int kCreateStreamTransaction = 4;
inline constexpr int kStreamCommandTransaction = 0;

// What a command message from the server says, as far as the client's rules need it.
struct Reply {
  std::string name;  // empty when the body does not start with a readable name
  std::optional<double> transaction_id;
  std::optional<std::string> level;
  std::optional<std::string> code;
};

// The name (a string marker, and at least one byte after the name; invalid UTF-8 dropped), then,
// for a named reply, the transaction id and the first status level and code (see summarize_reply).
Reply read_reply(std::span<const std::uint8_t> body);
// _result, _error and onStatus: the names that answer a command.
bool is_reply_name(const std::string& name);
// An onStatus of level "error".
bool is_error_status(const Reply& r);
// The code (or "error" / "_error" without one) of a reply that refuses the publication: any status
// of level "error", and any _error except the answers to releaseStream and FCPublish.
std::optional<std::string> refusal(const Reply& r);
// The confirmation that the publication started: onStatus NetStream.Publish.Start.
bool is_publish_start(const Reply& r);

}  // namespace velmora::rtmp
