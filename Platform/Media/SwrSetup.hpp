#pragma once
// Internal to the media layer: builds a libswresample context with our channel-mixing rules.

extern "C" {
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "Platform/Common/CHandle.hpp"

namespace platform::media::detail {

inline void freeSwr(SwrContext* s) { swr_free(&s); }
using SwrPtr = platform::CHandle<SwrContext, &freeSwr>;

// Output is always interleaved float. Returns null and sets `error` (an AVERROR) on failure.
SwrPtr makeSwr(int inRate, int inChannels, AVSampleFormat inFormat, int outRate, int outChannels, int& error);

}  // namespace platform::media::detail
