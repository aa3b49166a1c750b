#include "Murmeln/Audio/AudioFile.hpp"

#include <algorithm>
#include <stdexcept>

namespace murmeln {

namespace {
// Frames decoded per step while skipping towards a position.
constexpr std::size_t kSkipFrames = 65536;
}  // namespace

AudioFile::AudioFile(const std::filesystem::path& path)
    : path_(path), reader_(std::make_unique<platform::media::AudioFileReader>(path)) {}

platform::media::PcmFormat AudioFile::processingFormat() const {
  const auto& format = reader_->sourceFormat();
  return platform::media::PcmFormat::standard(format.sampleRate, format.channels);
}

std::optional<int64_t> AudioFile::length() const {
  const int64_t frames = reader_->estimatedSourceFrames();
  if (frames < 0) return std::nullopt;
  return frames;
}

std::size_t AudioFile::readInterleaved(std::size_t frames) {
  const auto channels = static_cast<std::size_t>(channelCount());
  if (interleaved_.size() < frames * channels) interleaved_.resize(frames * channels);
  const std::size_t got = frames == 0 ? 0 : reader_->read(interleaved_.data(), frames);
  position_ += static_cast<int64_t>(got);
  if (frames > 0 && got < frames) atEnd_ = true;
  return got;
}

void AudioFile::setFramePosition(int64_t frame) {
  frame = std::max<int64_t>(frame, 0);
  if (frame < position_) {
    reader_ = std::make_unique<platform::media::AudioFileReader>(path_);
    position_ = 0;
    atEnd_ = false;
  }
  while (position_ < frame && !atEnd_)
    readInterleaved(static_cast<std::size_t>(std::min<int64_t>(frame - position_, kSkipFrames)));
}

std::size_t AudioFile::read(platform::media::PcmBuffer& buffer, std::size_t frames) {
  const int channels = channelCount();
  if (buffer.format().commonFormat != platform::media::PcmCommonFormat::float32 ||
      buffer.format().channelCount != channels)
    throw std::invalid_argument("read buffer does not have the file's processing format");
  frames = std::min(frames, buffer.frameCapacity());
  const std::size_t got = readInterleaved(frames);
  for (int c = 0; c < channels && got > 0; ++c) {
    float* out = buffer.floatChannelData(c);
    const std::size_t step = buffer.stride();
    for (std::size_t i = 0; i < got; ++i) out[i * step] = interleaved_[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
  }
  buffer.setFrameLength(got);
  return got;
}

}  // namespace murmeln
