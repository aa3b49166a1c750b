#include "Platform/Audio/SystemAudioMix.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace platform {

namespace {
// Where a server says a block was captured jitters by up to a block's length. A source whose block
// lies further than that after where its previous one ended had a break (it stalled, it was
// paused), and goes on where its time says at once, with silence in between.
constexpr double kBreakSeconds = 0.1;
constexpr double kBreakBlocks = 1.5;
// Drift: the distance, smoothed over a couple of seconds of audio. Past 15 ms the source's blocks
// are resampled longer or shorter, by as much as would bring it back within a second but at most
// 0.4 % of their pace (a few cents of pitch), until it is within 5 ms. Less is jitter: the first
// block alone is often 10 or 20 ms off the later ones, and a source moved for that would waver
// for nothing.
constexpr double kSmoothingSeconds = 2.0;
constexpr double kNudgeFromSeconds = 0.015;
constexpr double kNudgeToSeconds = 0.005;
// A source whose blocks lie this far or further from where it ends, all the same way, several
// blocks in a row, is not where it belongs (a block dated late put it late; a backlog that came
// later than its time, or a server that caught up, put it early or late): it goes back to its
// time at once, by the least of those distances.
constexpr double kDisplacedSeconds = 0.050;
constexpr int kDisplacedBlocks = 3;
// No source holds more than this (a source whose times run ahead of the clock).
constexpr double kMostHeldSeconds = 5.0;

// `frames` interleaved frames resampled to `frames + by` frames, first and last frame kept (a
// linear interpolation: a drift is corrected by one frame, or by 0.4 % of the block at most).
std::vector<std::int16_t> stretched(std::span<const std::int16_t> samples, std::size_t channels, std::int64_t by) {
  const auto frames = static_cast<std::int64_t>(samples.size() / channels);
  const std::int64_t to = std::max<std::int64_t>(1, frames + by);
  std::vector<std::int16_t> out(static_cast<std::size_t>(to) * channels);
  const double step = to > 1 ? double(frames - 1) / double(to - 1) : 0.0;
  for (std::int64_t j = 0; j < to; ++j) {
    const double at = double(j) * step;
    const auto i = std::min<std::int64_t>(static_cast<std::int64_t>(at), frames - 1);
    const auto next = std::min<std::int64_t>(i + 1, frames - 1);
    const double f = at - double(i);
    for (std::size_t c = 0; c < channels; ++c) {
      const double a = samples[static_cast<std::size_t>(i) * channels + c];
      const double b = samples[static_cast<std::size_t>(next) * channels + c];
      out[static_cast<std::size_t>(j) * channels + c] = static_cast<std::int16_t>(std::lround(a + (b - a) * f));
    }
  }
  return out;
}
}  // namespace

SystemAudioMix::SystemAudioMix(int sampleRate, int channels, double originSeconds)
    : rate_(std::max(sampleRate, 1)), channels_(std::max(channels, 1)), origin_(originSeconds) {}

std::int64_t SystemAudioMix::frameAt(double seconds) const { return std::llround((seconds - origin_) * rate_); }

double SystemAudioMix::takenUntilSeconds() const { return origin_ + double(taken_) / rate_; }

std::int64_t SystemAudioMix::add(std::uint64_t id, std::span<const std::int16_t> samples, double endSeconds,
                                 bool heard) {
  const auto ch = static_cast<std::size_t>(channels_);
  const auto n = static_cast<std::int64_t>(samples.size() / ch);
  if (n == 0) return 0;
  samples = samples.first(static_cast<std::size_t>(n) * ch);
  const std::int64_t at = frameAt(endSeconds) - n;  // where the block's capture time puts it
  auto [it, fresh] = sources_.try_emplace(id);
  Source& s = it->second;
  if (s.ended) return 0;
  std::int64_t jump = 0;     // silence before the block, or (negative) how far the source goes back
  std::int64_t stretch = 0;  // frames the block is made longer (or shorter) by
  if (fresh) {
    s.start = at;
    s.heard = heard;
  } else {
    const double off = double(at - endOf(s));
    const double breakFrames = std::max(kBreakSeconds * rate_, kBreakBlocks * double(n));
    if (std::abs(off) < kDisplacedSeconds * rate_) {
      s.displacedBlocks = 0;
    } else if (s.displacedBlocks > 0 && (off > 0) == (s.displacedBy > 0)) {
      ++s.displacedBlocks;
      s.displacedBy = off > 0 ? std::min(s.displacedBy, off) : std::max(s.displacedBy, off);
    } else {
      s.displacedBlocks = 1;
      s.displacedBy = off;
    }
    if (off >= breakFrames) {
      jump = at - endOf(s);
    } else if (s.displacedBlocks >= kDisplacedBlocks) {
      jump = std::llround(s.displacedBy);
    } else if (off > -breakFrames) {
      s.drift += (off - s.drift) * std::min(1.0, double(n) / (kSmoothingSeconds * rate_));
      const double drift = std::abs(s.drift) / rate_;
      s.nudging = drift >= (s.nudging ? kNudgeToSeconds : kNudgeFromSeconds);
      if (s.nudging) {
        // As much as corrects the distance within a second, within a few thousandths of the pace.
        const auto most = std::max<std::int64_t>(1, n / 250);
        const auto by = std::clamp<std::int64_t>(std::llround(std::abs(s.drift) * double(n) / rate_), 1, most);
        stretch = s.drift > 0 ? by : -by;
      }
      s.drift -= double(stretch);
    }
    // Otherwise the block lies far before where the source ends, but follows on for now: its
    // frames come after those, and it is its time that is wrong (a server catching up after a
    // stall reports the backlog's latency for a while) unless the next blocks say so too.
    if (jump != 0) {
      s.drift = 0;
      s.nudging = false;
      s.displacedBlocks = 0;
    }
    if (jump > 0) {
      // Later than the source's last block ends: what lies between is silence.
      if (held(s) == 0 || !s.heard) {
        s.start += jump;
        s.gapFrames = 0;
      } else {
        const auto silence = std::min(jump, static_cast<std::int64_t>(kMostHeldSeconds * rate_));
        s.gapStart = endOf(s);
        s.gapFrames = silence;
        s.samples.insert(s.samples.end(), static_cast<std::size_t>(silence) * ch, 0);
      }
    } else if (jump < 0) {
      moveBack(s, -jump);
    }
  }
  if (!s.heard) {
    // Only how far the stream has come counts (see kMaxLagSeconds).
    s.start += n + stretch;
    return std::max<std::int64_t>(jump, 0);
  }
  if (stretch != 0) {
    const auto resampled = stretched(samples, ch, stretch);
    s.samples.insert(s.samples.end(), resampled.begin(), resampled.end());
  } else {
    s.samples.insert(s.samples.end(), samples.begin(), samples.end());
  }
  // Frames for a stretch the track has passed are too late; so is what exceeds the most held.
  std::int64_t drop = std::max<std::int64_t>(0, taken_ - s.start);
  drop = std::max(drop, held(s) - static_cast<std::int64_t>(kMostHeldSeconds * rate_));
  drop = std::min(drop, held(s));
  s.head += static_cast<std::size_t>(drop) * ch;
  s.start += drop;
  return std::max<std::int64_t>(jump, 0);
}

