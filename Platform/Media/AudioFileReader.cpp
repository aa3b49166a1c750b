#include "Platform/Media/AudioFileReader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "Platform/Media/FfmpegLog.hpp"
#include "Platform/Media/SwrSetup.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace platform::media {

std::string_view Message(AudioFileErrc code) {
  switch (code) {
    case AudioFileErrc::kOpenFailed: return "Could not open audio file";
    case AudioFileErrc::kNoAudioStream: return "No audio stream in file";
    case AudioFileErrc::kUnsupportedCodec: return "Unsupported audio codec in file";
    case AudioFileErrc::kDecodeFailed: return "Failed to decode audio file";
    case AudioFileErrc::kInvalidArgument: return "Invalid audio output format for file";
  }
  return "Audio file error";
}

namespace {

void closeInput(AVFormatContext* f) { avformat_close_input(&f); }
void freeCodec(AVCodecContext* c) { avcodec_free_context(&c); }
void freePacket(AVPacket* p) { av_packet_free(&p); }
void freeFrame(AVFrame* f) { av_frame_free(&f); }
using FormatPtr = platform::CHandle<AVFormatContext, &closeInput>;
using CodecPtr = platform::CHandle<AVCodecContext, &freeCodec>;
using PacketPtr = platform::CHandle<AVPacket, &freePacket>;
using FramePtr = platform::CHandle<AVFrame, &freeFrame>;

std::string avErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

// The highest rate of any real recording format; a header declaring more is damaged or hostile,
// and resampling from it would cost time and memory in proportion to the claim.
constexpr int kMaxSampleRate = 768000;

}  // namespace

struct AudioFileReader::Impl {
  FormatPtr format;
  CodecPtr codec;
  PacketPtr packet;
  FramePtr frame;
  detail::SwrPtr swr;
  int streamIndex = -1;
  // The decoded frame layout the resampler was built for.
  int swrRate = 0;
  int swrChannels = 0;
  int swrFormat = -1;
  // Converted frames not yet handed out, and how many of them were.
  std::vector<float> pending;
  std::size_t pendingOffset = 0;  // in floats
  bool flushSent = false;
  bool finished = false;
  int64_t fileBytes = -1;  // -1 when unknown
};

AudioFileReader::AudioFileReader(const std::filesystem::path& path, int outputSampleRate, int outputChannels,
                                 WavLength wavLength, int audioTrack)
    : path_(path), impl_(std::make_unique<Impl>()) {
  quietFfmpegLog();
  if (outputSampleRate < 0 || outputSampleRate > kMaxSampleRate || outputChannels < 0 || outputChannels > 64) {
    throw AudioFileError(AudioFileErrc::kInvalidArgument, quoted(path) + ": " + std::to_string(outputSampleRate) +
                                                              " Hz x " + std::to_string(outputChannels));
  }
  // Only the local file protocol: a path must never turn into a network request or a playlist of
  // other URLs.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  if (wavLength == WavLength::fromFileSize) av_dict_set(&options, "ignore_length", "1", 0);
  AVFormatContext* raw = nullptr;
  const std::string url = "file:" + path.string();
  int error = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (error < 0) throw AudioFileError(AudioFileErrc::kOpenFailed, quoted(path) + ": " + avErrorText(error));
  impl_->format.reset(raw);

  error = avformat_find_stream_info(raw, nullptr);
  if (error < 0) throw AudioFileError(AudioFileErrc::kOpenFailed, quoted(path) + ": " + avErrorText(error));

  // The first audio stream by default, as the platform's file reader takes the first audio track:
  // a merged recording holds the mix first and the single sources after it.
  for (unsigned i = 0, seen = 0; i < raw->nb_streams && impl_->streamIndex < 0 && audioTrack >= 0; ++i) {
    if (raw->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (static_cast<int>(seen++) == audioTrack) impl_->streamIndex = static_cast<int>(i);
  }
  if (impl_->streamIndex < 0) throw AudioFileError(AudioFileErrc::kNoAudioStream, quoted(path));
  AVStream* stream = raw->streams[impl_->streamIndex];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) {
    throw AudioFileError(AudioFileErrc::kUnsupportedCodec,
                         quoted(path) + ": " + avcodec_get_name(stream->codecpar->codec_id));
  }
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    if (static_cast<int>(i) != impl_->streamIndex) raw->streams[i]->discard = AVDISCARD_ALL;
  }

  impl_->codec.reset(avcodec_alloc_context3(decoder));
  if (!impl_->codec) throw AudioFileError(AudioFileErrc::kUnsupportedCodec, quoted(path));
  error = avcodec_parameters_to_context(impl_->codec.get(), stream->codecpar);
  if (error >= 0) error = avcodec_open2(impl_->codec.get(), decoder, nullptr);
  if (error < 0) {
    throw AudioFileError(AudioFileErrc::kUnsupportedCodec,
                         quoted(path) + ": " + decoder->name + ": " + avErrorText(error));
  }
  source_.sampleRate = impl_->codec->sample_rate;
  source_.channels = impl_->codec->ch_layout.nb_channels;
  if (source_.sampleRate <= 0 || source_.sampleRate > kMaxSampleRate || source_.channels <= 0 ||
      source_.channels > 64) {
    throw AudioFileError(AudioFileErrc::kUnsupportedCodec,
                         quoted(path) + ": " + std::to_string(source_.sampleRate) + " Hz x " +
                             std::to_string(source_.channels) + " channels");
  }
  output_.sampleRate = outputSampleRate > 0 ? outputSampleRate : source_.sampleRate;
  output_.channels = outputChannels > 0 ? outputChannels : source_.channels;

  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    estimatedSourceFrames_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, source_.sampleRate});
  } else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0) {
    estimatedSourceFrames_ = av_rescale(raw->duration, source_.sampleRate, AV_TIME_BASE);
  }

  if (raw->pb) impl_->fileBytes = avio_size(raw->pb);

  impl_->packet.reset(av_packet_alloc());
  impl_->frame.reset(av_frame_alloc());
  if (!impl_->packet || !impl_->frame) {
    throw AudioFileError(AudioFileErrc::kDecodeFailed, quoted(path) + ": out of memory");
  }
}

