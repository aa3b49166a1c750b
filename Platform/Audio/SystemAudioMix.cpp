#include "Platform/Audio/SystemAudioMix.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace platform {

namespace {
// Where a server says a block was captured jitters by up to a block's length. A source whose block
// lies further than that from where its previous one ended had a break (it stalled, it was paused),
// and is placed anew at once.
constexpr double kBreakSeconds = 0.1;
constexpr double kBreakBlocks = 1.5;
// Drift: the distance, smoothed over a couple of seconds of audio. Past 15 ms the source is moved
// a sample or two per block (at most half a thousandth of its pace) until it is within 5 ms; past
// 50 ms (a short break) it is moved at once. Less is jitter: the first block alone is often 10 or
// 20 ms off the later ones, and a source nudged for that would click for nothing.
constexpr double kSmoothingSeconds = 2.0;
constexpr double kNudgeFromSeconds = 0.015;
constexpr double kNudgeToSeconds = 0.005;
constexpr double kJumpSeconds = 0.050;
// No source holds more than this (a source whose times run ahead of the clock).
constexpr double kMostHeldSeconds = 5.0;
}  // namespace

SystemAudioMix::SystemAudioMix(int sampleRate, int channels, double originSeconds)
    : rate_(std::max(sampleRate, 1)), channels_(std::max(channels, 1)), origin_(originSeconds) {}

std::int64_t SystemAudioMix::frameAt(double seconds) const { return std::llround((seconds - origin_) * rate_); }

double SystemAudioMix::takenUntilSeconds() const { return origin_ + double(taken_) / rate_; }

void SystemAudioMix::add(std::uint64_t id, std::span<const std::int16_t> samples, double endSeconds, bool heard) {
  const auto ch = static_cast<std::size_t>(channels_);
  const auto n = static_cast<std::int64_t>(samples.size() / ch);
  if (n == 0) return;
  samples = samples.first(static_cast<std::size_t>(n) * ch);
  const std::int64_t at = frameAt(endSeconds) - n;  // where the block's capture time puts it
  auto [it, fresh] = sources_.try_emplace(id);
  Source& s = it->second;
  if (s.ended) return;
  if (fresh) {
    s.start = at;
    s.heard = heard;
  } else {
    const std::int64_t end = endOf(s);
    const double off = double(at - end);
    const double breakFrames = std::max(kBreakSeconds * rate_, kBreakBlocks * double(n));
    std::int64_t shift = 0;
    if (off >= breakFrames) {
      shift = at - end;
      s.drift = 0;
      s.nudging = false;
    } else if (off > -breakFrames) {
      s.drift += (off - s.drift) * std::min(1.0, double(n) / (kSmoothingSeconds * rate_));
      const double drift = std::abs(s.drift) / rate_;
      if (s.drift > 0 && drift >= kJumpSeconds) {
        shift = std::llround(s.drift);
        s.nudging = false;
      } else {
        s.nudging = drift >= (s.nudging ? kNudgeToSeconds : kNudgeFromSeconds);
        if (s.nudging) shift = (s.drift > 0 ? 1 : -1) * std::max<std::int64_t>(1, n / 2000);
      }
      s.drift -= double(shift);
    }
    // A block whose time lies far before where the source's last one ends follows on all the
    // same: its frames come after those, and the time is what is wrong (a server catching up
    // after a stall reports the backlog's latency for a while). Nothing it holds is dropped for it.
    if (shift > 0) {
      // Later than the source's last block ends: what lies between is silence.
      if (held(s) == 0 || !s.heard) {
        s.start += shift;
      } else if (shift <= 2) {
        // A nudge: the last frame again, which clicks less than silence.
        const std::vector<std::int16_t> last(s.samples.end() - static_cast<std::ptrdiff_t>(ch), s.samples.end());
        for (std::int64_t i = 0; i < shift; ++i) s.samples.insert(s.samples.end(), last.begin(), last.end());
      } else {
        const auto most = static_cast<std::int64_t>(kMostHeldSeconds * rate_);
        s.samples.insert(s.samples.end(), static_cast<std::size_t>(std::min(shift, most)) * ch, 0);
      }
    } else if (shift < 0) {
      // A nudge back: the block overlaps the end of what the source gave last, which gives way.
      const std::int64_t back = std::min(-shift, held(s));
      s.samples.resize(s.samples.size() - static_cast<std::size_t>(back) * ch);
      s.start -= -shift - back;
    }
  }
  if (!s.heard) {
    // Only how far the stream has come counts (see kMaxLagSeconds).
    s.start += n;
    return;
  }
  s.samples.insert(s.samples.end(), samples.begin(), samples.end());
  // Frames for a stretch the track has passed are too late; so is what exceeds the most held.
  std::int64_t drop = std::max<std::int64_t>(0, taken_ - s.start);
  drop = std::max(drop, held(s) - static_cast<std::int64_t>(kMostHeldSeconds * rate_));
  drop = std::min(drop, held(s));
  s.head += static_cast<std::size_t>(drop) * ch;
  s.start += drop;
}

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
