#pragma once
// The relayed stream's timing against the encoder's own: a real x264 encoder (with B-frames) + AAC
// publishes to velmora-server and writes the very same encoded stream to a file of its own; every
// message in nginx's recording is found in that file by its payload, so each recorded message has
// a known encoder timestamp, and the recording's timing can be compared with the encoder's message
// by message.
#include "e2e_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::test {

// x264 with the B-frames of its veryfast preset and a keyframe every 2 s (60 pictures at 30 fps) at
// a streamer's 3 Mb/s (a test pattern under moving noise, which needs it), + AAC of pink noise (so
// that no two audio frames are alike), published in real time for `seconds` to the ingest under
// `key`. The tee muxer writes the same encoded messages to `copy`; a failure of the publish does
// not stop the copy.
inline std::unique_ptr<Process> publish_with_encoder_copy(const fs::path& work, std::uint16_t ingest_port,
                                                          const std::string& key, int seconds, const fs::path& copy) {
  return std::make_unique<Process>(
      std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-re", "-f", "lavfi", "-i",
                               "testsrc=size=640x360:rate=30", "-re", "-f", "lavfi", "-i",
                               "anoisesrc=sample_rate=48000:color=pink:amplitude=0.2", "-t", std::to_string(seconds),
                               "-map", "0:v", "-map", "1:a", "-vf", "noise=alls=12:allf=t", "-c:v", "libx264",
                               "-preset", "veryfast", "-g", "60", "-b:v", "3000k", "-maxrate", "3000k", "-bufsize", "3000k",
                               "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-flags",
                               "+global_header", "-f", "tee",
                               "[f=flv:onfail=ignore]rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live/" + key +
                                   "|[f=flv]" + copy.string()},
      std::map<std::string, std::string>{}, work / (key + ".ffmpeg.log"));
}

// The composition offset of an AVC picture (bytes 2..4 of the video tag, signed): the picture is
// shown at its timestamp plus this.
inline std::int32_t composition_offset(const FlvTag& t) {
  if (t.type != 9 || t.data.size() < 5 || (t.data[0] & 0x0f) != 7) return 0;
  std::int32_t v = (std::int32_t(t.data[2]) << 16) | (std::int32_t(t.data[3]) << 8) | t.data[4];
  return (v & 0x800000) ? v - 0x1000000 : v;
}

// One recorded media frame with the encoder's copy of it.
struct Relayed {
  std::size_t at;       // position among the recording's media frames
  std::size_t enc;      // index among the encoder's frames of the same medium
  std::int64_t out;     // the recorded timestamp (ms)
  std::int64_t enc_ts;  // the encoder's timestamp (ms)
  std::int32_t cts;     // composition offset (video; 0 for audio)
  std::int64_t shown() const { return out + cts; }
  std::int64_t enc_shown() const { return enc_ts + cts; }
};

// The recording's media frames matched with the encoder's, each medium in recorded order.
struct Matched {
  std::vector<Relayed> video, audio;
  std::size_t unmatched = 0;  // recorded frames the encoder never made
  // Encoder frames with the payload of an earlier one: keyframes and audio frames (none may be),
  // other pictures (a picture that changes nothing is coded the same way each time).
  std::size_t encoder_duplicates = 0, encoder_duplicate_pictures = 0;
  std::size_t encoder_video = 0, encoder_audio = 0;
  std::vector<std::int64_t> encoder_audio_ts;  // the encoder's audio timestamps, in its order
  std::size_t encoder_reordered = 0;  // encoder pictures shown before the one decoded ahead of them
};