void SystemAudioMix::moveBack(Source& s, std::int64_t frames) {
  const auto ch = static_cast<std::size_t>(channels_);
  // The silence of the source's last jump first, as far as the source still holds it: what came
  // after it goes back into its place.
  const std::int64_t from = std::max(s.gapStart, s.start), to = std::min(s.gapStart + s.gapFrames, endOf(s));
  if (s.heard && from < to) {
    const std::int64_t cut = std::min(frames, to - from);
    const auto first = s.samples.begin() + static_cast<std::ptrdiff_t>(s.head + static_cast<std::size_t>(to - cut - s.start) * ch);
    s.samples.erase(first, first + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(cut) * ch));
    s.gapFrames -= cut;
    frames -= cut;
  }
  // Then the whole source; what that puts before the track's end is gone with it (see add).
  s.start -= frames;
}

std::span<const std::int16_t> SystemAudioMix::takeUntil(double seconds) { return mixUpTo(frameAt(seconds)); }

void SystemAudioMix::end(std::uint64_t id) {
  auto it = sources_.find(id);
  if (it != sources_.end()) it->second.ended = true;
}

std::span<const std::int16_t> SystemAudioMix::take(double nowSeconds) {
  const std::int64_t now = frameAt(nowSeconds);
  // The furthest any stream has come: a source far behind it has stalled, while one that only
  // lags the clock along with all the others waits for a server, or for this process, that was
  // held up; the track waits for it too, up to the longest wait.
  std::optional<std::int64_t> front;
  for (const auto& [id, s] : sources_)
    if (!s.ended) front = std::max(front.value_or(endOf(s)), endOf(s));
  std::int64_t until = now - std::llround(kLagSeconds * rate_);
  for (const auto& [id, s] : sources_) {
    if (s.ended || !s.heard) continue;
    const std::int64_t end = endOf(s);
    if (end >= *front - std::llround(kMaxLagSeconds * rate_)) until = std::min(until, end);
  }
  return mixUpTo(std::max<std::int64_t>(until, now - std::llround(kLongestWaitSeconds * rate_)));
}

std::span<const std::int16_t> SystemAudioMix::takeRest(double nowSeconds) {
  std::int64_t until = frameAt(nowSeconds);
  for (const auto& [id, s] : sources_)
    if (s.heard) until = std::max(until, endOf(s));
  return mixUpTo(until);
}

std::span<const std::int16_t> SystemAudioMix::mixUpTo(std::int64_t until) {
  if (until <= taken_) return {};
  const auto ch = static_cast<std::size_t>(channels_);
  const auto n = static_cast<std::size_t>(until - taken_);
  sum_.assign(n * ch, 0);
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& s = it->second;
    const std::int64_t has = held(s);
    const std::int64_t from = std::max(s.start, taken_), to = std::min(s.start + has, until);
    if (from < to) {
      const std::int16_t* src = s.samples.data() + s.head + static_cast<std::size_t>(from - s.start) * ch;
      std::int32_t* dst = sum_.data() + static_cast<std::size_t>(from - taken_) * ch;
      const auto count = static_cast<std::size_t>(to - from) * ch;
      for (std::size_t i = 0; i < count; ++i) dst[i] += src[i];
    }
    const std::int64_t used = std::clamp<std::int64_t>(until - s.start, 0, has);
    s.head += static_cast<std::size_t>(used) * ch;
    s.start += used;
    if (s.head == s.samples.size()) {
      s.samples.clear();
      s.head = 0;
    } else if (s.head > s.samples.size() / 2) {
      s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(s.head));
      s.head = 0;
    }
    if (s.ended && s.samples.empty()) {
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
  out_.resize(sum_.size());
  for (std::size_t i = 0; i < sum_.size(); ++i) out_[i] = static_cast<std::int16_t>(std::clamp(sum_[i], -32768, 32767));
  taken_ = until;
  return out_;
}

}  // namespace platform
