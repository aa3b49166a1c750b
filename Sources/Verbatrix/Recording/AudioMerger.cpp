#include "Verbatrix/Recording/AudioMerger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/M4aWriter.hpp"
#include "Verbatrix/Log.hpp"

namespace verbatrix {

AudioMergerError AudioMergerError::cannotReadFile(const std::string& path, const std::string& error) {
  return {Kind::cannotReadFile, "Cannot read WAV file '" + path + "': " + error};
}
AudioMergerError AudioMergerError::conversionFailed(const std::string& error) {
  return {Kind::conversionFailed, "Audio conversion failed: " + error};
}
AudioMergerError AudioMergerError::cannotCreateOutputFile(const std::string& path, const std::string& error) {
  return {Kind::cannotCreateOutputFile, "Cannot create output file '" + path + "': " + error};
}
AudioMergerError AudioMergerError::cannotAddTrack(const std::string& name) {
  return {Kind::cannotAddTrack, "Cannot add " + name + " input to asset writer"};
}
AudioMergerError AudioMergerError::writeFailed(const std::string& error) {
  return {Kind::writeFailed, "Failed to write audio: " + error};
}
AudioMergerError AudioMergerError::appendFailed(std::int64_t frame) {
  return {Kind::appendFailed, "Failed to append audio at frame " + std::to_string(frame)};
}
AudioMergerError AudioMergerError::writerFinishedUnexpectedly(int status) {
  return {Kind::writerFinishedUnexpectedly, "Asset writer finished with unexpected status: " + std::to_string(status)};
}
AudioMergerError AudioMergerError::noInputFiles() { return {Kind::noInputFiles, "No input WAV files exist"}; }
AudioMergerError AudioMergerError::emptyInput() { return {Kind::emptyInput, "Both input files are empty"}; }
AudioMergerError AudioMergerError::cannotCreateFormat() { return {Kind::cannotCreateFormat, "Cannot create audio format"}; }
AudioMergerError AudioMergerError::cannotCreateBuffer() { return {Kind::cannotCreateBuffer, "Cannot create audio buffer"}; }
AudioMergerError AudioMergerError::cannotCreateConverter() {
  return {Kind::cannotCreateConverter, "Cannot create audio converter"};
}

float AudioMerger::mixSample(float mic, float system) { return std::fmax(std::fmin(mic + system, 1.0f), -1.0f); }

namespace {

namespace fs = std::filesystem;
using platform::media::AudioFileError;
using platform::media::AudioFileReader;
using platform::media::M4aErrc;
using platform::media::M4aError;
using platform::media::M4aWriter;

// One input decoded block by block to 48 kHz mono; a missing file reads as silence of length 0.
class Source {
 public:
  Source(const std::string& path, bool exists, platform::media::WavLength wavLength) : path_(path) {
    if (!exists) return;
    try {
      reader_.emplace(path, static_cast<int>(AudioMerger::outputSampleRate), 1, wavLength);
    } catch (const AudioFileError& e) {
      throw AudioMergerError::cannotReadFile(path, e.what());
    }
  }

  // Fills `out` (size n) with the next frames, zero-padded after the end; returns real frames.
  std::size_t next(float* out, std::size_t n) {
    std::size_t got = 0;
    while (reader_ && !ended_ && got < n) {
      std::size_t r = 0;
      try {
        r = reader_->read(out + got, n - got);
      } catch (const AudioFileError& e) {
        throw AudioMergerError::cannotReadFile(path_, e.what());
      }
      if (r == 0) ended_ = true;
      got += r;
    }
    std::fill(out + got, out + n, 0.0f);
    frames_ += static_cast<std::int64_t>(got);
    return got;
  }
  std::int64_t frames() const { return frames_; }

 private:
  std::string path_;
  std::optional<AudioFileReader> reader_;
  bool ended_ = false;
  std::int64_t frames_ = 0;
};

std::string temporaryPathFor(const fs::path& output) {
  std::random_device rd;
  const auto tag = std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
  return (output.parent_path() / ("." + output.filename().string() + "." + tag + ".part")).string();
}

}  // namespace

void AudioMerger::merge(const std::string& micPath, const std::string& systemPath,
                        const std::string& outputPath) const {
  std::error_code ec;
  const bool micExists = fs::exists(micPath, ec);
  const bool systemExists = fs::exists(systemPath, ec);
  if (!micExists && !systemExists) throw AudioMergerError::noInputFiles();

  Source mic(micPath, micExists, wavLength_);  // the microphone first, as its errors take precedence
  Source system(systemPath, systemExists, wavLength_);
  constexpr std::size_t N = chunkFrameCount;
  std::vector<float> micBlock(N), systemBlock(N), mix(2 * N);
  std::size_t n = std::max(mic.next(micBlock.data(), N), system.next(systemBlock.data(), N));
  if (n == 0) throw AudioMergerError::emptyInput();

  const std::string temp = temporaryPathFor(outputPath);
  try {
    std::unique_ptr<M4aWriter> writer;
    try {
      writer = std::make_unique<M4aWriter>(temp, static_cast<int>(outputSampleRate));
    } catch (const M4aError& e) {
      throw AudioMergerError::cannotCreateOutputFile(outputPath, e.what());
    }
    struct TrackSpec { const char* name; int channels; int bitRate; };
    constexpr TrackSpec tracks[] = {{"stereo mix", 2, 128000}, {"mic", 1, 64000}, {"system", 1, 64000}};
    for (const auto& t : tracks) {
      try {
        writer->addTrack(t.channels, t.bitRate);
      } catch (const M4aError&) {
        throw AudioMergerError::cannotAddTrack(t.name);
      }
    }
    try {
      writer->begin();
    } catch (const M4aError& e) {
      throw AudioMergerError::writeFailed(e.what());
    }
    // The three tracks advance in lockstep, one block each in turn.
    std::int64_t offset = 0;
    while (n > 0) {
      for (std::size_t i = 0; i < n; ++i) mix[2 * i] = mix[2 * i + 1] = mixSample(micBlock[i], systemBlock[i]);
      try {
        writer->append(0, mix.data(), n);
        writer->append(1, micBlock.data(), n);
        writer->append(2, systemBlock.data(), n);
      } catch (const M4aError&) {
        throw AudioMergerError::appendFailed(offset);
      }
      offset += static_cast<std::int64_t>(n);
      n = std::max(mic.next(micBlock.data(), N), system.next(systemBlock.data(), N));
    }
    try {
      writer->finish();
    } catch (const M4aError& e) {
      throw AudioMergerError::writeFailed(e.what());
    }
    writer.reset();
    fs::rename(temp, outputPath, ec);
    if (ec) throw AudioMergerError::writeFailed("cannot move the file into place: " + ec.message());
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
  const std::int64_t maxLength = std::max(mic.frames(), system.frames());
  Log::info("Mic samples: " + std::to_string(mic.frames()) + ", System samples: " + std::to_string(system.frames()) +
                ", Max: " + std::to_string(maxLength),
            "AudioMerger");
  Log::info("Wrote multi-track M4A: " + outputPath, "AudioMerger");
}

}  // namespace verbatrix
