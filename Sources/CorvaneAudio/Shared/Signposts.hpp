#pragma once
// The speech package's timing signposts, the same intervals as the Whisper package's
// (platform::Signposter: a begin and an end debug entry in the system log, the end carrying the
// duration). The offline diarizer's stages mark theirs on one signposter under the subsystem
// "com.corvaneaudio.diarization" and the points-of-interest category.

#include "Platform/Foundation/Signposter.hpp"

namespace corvane {

// Made on first use, from any thread.
platform::Signposter& diarizationSignposter();

}  // namespace corvane