inline Matched match_with_encoder(const std::vector<FlvTag>& recording, const std::vector<FlvTag>& encoder) {
  Matched m;
  // Audio, video: payload -> the encoder indices of the frames that carry it.
  std::unordered_map<std::string, std::vector<std::size_t>> index[2];
  std::vector<FlvTag> enc_frames[2] = {frames_of(encoder, 8), frames_of(encoder, 9)};
  for (int v = 0; v < 2; ++v)
    for (std::size_t i = 0; i < enc_frames[v].size(); ++i) {
      const auto& d = enc_frames[v][i].data;
      auto& at = index[v][std::string(d.begin(), d.end())];
      at.push_back(i);
      if (at.size() > 1) ++(v && (d[0] >> 4) != 1 ? m.encoder_duplicate_pictures : m.encoder_duplicates);
    }
  m.encoder_audio = enc_frames[0].size();
  for (const auto& a : enc_frames[0]) m.encoder_audio_ts.push_back(a.timestamp);
  m.encoder_video = enc_frames[1].size();
  const auto& ev = enc_frames[1];
  for (std::size_t i = 1; i < ev.size(); ++i)
    if (std::int64_t(ev[i].timestamp) + composition_offset(ev[i]) <
        std::int64_t(ev[i - 1].timestamp) + composition_offset(ev[i - 1]))
      ++m.encoder_reordered;

  const auto frames = media_frames(recording);
  for (std::size_t at = 0; at < frames.size(); ++at) {
    const auto& t = frames[at];
    const int v = t.type == 9 ? 1 : 0;
    auto& matched = v ? m.video : m.audio;
    auto it = index[v].find(std::string(t.data.begin(), t.data.end()));
    if (it == index[v].end()) {
      ++m.unmatched;
      continue;
    }
    // A payload the encoder made more than once is a picture within a run (the content resumes
    // at a keyframe after a jump): the one nearest after the frame recorded before it.
    const std::size_t next = matched.empty() ? 0 : matched.back().enc + 1;
    std::size_t enc = it->second.front();
    for (auto i : it->second)
      if (i >= next && (enc < next || i < enc)) enc = i;
    const auto& e = enc_frames[v][enc];
    matched.push_back({at, enc, std::int64_t(t.timestamp), std::int64_t(e.timestamp), composition_offset(t)});
  }
  return m;
}

// Where the recorded content runs on without a jump: [begin, end) ranges of frames whose encoder
// indices follow one another.
inline std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<Relayed>& frames) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t k = 0; k < frames.size(); ++k)
    if (k == 0 || frames[k].enc != frames[k - 1].enc + 1)
      runs.emplace_back(k, k + 1);
    else
      runs.back().second = k + 1;
  return runs;
}

// The encoder's frames, between the first and the last of them recorded, that the recording does
// not hold at all (one recorded twice counts once).
inline std::size_t never_recorded_of(const std::vector<Relayed>& frames) {
  if (frames.empty()) return 0;
  std::vector<bool> seen;
  std::size_t lo = frames.front().enc, hi = lo;
  for (const auto& f : frames) {
    if (f.enc >= seen.size()) seen.resize(f.enc + 1);
    seen[f.enc] = true;
    lo = std::min(lo, f.enc);
    hi = std::max(hi, f.enc);
  }
  return static_cast<std::size_t>(std::count(seen.begin() + lo, seen.begin() + hi + 1, false));
}

struct TimingFigures {
  std::size_t pictures = 0, sounds = 0, video_runs = 0, audio_runs = 0;
  // A medium's timestamp lower than the one before it.
  std::size_t steps_back = 0;
  // Pictures shown no later than the picture that precedes them in display order (within a run of
  // content the encoder's display order; across a jump, every picture before the jump precedes
  // every picture after it), how many of them at a jump, and by how much at worst.
  std::size_t out_of_order = 0, out_of_order_at_jumps = 0;
  std::int64_t worst_back_ms = 0;
  // Steps between consecutive frames of a run that differ from the encoder's step by more than 1 ms.
  std::size_t video_steps = 0, video_steps_off = 0, audio_steps = 0, audio_steps_off = 0;
  std::map<std::int64_t, std::size_t> audio_step_counts;  // recorded steps within runs (ms) -> count
  // Audio against video at the same encoder time, compared with the encoder's: pairs looked at,
  // pairs more than 10 ms off, the worst.
  std::size_t av_pairs = 0, av_off = 0;
  std::int64_t worst_av_ms = 0;
  std::int64_t first_av_off_at = -1;  // the encoder time of the first picture more than 10 ms off
  // Where each run starts in encoder time and the offset (recorded minus encoder time) it starts at.
  std::vector<std::pair<std::int64_t, std::int64_t>> video_run_offsets, audio_run_offsets;
};

