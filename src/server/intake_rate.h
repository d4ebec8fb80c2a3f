#pragma once
// How fast the encoder's stream comes in, per medium, over the last half minute: what decides how
// long a delay the delay buffer's memory budget can hold. Loop thread only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class IntakeRate {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  static constexpr int kWindowSeconds = 30;
  // A rate read from less stream than this is mostly the first keyframe: not given.
  static constexpr Clock::duration kLeastObserved = std::chrono::seconds(2);

  // `now` defaults to the steady clock; tests pass their own.
  explicit IntakeRate(NowFn now = {});

  // Payload bytes of one queued packet.
  void add(bool video, std::size_t bytes);
  // Bytes per second of the medium over the window; none until kLeastObserved of stream was seen.
  std::optional<double> bytes_per_second(bool video) const;
  // A new stream: nothing measured.
  void reset();
  void set_clock(NowFn now);

 private:
  struct Bucket {
    std::int64_t second = -1;  // whole seconds on the clock; -1: never used
    std::uint64_t bytes[2] = {0, 0};  // audio, video
  };
  std::int64_t second_of(Clock::time_point t) const;

  NowFn now_;
  std::optional<Clock::time_point> first_;
  std::array<Bucket, kWindowSeconds> buckets_{};
};

// The longest delay that budgets of `video_budget` and `audio_budget` bytes hold at these rates,
// in whole milliseconds, rounded down to a figure worth saying (whole seconds below a minute, ten
// seconds below ten minutes, half minutes above); none while no rate is known or the stream
// brings nothing. A delay up to it fits; the buffer cannot hold a longer one.
std::optional<std::int64_t> longest_delay_held_ms(std::optional<double> video_bytes_per_second,
                                                  std::uint64_t video_budget,
                                                  std::optional<double> audio_bytes_per_second,
                                                  std::uint64_t audio_budget);

// A delay in the words the pages use: "45 s", "41 min 30 s", "1 h 5 min" (whole seconds).
std::string delay_words(std::int64_t ms);

}  // namespace velmora