AudioFileReader::~AudioFileReader() = default;
int AudioFileReader::countAudioTracks(const std::filesystem::path& path) {
  quietFfmpegLog();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const std::string url = "file:" + path.string();
  int error = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (error < 0) throw AudioFileError(AudioFileErrc::kOpenFailed, quoted(path) + ": " + avErrorText(error));
  error = avformat_find_stream_info(raw, nullptr);
  int count = 0;
  for (unsigned i = 0; error >= 0 && i < raw->nb_streams; ++i)
    if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++count;
  avformat_close_input(&raw);
  if (error < 0) throw AudioFileError(AudioFileErrc::kOpenFailed, quoted(path) + ": " + avErrorText(error));
  return count;
}

AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

int64_t AudioFileReader::estimatedOutputFrames() const {
  if (estimatedSourceFrames_ < 0) return -1;
  return av_rescale(estimatedSourceFrames_, output_.sampleRate, source_.sampleRate);
}

double AudioFileReader::estimatedDurationSeconds() const {
  if (estimatedSourceFrames_ < 0) return -1.0;
  return static_cast<double>(estimatedSourceFrames_) / source_.sampleRate;
}

// Decodes until some converted output is pending or the stream has ended. Returns false at the end.
bool AudioFileReader::fillPending() {
  Impl& d = *impl_;
  if (d.pendingOffset > 0) {
    d.pending.erase(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(d.pendingOffset));
    d.pendingOffset = 0;
  }
  const auto fail = [&](int error) {
    throw AudioFileError(AudioFileErrc::kDecodeFailed, quoted(path_) + ": " + avErrorText(error));
  };
  while (d.pending.empty() && !d.finished) {
    int error = avcodec_receive_frame(d.codec.get(), d.frame.get());
    if (error == 0) {
      AVFrame* f = d.frame.get();
      const int channels = f->ch_layout.nb_channels;
      if (!d.swr || f->sample_rate != d.swrRate || channels != d.swrChannels || f->format != d.swrFormat) {
        if (d.swr) {
          // The stream changed its layout: release what the old filter holds before replacing it.
          std::vector<float> tail;
          const int cap = swr_get_out_samples(d.swr.get(), 0);
          if (cap > 0) {
            tail.resize(static_cast<std::size_t>(cap) * output_.channels);
            auto* dst = reinterpret_cast<uint8_t*>(tail.data());
            const int n = swr_convert(d.swr.get(), &dst, cap, nullptr, 0);
            if (n > 0) d.pending.insert(d.pending.end(), tail.begin(), tail.begin() + n * output_.channels);
          }
        }
        int swrError = 0;
        d.swr = detail::makeSwr(f->sample_rate, channels, static_cast<AVSampleFormat>(f->format), output_.sampleRate,
                                output_.channels, swrError);
        if (!d.swr) fail(swrError);
        d.swrRate = f->sample_rate;
        d.swrChannels = channels;
        d.swrFormat = f->format;
      }
      const int cap = swr_get_out_samples(d.swr.get(), f->nb_samples);
      if (cap < 0) fail(cap);
      const std::size_t old = d.pending.size();
      d.pending.resize(old + static_cast<std::size_t>(cap) * output_.channels);
      auto* dst = reinterpret_cast<uint8_t*>(d.pending.data() + old);
      const int n = swr_convert(d.swr.get(), &dst, cap, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
      av_frame_unref(f);
      if (n < 0) fail(n);
      d.pending.resize(old + static_cast<std::size_t>(n) * output_.channels);
      continue;
    }
    if (error == AVERROR_EOF) {
      if (d.swr) {
        for (;;) {
          const int cap = swr_get_out_samples(d.swr.get(), 0);
          if (cap <= 0) break;
          const std::size_t old = d.pending.size();
          d.pending.resize(old + static_cast<std::size_t>(cap) * output_.channels);
          auto* dst = reinterpret_cast<uint8_t*>(d.pending.data() + old);
          const int n = swr_convert(d.swr.get(), &dst, cap, nullptr, 0);
          if (n < 0) fail(n);
          d.pending.resize(old + static_cast<std::size_t>(n) * output_.channels);
          if (n == 0) break;
        }
      }
      d.finished = true;
      break;
    }
    if (error != AVERROR(EAGAIN)) fail(error);

    // The decoder wants input.
    if (d.flushSent) {
      d.finished = true;  // a decoder that neither drains nor reports the end
      break;
    }
    error = av_read_frame(d.format.get(), d.packet.get());
    if (error == AVERROR_EOF) {
      avcodec_send_packet(d.codec.get(), nullptr);
      d.flushSent = true;
      continue;
    }
    if (error < 0) fail(error);
    if (d.packet->stream_index == d.streamIndex) {
      error = avcodec_send_packet(d.codec.get(), d.packet.get());
      // A damaged packet is skipped; the rest of the file still decodes.
      if (error < 0 && error != AVERROR_INVALIDDATA && error != AVERROR(EAGAIN)) {
        av_packet_unref(d.packet.get());
        fail(error);
      }
    }
    av_packet_unref(d.packet.get());
  }
  return !d.pending.empty();
}

std::size_t AudioFileReader::read(float* destination, std::size_t maxFrames) {
  Impl& d = *impl_;
  const auto channels = static_cast<std::size_t>(output_.channels);
  std::size_t written = 0;
  while (written < maxFrames) {
    if (d.pendingOffset >= d.pending.size()) {
      d.pending.clear();
      d.pendingOffset = 0;
      if (!fillPending()) break;
    }
    const std::size_t available = (d.pending.size() - d.pendingOffset) / channels;
    const std::size_t n = std::min(available, maxFrames - written);
    std::memcpy(destination + written * channels, d.pending.data() + d.pendingOffset, n * channels * sizeof(float));
    d.pendingOffset += n * channels;
    written += n;
  }
  framesRead_ += static_cast<int64_t>(written);
  return written;
}

std::vector<float> AudioFileReader::read(std::size_t maxFrames) {
  std::vector<float> block(maxFrames * static_cast<std::size_t>(output_.channels));
  const std::size_t n = read(block.data(), maxFrames);
  block.resize(n * static_cast<std::size_t>(output_.channels));
  return block;
}

std::vector<float> AudioFileReader::readAll() {
  std::vector<float> all;
  // The container's duration is only a claim: reserve no more frames than the file has bytes.
  int64_t estimate = estimatedOutputFrames() - framesRead_;
  if (impl_->fileBytes >= 0) estimate = std::min(estimate, impl_->fileBytes);
  if (estimate > 0 && estimate < (int64_t{1} << 31)) all.reserve(static_cast<std::size_t>(estimate + 4096) * output_.channels);
  constexpr std::size_t kBlock = 65536;
  for (;;) {
    const std::size_t old = all.size();
    all.resize(old + kBlock * static_cast<std::size_t>(output_.channels));
    const std::size_t n = read(all.data() + old, kBlock);
    all.resize(old + n * static_cast<std::size_t>(output_.channels));
    if (n < kBlock) break;
  }
  return all;
}

}  // namespace platform::media
