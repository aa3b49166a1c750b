#include "Platform/Media/M4aWriter.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Common/CHandle.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace platform::media {

std::string_view Message(M4aErrc code) {
  switch (code) {
    case M4aErrc::kCannotCreateFile: return "Cannot create the M4A file";
    case M4aErrc::kCannotAddTrack: return "Cannot add an AAC track";
    case M4aErrc::kWriteFailed: return "Cannot write the M4A file";
    case M4aErrc::kInvalidArgument: return "Invalid M4A writer call";
  }
  return "M4A writer error";
}

namespace {

std::string avError(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

void freeCodec(AVCodecContext* c) { avcodec_free_context(&c); }
void freeFrame(AVFrame* f) { av_frame_free(&f); }
void freePacket(AVPacket* p) { av_packet_free(&p); }
using CodecPtr = platform::CHandle<AVCodecContext, &freeCodec>;
using FramePtr = platform::CHandle<AVFrame, &freeFrame>;
using PacketPtr = platform::CHandle<AVPacket, &freePacket>;

struct Track {
  CodecPtr codec;
  AVStream* stream = nullptr;
  int channels = 0;
  std::vector<std::vector<float>> pending;  // planar samples not yet encoded (< one frame)
  std::int64_t nextPts = 0;                 // in samples
  std::int64_t appended = 0;
};

}  // namespace

struct M4aWriter::Impl {
  std::filesystem::path path;
  int sampleRate = 0;
  AVFormatContext* format = nullptr;
  bool ioOpen = false;
  bool begun = false;
  bool finished = false;
  std::vector<Track> tracks;
  FramePtr frame{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};

  ~Impl() {
    tracks.clear();
    if (format) {
      if (ioOpen) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  [[noreturn]] void fail(const std::string& what, int rc) {
    throw M4aError(M4aErrc::kWriteFailed, what + " (" + avError(rc) + "): " + path.string());
  }

  void drain(Track& t) {
    while (true) {
      const int rc = avcodec_receive_packet(t.codec.get(), packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) fail("encoding", rc);
      av_packet_rescale_ts(packet.get(), t.codec->time_base, t.stream->time_base);
      packet->stream_index = t.stream->index;
      const int wr = av_interleaved_write_frame(format, packet.get());
      if (wr < 0) fail("writing", wr);
    }
  }

  // Encodes `count` pending samples per channel (one encoder frame, or the short last one).
  void encode(Track& t, int count) {
    AVFrame* f = frame.get();
    av_frame_unref(f);
    f->nb_samples = count;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = sampleRate;
    if (av_channel_layout_copy(&f->ch_layout, &t.codec->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0)
      throw M4aError(M4aErrc::kWriteFailed, "out of memory");
    for (int c = 0; c < t.channels; ++c) {
      auto& p = t.pending[c];
      std::copy(p.begin(), p.begin() + count, reinterpret_cast<float*>(f->data[c]));
      p.erase(p.begin(), p.begin() + count);
    }
    f->pts = t.nextPts;
    t.nextPts += count;
    const int rc = avcodec_send_frame(t.codec.get(), f);
    if (rc < 0) fail("encoding", rc);
    drain(t);
  }
};

M4aWriter::M4aWriter(const std::filesystem::path& path, int sampleRate) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->sampleRate = sampleRate;
  if (!impl_->frame || !impl_->packet) throw M4aError(M4aErrc::kCannotCreateFile, "out of memory");
  int rc = avformat_alloc_output_context2(&impl_->format, nullptr, "ipod", path.c_str());
  if (rc < 0 || impl_->format == nullptr) throw M4aError(M4aErrc::kCannotCreateFile, avError(rc) + ": " + path.string());
  rc = avio_open(&impl_->format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) throw M4aError(M4aErrc::kCannotCreateFile, avError(rc) + ": " + path.string());
  impl_->ioOpen = true;
}

M4aWriter::~M4aWriter() = default;

std::size_t M4aWriter::addTrack(int channels, int bitRate) {
  Impl& d = *impl_;
  if (d.begun || channels < 1 || channels > 8) throw M4aError(M4aErrc::kCannotAddTrack, "invalid track");
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (aac == nullptr) throw M4aError(M4aErrc::kCannotAddTrack, "no AAC encoder");
  Track t;
  t.channels = channels;
  t.codec.reset(avcodec_alloc_context3(aac));
  if (!t.codec) throw M4aError(M4aErrc::kCannotAddTrack, "out of memory");
  AVCodecContext* c = t.codec.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = d.sampleRate;
  c->bit_rate = bitRate;
  c->profile = FF_PROFILE_AAC_LOW;
  c->time_base = AVRational{1, d.sampleRate};
  av_channel_layout_default(&c->ch_layout, channels);
  if (d.format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(c, aac, nullptr);
  if (rc < 0) throw M4aError(M4aErrc::kCannotAddTrack, avError(rc));
  t.stream = avformat_new_stream(d.format, nullptr);
  if (t.stream == nullptr) throw M4aError(M4aErrc::kCannotAddTrack, "no stream");
  t.stream->time_base = c->time_base;
  rc = avcodec_parameters_from_context(t.stream->codecpar, c);
  if (rc < 0) throw M4aError(M4aErrc::kCannotAddTrack, avError(rc));
  t.pending.assign(channels, {});
  d.tracks.push_back(std::move(t));
  return d.tracks.size() - 1;
}

void M4aWriter::begin() {
  Impl& d = *impl_;
  if (d.begun || d.tracks.empty()) throw M4aError(M4aErrc::kInvalidArgument, "begin");
  const int rc = avformat_write_header(d.format, nullptr);
  if (rc < 0) d.fail("writing the header", rc);
  d.begun = true;
}

void M4aWriter::append(std::size_t track, const float* interleaved, std::size_t frames) {
  Impl& d = *impl_;
  if (!d.begun || d.finished || track >= d.tracks.size()) throw M4aError(M4aErrc::kInvalidArgument, "append");
  Track& t = d.tracks[track];
  const int frameSize = t.codec->frame_size > 0 ? t.codec->frame_size : 1024;
  for (int c = 0; c < t.channels; ++c) {
    auto& p = t.pending[c];
    p.reserve(p.size() + frames);
    for (std::size_t i = 0; i < frames; ++i) p.push_back(interleaved[i * t.channels + c]);
  }
  t.appended += static_cast<std::int64_t>(frames);
  while (static_cast<int>(t.pending[0].size()) >= frameSize) d.encode(t, frameSize);
}

void M4aWriter::finish() {
  Impl& d = *impl_;
  if (!d.begun || d.finished) throw M4aError(M4aErrc::kInvalidArgument, "finish");
  for (auto& t : d.tracks) {
    if (!t.pending[0].empty()) d.encode(t, static_cast<int>(t.pending[0].size()));
    const int rc = avcodec_send_frame(t.codec.get(), nullptr);
    if (rc < 0) d.fail("flushing", rc);
    d.drain(t);
  }
  int rc = av_write_trailer(d.format);
  if (rc < 0) d.fail("writing the trailer", rc);
  rc = avio_closep(&d.format->pb);
  d.ioOpen = false;
  if (rc < 0) d.fail("closing", rc);
  d.finished = true;
}

std::int64_t M4aWriter::framesAppended(std::size_t track) const {
  return track < impl_->tracks.size() ? impl_->tracks[track].appended : 0;
}

}  // namespace platform::media
