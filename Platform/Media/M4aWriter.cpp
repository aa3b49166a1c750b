#include "Platform/Media/M4aWriter.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "Platform/Common/CHandle.hpp"
#include "Platform/Media/FfmpegLog.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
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

// One AAC track, encoded on its own thread: append() queues interleaved blocks, the worker
// deinterleaves and encodes them, and the packets go to the shared muxer under its lock.
struct Track {
  CodecPtr codec;
  AVStream* stream = nullptr;
  int channels = 0;
  std::int64_t appended = 0;  // producer side

  // Worker side.
  std::vector<std::vector<float>> pending;  // planar samples not yet encoded (< one frame)
  std::int64_t nextPts = 0;                 // in samples
  FramePtr frame{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<float>> blocks;
  bool closing = false;
  bool finished = false;
  std::exception_ptr error;
  std::thread worker;
};

// Blocks queued per track before append() waits: keeps the tracks in lockstep and memory bounded.
constexpr std::size_t kMaxQueuedBlocks = 8;

}  // namespace

struct M4aWriter::Impl {
  std::filesystem::path path;
  int sampleRate = 0;
  AVFormatContext* format = nullptr;
  bool ioOpen = false;
  bool begun = false;
  bool finished = false;
  std::vector<std::unique_ptr<Track>> tracks;
  std::mutex muxMutex;

  ~Impl() {
    stopWorkers();
    tracks.clear();
    if (format) {
      if (ioOpen) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  void stopWorkers() {
    for (auto& t : tracks) {
      {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->closing = true;
      }
      t->changed.notify_all();
    }
    for (auto& t : tracks)
      if (t->worker.joinable()) t->worker.join();
  }

  [[noreturn]] void fail(const std::string& what, int rc) {
    throw M4aError(M4aErrc::kWriteFailed, what + " (" + avError(rc) + "): " + path.string());
  }

  void drain(Track& t) {
    while (true) {
      const int rc = avcodec_receive_packet(t.codec.get(), t.packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) fail("encoding", rc);
      av_packet_rescale_ts(t.packet.get(), t.codec->time_base, t.stream->time_base);
      t.packet->stream_index = t.stream->index;
      std::lock_guard<std::mutex> lock(muxMutex);
      const int wr = av_interleaved_write_frame(format, t.packet.get());
      if (wr < 0) fail("writing", wr);
    }
  }

  // Encodes `count` pending samples per channel (one encoder frame, or the short last one).
  void encode(Track& t, int count) {
    AVFrame* f = t.frame.get();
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

  void run(Track& t) {
    const int frameSize = t.codec->frame_size > 0 ? t.codec->frame_size : 1024;
    try {
      while (true) {
        std::vector<float> block;
        {
          std::unique_lock<std::mutex> lock(t.mutex);
          t.changed.wait(lock, [&] { return t.closing || !t.blocks.empty(); });
          if (t.blocks.empty()) break;  // closing and nothing left
          block = std::move(t.blocks.front());
          t.blocks.pop_front();
        }
        t.changed.notify_all();
        const std::size_t frames = block.size() / static_cast<std::size_t>(t.channels);
        for (int c = 0; c < t.channels; ++c) {
          auto& p = t.pending[c];
          p.reserve(p.size() + frames);
          for (std::size_t i = 0; i < frames; ++i) p.push_back(block[i * t.channels + c]);
        }
        while (static_cast<int>(t.pending[0].size()) >= frameSize) encode(t, frameSize);
      }
      if (!t.pending[0].empty()) encode(t, static_cast<int>(t.pending[0].size()));
      const int rc = avcodec_send_frame(t.codec.get(), nullptr);
      if (rc < 0) fail("flushing", rc);
      drain(t);
    } catch (...) {
      std::lock_guard<std::mutex> lock(t.mutex);
      t.error = std::current_exception();
      t.blocks.clear();
    }
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      t.finished = true;
    }
    t.changed.notify_all();
  }
};

M4aWriter::M4aWriter(const std::filesystem::path& path, int sampleRate) : impl_(std::make_unique<Impl>()) {
  quietFfmpegLog();
  impl_->path = path;
  impl_->sampleRate = sampleRate;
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
  auto track = std::make_unique<Track>();
  Track& t = *track;
  t.channels = channels;
  t.codec.reset(avcodec_alloc_context3(aac));
  if (!t.codec || !t.frame || !t.packet) throw M4aError(M4aErrc::kCannotAddTrack, "out of memory");
  AVCodecContext* c = t.codec.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = d.sampleRate;
  c->bit_rate = bitRate;
  c->profile = FF_PROFILE_AAC_LOW;
  c->time_base = AVRational{1, d.sampleRate};
  av_channel_layout_default(&c->ch_layout, channels);
  if (d.format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The fast coder: several times quicker than the default search at these bit rates, which is
  // what keeps the merge of a long call short.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "aac_coder", "fast", 0);
  int rc = avcodec_open2(c, aac, &options);
  av_dict_free(&options);
  if (rc < 0) throw M4aError(M4aErrc::kCannotAddTrack, avError(rc));
  t.stream = avformat_new_stream(d.format, nullptr);
  if (t.stream == nullptr) throw M4aError(M4aErrc::kCannotAddTrack, "no stream");
  t.stream->time_base = c->time_base;
  rc = avcodec_parameters_from_context(t.stream->codecpar, c);
  if (rc < 0) throw M4aError(M4aErrc::kCannotAddTrack, avError(rc));
  t.pending.assign(channels, {});
  d.tracks.push_back(std::move(track));
  return d.tracks.size() - 1;
}

void M4aWriter::begin() {
  Impl& d = *impl_;
  if (d.begun || d.tracks.empty()) throw M4aError(M4aErrc::kInvalidArgument, "begin");
  const int rc = avformat_write_header(d.format, nullptr);
  if (rc < 0) d.fail("writing the header", rc);
  d.begun = true;
  for (auto& t : d.tracks) t->worker = std::thread([&d, track = t.get()] { d.run(*track); });
}

void M4aWriter::append(std::size_t track, const float* interleaved, std::size_t frames) {
  Impl& d = *impl_;
  if (!d.begun || d.finished || track >= d.tracks.size()) throw M4aError(M4aErrc::kInvalidArgument, "append");
  Track& t = *d.tracks[track];
  std::vector<float> block(interleaved, interleaved + frames * static_cast<std::size_t>(t.channels));
  std::unique_lock<std::mutex> lock(t.mutex);
  t.changed.wait(lock, [&] { return t.blocks.size() < kMaxQueuedBlocks || t.error || t.finished; });
  if (t.error) std::rethrow_exception(t.error);
  if (t.finished) throw M4aError(M4aErrc::kWriteFailed, "the encoder stopped");
  t.blocks.push_back(std::move(block));
  t.appended += static_cast<std::int64_t>(frames);
  lock.unlock();
  t.changed.notify_all();
}

void M4aWriter::finish() {
  Impl& d = *impl_;
  if (!d.begun || d.finished) throw M4aError(M4aErrc::kInvalidArgument, "finish");
  d.finished = true;
  d.stopWorkers();
  for (auto& t : d.tracks)
    if (t->error) std::rethrow_exception(t->error);
  int rc = av_write_trailer(d.format);
  if (rc < 0) d.fail("writing the trailer", rc);
  rc = avio_closep(&d.format->pb);
  d.ioOpen = false;
  if (rc < 0) d.fail("closing", rc);
}

std::int64_t M4aWriter::framesAppended(std::size_t track) const {
  return track < impl_->tracks.size() ? impl_->tracks[track]->appended : 0;
}

}  // namespace platform::media
