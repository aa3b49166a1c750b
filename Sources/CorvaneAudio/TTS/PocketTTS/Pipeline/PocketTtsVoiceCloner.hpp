#pragma once
// Voice cloning: 1 to 30 s of a speaker's recording, as 24 kHz mono, padded to whole frames of
// 1920 samples and encoded by the Mimi encoder ("mimi_encoder.mlmodelc": "audio" [1, 1, n] ->
// "conditioning" [1, frames, 1024], float16 or float32), becomes a voice prompt of at most 250
// frames. A prompt can be saved to a headerless voice file (little-endian float32, 1024 values a
// frame, 1 to 250 frames) and loaded back.
//
// Stateless; safe from any thread. The encoder prediction blocks its caller. Failures raised here
// are PocketTTSError::processingFailed; file and model errors pass through unchanged, except in
// the audio loading, which wraps them as "Failed to load audio file: <description>".

#include <cstdint>
#include <filesystem>
#include <vector>

#include "CorvaneAudio/TTS/PocketTTS/PocketTtsTypes.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane::PocketTtsVoiceCloner {

inline constexpr std::int64_t sampleRate = 24000;
inline constexpr std::int64_t frameSize = 1920;
inline constexpr std::int64_t maxVoiceFrames = 250;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 30.0;

// Loads any readable audio file as 24 kHz mono and clones it. Decoding stops a second past the
// longest accepted recording, also when the file does not say how long it is.
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::nn::Model& encoder);
// Clones samples that are already 24 kHz mono.
PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::nn::Model& encoder);

// Writes the voice file; an existing file is replaced only once the new one is whole.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
// Reads a voice file. Its size is checked before it is read.
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

}  // namespace corvane::PocketTtsVoiceCloner