inline TimingFigures timing_of(const Matched& m) {
  TimingFigures f;
  f.pictures = m.video.size();
  f.sounds = m.audio.size();
  const auto video_runs = runs_of(m.video);
  f.video_runs = video_runs.size();
  const auto audio_runs = runs_of(m.audio);
  f.audio_runs = audio_runs.size();
  for (auto [b, e] : video_runs)
    f.video_run_offsets.emplace_back(m.video[b].enc_ts, m.video[b].out - m.video[b].enc_ts);
  for (auto [b, e] : audio_runs)
    f.audio_run_offsets.emplace_back(m.audio[b].enc_ts, m.audio[b].out - m.audio[b].enc_ts);

  auto steps = [&f](const std::vector<Relayed>& frames, std::size_t& compared, std::size_t& off,
                    std::map<std::int64_t, std::size_t>* counts) {
    for (std::size_t k = 1; k < frames.size(); ++k) {
      const auto step = frames[k].out - frames[k - 1].out;
      if (step < 0) ++f.steps_back;
      if (frames[k].enc != frames[k - 1].enc + 1) continue;  // a jump: the encoder has no step here
      ++compared;
      if (std::llabs(step - (frames[k].enc_ts - frames[k - 1].enc_ts)) > 1) ++off;
      if (counts) ++(*counts)[step];
    }
  };
  steps(m.video, f.video_steps, f.video_steps_off, nullptr);
  steps(m.audio, f.audio_steps, f.audio_steps_off, &f.audio_step_counts);

  // The order the pictures should be shown in: each run in the encoder's display order, the runs
  // one after the other.
  std::vector<std::size_t> shown;
  std::vector<bool> first_of_run;
  for (auto [b, e] : video_runs) {
    std::vector<std::size_t> run;
    for (std::size_t k = b; k < e; ++k) run.push_back(k);
    std::stable_sort(run.begin(), run.end(),
                     [&](std::size_t x, std::size_t y) { return m.video[x].enc_shown() < m.video[y].enc_shown(); });
    for (std::size_t i = 0; i < run.size(); ++i) {
      shown.push_back(run[i]);
      first_of_run.push_back(i == 0);
    }
  }
  for (std::size_t k = 1; k < shown.size(); ++k) {
    const auto back = m.video[shown[k - 1]].shown() - m.video[shown[k]].shown();
    if (back < 0) continue;
    ++f.out_of_order;
    if (first_of_run[k]) ++f.out_of_order_at_jumps;
    f.worst_back_ms = std::max(f.worst_back_ms, back);
  }

  // For each picture, the audio frames within 25 ms of it in encoder time, each in the copy
  // recorded nearest to the picture (a build sends content twice, seconds apart; a burst may send
  // one medium's due content ahead of the other's).
  std::vector<std::vector<const Relayed*>> recorded_audio(m.encoder_audio_ts.size());
  for (const auto& a : m.audio) recorded_audio[a.enc].push_back(&a);
  auto distance = [](std::size_t x, std::size_t y) { return x > y ? x - y : y - x; };
  for (const auto& v : m.video) {
    auto i = std::lower_bound(m.encoder_audio_ts.begin(), m.encoder_audio_ts.end(), v.enc_ts - 25) -
             m.encoder_audio_ts.begin();
    const Relayed* best = nullptr;
    for (; i < std::ptrdiff_t(m.encoder_audio_ts.size()) && m.encoder_audio_ts[i] <= v.enc_ts + 25; ++i)
      for (const Relayed* a : recorded_audio[i])
        if (!best || distance(a->at, v.at) < distance(best->at, v.at) ||
            (distance(a->at, v.at) == distance(best->at, v.at) &&
             std::llabs(a->enc_ts - v.enc_ts) < std::llabs(best->enc_ts - v.enc_ts)))
          best = a;
    if (!best) continue;
    const auto err = std::llabs((v.out - v.enc_ts) - (best->out - best->enc_ts));
    ++f.av_pairs;
    if (err > 10 && f.av_off++ == 0) f.first_av_off_at = v.enc_ts;
    f.worst_av_ms = std::max<std::int64_t>(f.worst_av_ms, err);
  }
  return f;
}

