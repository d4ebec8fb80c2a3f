/*
 * Measures the incoming byte rate per medium with a ring of one-second buckets, and turns such
 * rates into the longest delay a memory budget can hold. add() files each packet under its second,
 * and bytes_per_second() sums the buckets still inside the window. longest_delay_held_ms() and
 * delay_words() keep no state; they work only on the figures passed in.
 */
#include "server/intake_rate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

IntakeRate::IntakeRate(NowFn now) : now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

// Must be callable: only the constructor replaces an empty function with the steady clock.
void IntakeRate::set_clock(NowFn now) { now_ = std::move(now); }

std::int64_t IntakeRate::second_of(Clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void IntakeRate::add(bool video, std::size_t bytes) {
  const auto now = now_();
  if (!first_) first_ = now;
  const std::int64_t second = second_of(now);
  Bucket& b = buckets_[static_cast<std::size_t>(second % kWindowSeconds)];
  // Seconds 30 apart share a slot (70 and 100 both map to 10), so a slot left from an earlier lap
  // is cleared before it counts again.
  if (b.second != second) b = Bucket{second, {0, 0}};
  b.bytes[video ? 1 : 0] += bytes;
}

std::optional<double> IntakeRate::bytes_per_second(bool video) const {
  if (!first_) return std::nullopt;
  const auto now = now_();
  const std::int64_t newest = second_of(now);
  // At 100.5 s the newest second is 100 and the oldest 71, so a full window spans 29.5 s: the
  // current second counts only as far as it has run.
  const std::int64_t oldest = newest - kWindowSeconds + 1;
  // The window runs from the start of its oldest second, or from the stream's first packet if that
  // came later, to now.
  const auto window_start = std::max(*first_, Clock::time_point(std::chrono::seconds(oldest)));
  const auto observed = now - window_start;
  if (observed < kLeastObserved) return std::nullopt;
  std::uint64_t total = 0;
  // Slots are not cleared as time passes, so after a pause in the stream old ones remain; the
  // range check leaves them out.
  for (const Bucket& b : buckets_)
    if (b.second >= oldest && b.second <= newest) total += b.bytes[video ? 1 : 0];
  return static_cast<double>(total) / std::chrono::duration<double>(observed).count();
}

void IntakeRate::reset() {
  first_.reset();
  buckets_.fill(Bucket{});
}

std::optional<std::int64_t> longest_delay_held_ms(std::optional<double> video_bytes_per_second,
                                                  std::uint64_t video_budget,
                                                  std::optional<double> audio_bytes_per_second,
                                                  std::uint64_t audio_budget) {
  if (!video_bytes_per_second && !audio_bytes_per_second) return std::nullopt;
  // Each medium's queue holds the delay's worth of its own stream within its own share.
  double seconds = std::numeric_limits<double>::infinity();
  for (auto [rate, budget] : {std::pair{video_bytes_per_second, video_budget}, {audio_bytes_per_second, audio_budget}}) {
    // The medium that fills its budget first sets the limit. An unknown or zero rate sets none,
    // and when neither medium does, seconds stays infinite and fails the cap test below.
    if (rate && *rate > 0.0) seconds = std::min(seconds, static_cast<double>(budget) / *rate);
  }
  // A stream that brings nothing fills nothing: no bound to give.
  constexpr double kCap = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (!(seconds < kCap)) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::floor(seconds));
  // 50,000,000 bytes at 750,000 per second last 66.7 s: whole is 66, the step 10, the result
  // 60,000 ms. Rounding goes down so that the figure still fits the budget.
  const std::int64_t step = whole < 60 ? 1 : whole < 600 ? 10 : 30;
  return whole / step * step * 1000;
}

std::string delay_words(std::int64_t ms) {
  const std::int64_t total = std::max<std::int64_t>(0, ms) / 1000;
  // Returning here also makes zero and negative delays read "0 s"; the parts below skip zeros and
  // would leave the text empty.
  if (total < 60) return std::to_string(total) + " s";
  const std::int64_t hours = total / 3600, minutes = total % 3600 / 60, seconds = total % 60;
  std::string out;
  auto part = [&](std::int64_t n, const char* unit) {
    if (n == 0) return;
    if (!out.empty()) out += ' ';
    out += std::to_string(n) + " " + unit;
  };
  part(hours, "h");
  part(minutes, "min");
  part(seconds, "s");
  return out;
}

}  // namespace velmora
