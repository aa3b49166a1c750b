#pragma once
// The system track as one timeline, fed by record streams of several devices and applications.
//
// A source's first block is placed where its capture time puts it, and its later blocks follow
// on without a seam: the times a server reports jitter by about a fragment, which must move
// nothing. Two sound cards' clocks drift apart, though, and a source whose blocks keep coming
// further from where their times put them is brought back by resampling its blocks a frame or two
// longer or shorter. A source that skips (it stalled, it was paused) lies where its times say when
// it goes on, with silence in between; a block whose time says it came before the source's last
// one ended is taken for a wrong time, not for audio to drop, unless the blocks after it say the
// same. A source several blocks in a row say is misplaced, early or late, goes back to its time at
// once (a late jump's silence goes first). The track is taken out by the clock, a little behind it so
// that every source's blocks are in by then, and further behind while the server (or this
// process) is held up; stretches no source covers are silence, so the track runs on at its true
// length while there is no output device at all.
//
// Times are seconds of one steady clock. Not thread-safe: one lock around it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace platform {

class SystemAudioMix {
 public:
  // The track lags the clock by this much, so that a block reaches the mix before its stretch is
  // taken out (devices deliver a tenth of a second at a time, the server's messages come in batches).
  static constexpr double kLagSeconds = 0.4;
  // A source that is behind the stream that came furthest by more than this has stalled (a paused
  // application): the track goes on without it. Up to then the track waits for it, and while
  // every stream lags the clock (the server, or this process, was held up) the track waits for
  // them up to kLongestWaitSeconds behind the clock, so that what comes late is not lost.
  static constexpr double kMaxLagSeconds = 0.8;
  static constexpr double kLongestWaitSeconds = 4.0;

  // `originSeconds`: when the track's first frame was captured.
  SystemAudioMix(int sampleRate, int channels, double originSeconds);

  // A block of interleaved frames of `source`, captured up to `endSeconds` (the time just after
  // its last frame). A source id is used for one stream only. The frames of a stream that is not
  // `heard` are not in the track; they tell how far the server has come.
  // Returns the silence put before the block (frames), when it lay later than the source's end.
  std::int64_t add(std::uint64_t source, std::span<const std::int16_t> samples, double endSeconds, bool heard = true);
  // The source gives nothing more. What it gave is still mixed; it holds the track back no longer.
  void end(std::uint64_t source);

  // The track from where the last take ended up to `nowSeconds` less the lag (less when sources
  // lag more, see kMaxLagSeconds), as interleaved frames. Empty when nothing is due. The view
  // holds until the next call.
  std::span<const std::int16_t> take(double nowSeconds);
  // The rest: everything any source gave, or up to `nowSeconds` when no source is there.
  std::span<const std::int16_t> takeRest(double nowSeconds);
  // The track up to `seconds`, whatever comes later.
  std::span<const std::int16_t> takeUntil(double seconds);
  // The capture time just after the last frame taken.
  double takenUntilSeconds() const;

 private:
  struct Source {
    std::vector<std::int16_t> samples;  // interleaved; frames before `head` are used up
    std::size_t head = 0;
    std::int64_t start = 0;  // track frame of samples[head]
    double drift = 0;        // smoothed distance (frames) between where blocks come and where their times say
    bool nudging = false;
    // Blocks in a row that lay far from where the source ended, the same way, and the least of
    // those distances (frames; positive: later).
    int displacedBlocks = 0;
    double displacedBy = 0;
    // The silence the source's last jump ahead put in, in track frames, while it may be held.
    std::int64_t gapStart = 0;
    std::int64_t gapFrames = 0;
    bool heard = true;
    bool ended = false;
  };
  std::int64_t frameAt(double seconds) const;
  std::int64_t held(const Source& s) const {
    return static_cast<std::int64_t>((s.samples.size() - s.head) / static_cast<std::size_t>(channels_));
  }
  // The track frame just after what the source holds.
  std::int64_t endOf(const Source& s) const { return s.start + held(s); }
  std::span<const std::int16_t> mixUpTo(std::int64_t frame);
  // Moves the source `frames` earlier: the silence of its last jump first, then all it holds.
  void moveBack(Source& s, std::int64_t frames);

  int rate_;
  int channels_;
  double origin_;
  std::int64_t taken_ = 0;
  std::map<std::uint64_t, Source> sources_;
  std::vector<std::int32_t> sum_;
  std::vector<std::int16_t> out_;
};

}  // namespace platform