inline std::ostream& operator<<(std::ostream& os, const TimingFigures& f) {
  os << f.pictures << " pictures and " << f.sounds << " audio frames in " << f.video_runs << " video and "
     << f.audio_runs << " audio runs; " << f.steps_back << " timestamps back; " << f.out_of_order
     << " pictures out of display order (" << f.out_of_order_at_jumps << " at jumps, worst " << f.worst_back_ms
     << " ms back); video steps off the encoder's " << f.video_steps_off << " of " << f.video_steps
     << ", audio steps off " << f.audio_steps_off << " of " << f.audio_steps;
  if (!f.audio_step_counts.empty()) {
    const auto zero = f.audio_step_counts.find(0);
    os << " (recorded steps " << f.audio_step_counts.begin()->first << " to " << f.audio_step_counts.rbegin()->first
       << " ms, " << (zero == f.audio_step_counts.end() ? 0 : zero->second) << " of 0 ms)";
  }
  os << "; audio against video more than 10 ms off the encoder's " << f.av_off << " of " << f.av_pairs
     << " (worst " << f.worst_av_ms << " ms)";
  // The runs, as "encoder time:offset" (ms), when there are few enough to read.
  for (const auto* runs : {&f.video_run_offsets, &f.audio_run_offsets}) {
    if (runs->size() > 12) continue;
    os << "; " << (runs == &f.video_run_offsets ? "video" : "audio") << " runs";
    for (auto [at, offset] : *runs) os << " " << at << ":" << offset;
  }
  return os;
}

// The lines ffmpeg's decoders write at level error.
inline std::size_t line_count(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// Everything the recording must show of the encoder's timing; `jumps` is how many times the test
// made the content jump (each may cost a step or two of each medium).
inline void expect_encoder_timing(const fs::path& recording, const fs::path& encoder_copy, const fs::path& work,
                                  int jumps, const std::string& what) {
  const auto rec_tags = read_flv_tags(recording);
  const auto m = match_with_encoder(rec_tags, read_flv_tags(encoder_copy));
  // The comparison means something only when every payload is the encoder's own, every keyframe
  // and audio frame unique, and the encoder made B-frames.
  ASSERT_EQ(m.encoder_duplicates, 0u);
  ASSERT_EQ(m.unmatched, 0u) << "recorded frames the encoder did not make";
  ASSERT_GT(m.encoder_reordered, m.encoder_video / 10) << "the encoder made no B-frames";
  ASSERT_GT(m.video.size(), 200u);
  ASSERT_GT(m.audio.size(), 300u);

  const auto errors = decoder_errors(recording, work);
  const auto f = timing_of(m);
  std::cout << "[ figures  ] " << what << ": " << line_count(errors) << " decoder error lines; " << f << "\n";
  EXPECT_EQ(line_count(errors), 0u) << "the first of them:\n" << errors.substr(0, 600);
  EXPECT_EQ(f.steps_back, 0u);
  EXPECT_EQ(f.out_of_order, 0u) << f.out_of_order_at_jumps << " at jumps, worst " << f.worst_back_ms << " ms back";
  const auto allowed = static_cast<std::size_t>(2 * jumps);
  EXPECT_LE(f.audio_steps_off, allowed) << "of " << f.audio_steps;
  EXPECT_LE(f.video_steps_off, allowed) << "of " << f.video_steps;
  EXPECT_GT(f.av_pairs, m.video.size() * 9 / 10);
  EXPECT_EQ(f.av_off, 0u) << "worst " << f.worst_av_ms << " ms, the first at encoder time " << f.first_av_off_at
                          << " ms";
}

}  // namespace velmora::test
