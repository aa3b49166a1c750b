#include "Platform/Media/M4aWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Common/CHandle.hpp"
#include "Platform/Media/FfmpegLog.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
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

// A file written through stdio; the first failure sticks and is reported by check().
class OutFile {
 public:
  explicit OutFile(std::FILE* f) : f_(f) {}
  ~OutFile() {
    if (f_) std::fclose(f_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  void bytes(const void* p, std::size_t n) {
    if (!error_ && n > 0 && std::fwrite(p, 1, n, f_) != n) error_ = errno ? errno : EIO;
  }
  void u8(unsigned v) { put(v, 1); }
  void u16(std::uint64_t v) { put(v, 2); }
  void u24(std::uint64_t v) { put(v, 3); }
  void u32(std::uint64_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void tag(const char* fourcc) { bytes(fourcc, 4); }
  void zeros(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(0, 1);
  }
  std::FILE* get() const { return f_; }
  int error() const { return error_; }
  void fail(int e) {
    if (!error_) error_ = e ? e : EIO;
  }
  // Closes the file; returns the first error (0: none).
  int close() {
    if (f_ && std::fclose(f_) != 0) fail(errno);
    f_ = nullptr;
    return error_;
  }

 private:
  void put(std::uint64_t v, int n) {
    std::uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    bytes(b, static_cast<std::size_t>(n));
  }
  std::FILE* f_;
  int error_ = 0;
};

// The sample table of one track, kept on disk while the file is written: a long call has hundreds
// of thousands of packets, and their sizes and places would otherwise all stay in memory.
struct SampleIndex {
  static constexpr std::uint32_t kSamplesPerChunk = 48;  // about one second of AAC at 48 kHz

  std::FILE* sizes = std::tmpfile();   // 32-bit big-endian size per sample
  std::FILE* chunks = std::tmpfile();  // 64-bit big-endian file offset per chunk
  std::uint64_t samples = 0;
  std::uint64_t chunkCount = 0;
  std::uint64_t largestOffset = 0;
  std::uint32_t lastChunkSamples = 0;
  std::uint64_t bytes = 0;
  std::uint32_t largestSample = 0;
  // The chunk being gathered: written to the file when full, or at the end.
  std::vector<std::uint8_t> pending;
  std::uint32_t pendingSamples = 0;

  SampleIndex() = default;
  SampleIndex(const SampleIndex&) = delete;
  SampleIndex& operator=(const SampleIndex&) = delete;
  ~SampleIndex() {
    if (sizes) std::fclose(sizes);
    if (chunks) std::fclose(chunks);
  }
  bool ok() const { return sizes != nullptr && chunks != nullptr; }
};

void putBE(std::FILE* f, std::uint64_t v, int n, int& error) {
  std::uint8_t b[8];
  for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  const auto count = static_cast<std::size_t>(n);
  if (!error && std::fwrite(b, 1, count, f) != count) error = errno ? errno : EIO;
}

// Copies a spilled table into the file.
void copyTable(std::FILE* from, OutFile& to) {
  if (to.error()) return;
  if (std::fflush(from) != 0 || std::fseek(from, 0, SEEK_SET) != 0) return to.fail(errno);
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0) to.bytes(buffer, n);
  if (std::ferror(from)) to.fail(EIO);
}

// An MPEG-4 descriptor's tag and length (always in four bytes).
void descriptor(OutFile& f, unsigned tag, std::uint32_t length) {
  f.u8(tag);
  f.u8(0x80 | ((length >> 21) & 0x7f));
  f.u8(0x80 | ((length >> 14) & 0x7f));
  f.u8(0x80 | ((length >> 7) & 0x7f));
  f.u8(length & 0x7f);
}

// One AAC track, encoded on its own thread: append() queues interleaved blocks, the worker
// deinterleaves and encodes them, and the packets go to the shared muxer under its lock.
struct Track {
  CodecPtr codec;
  SampleIndex index;
  int channels = 0;
  int bitRate = 0;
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
  std::unique_ptr<OutFile> file;
  std::uint64_t offset = 0;     // where the next byte goes
  std::uint64_t mdatStart = 0;  // of the media data box
  bool begun = false;
  bool finished = false;
  std::vector<std::unique_ptr<Track>> tracks;
  std::mutex muxMutex;

  ~Impl() {
    stopWorkers();
    tracks.clear();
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
  [[noreturn]] void failIo(const std::string& what, int error) {
    throw M4aError(M4aErrc::kWriteFailed, what + " (" + std::strerror(error) + "): " + path.string());
  }

  // Mux lock held. Writes the track's gathered chunk and notes where it went.
  void writeChunk(Track& t) {
    SampleIndex& x = t.index;
    if (x.pendingSamples == 0) return;
    int error = 0;
    putBE(x.chunks, offset, 8, error);
    if (error) failIo("writing the sample table", error);
    file->bytes(x.pending.data(), x.pending.size());
    if (file->error()) failIo("writing", file->error());
    x.largestOffset = std::max(x.largestOffset, offset);
    offset += x.pending.size();
    ++x.chunkCount;
    x.lastChunkSamples = x.pendingSamples;
    x.pending.clear();
    x.pendingSamples = 0;
  }

  // Packets go to the file in chunks of about a second per track; only their sizes and the
  // chunks' places are kept, on disk.
  void drain(Track& t) {
    while (true) {
      const int rc = avcodec_receive_packet(t.codec.get(), t.packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) fail("encoding", rc);
      const auto size = static_cast<std::uint32_t>(t.packet->size);
      std::lock_guard<std::mutex> lock(muxMutex);
      SampleIndex& x = t.index;
      int error = 0;
      putBE(x.sizes, size, 4, error);
      if (error) failIo("writing the sample table", error);
      x.pending.insert(x.pending.end(), t.packet->data, t.packet->data + size);
      ++x.pendingSamples;
      ++x.samples;
      x.bytes += size;
      x.largestSample = std::max(x.largestSample, size);
      av_packet_unref(t.packet.get());
      if (x.pendingSamples == SampleIndex::kSamplesPerChunk) writeChunk(t);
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

  // ---- The movie header, written after the media (every size is known by then) ----

  std::uint64_t frameDuration(const Track& t) const {
    return static_cast<std::uint64_t>(t.codec->frame_size > 0 ? t.codec->frame_size : 1024);
  }
  std::uint64_t mediaDuration(const Track& t) const { return t.index.samples * frameDuration(t); }
  static std::uint32_t stscEntries(const SampleIndex& x) {
    if (x.chunkCount == 0) return 0;
    return x.chunkCount == 1 || x.lastChunkSamples == SampleIndex::kSamplesPerChunk ? 1 : 2;
  }
  static bool wideOffsets(const SampleIndex& x) { return x.largestOffset > 0xFFFFFFFFULL; }

  struct Sizes {
    std::uint64_t esds, mp4a, stsd, stts, stsc, stsz, stco, stbl, minf, mdhd, mdia, elst, edts, tkhd, trak;
  };
  Sizes sizesOf(const Track& t, bool wide) const {
    const SampleIndex& x = t.index;
    Sizes z{};
    const std::uint64_t extra = static_cast<std::uint64_t>(std::max(t.codec->extradata_size, 0));
    const std::uint64_t decConfig = 13 + 5 + extra;
    const std::uint64_t es = 3 + 5 + decConfig + 5 + 1;
    z.esds = 12 + 5 + es;
    z.mp4a = 8 + 28 + z.esds;
    z.stsd = 16 + z.mp4a;
    z.stts = 16 + (x.samples ? 8 : 0);
    z.stsc = 16 + 12 * std::uint64_t(stscEntries(x));
    z.stsz = 20 + 4 * x.samples;
    z.stco = 16 + (wideOffsets(x) ? 8 : 4) * x.chunkCount;
    z.stbl = 8 + z.stsd + z.stts + z.stsc + z.stsz + z.stco;
    z.minf = 8 + 16 + 36 + z.stbl;
    z.mdhd = wide ? 44 : 32;
    z.mdia = 8 + z.mdhd + 45 + z.minf;
    z.elst = wide ? 36 : 28;
    z.edts = 8 + z.elst;
    z.tkhd = wide ? 104 : 92;
    z.trak = 8 + z.tkhd + z.edts + z.mdia;
    return z;
  }

  void box(std::uint64_t size, const char* type) {
    file->u32(size);
    file->tag(type);
  }
  void fullBox(std::uint64_t size, const char* type, unsigned version, std::uint32_t flags) {
    box(size, type);
    file->u8(version);
    file->u24(flags);
  }
  void time(bool wide, std::uint64_t v) { wide ? file->u64(v) : file->u32(v); }
  void matrix() {
    const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (auto v : m) file->u32(v);
  }

  void writeTrack(const Track& t, std::uint32_t id, bool wide) {
    const SampleIndex& x = t.index;
    const Sizes z = sizesOf(t, wide);
    // What the listener hears: the encoder's start delay is skipped, and the padding of the last
    // packet cut off, so the track holds exactly the frames appended.
    const auto delay = static_cast<std::uint64_t>(std::max(t.codec->initial_padding, 0));
    const auto length = static_cast<std::uint64_t>(t.appended);
    box(z.trak, "trak");
    fullBox(z.tkhd, "tkhd", wide, 3);  // enabled, in the movie
    time(wide, 0);
    time(wide, 0);
    file->u32(id);
    file->u32(0);
    time(wide, length);
    file->zeros(8);
    file->u16(0);       // layer
    file->u16(1);       // alternate group: the tracks are alternatives of one another
    file->u16(0x0100);  // full volume
    file->u16(0);
    matrix();
    file->u32(0);
    file->u32(0);
    box(z.edts, "edts");
    fullBox(z.elst, "elst", wide, 0);
    file->u32(1);
    time(wide, length);
    time(wide, delay);
    file->u32(0x00010000);
    box(z.mdia, "mdia");
    fullBox(z.mdhd, "mdhd", wide, 0);
    time(wide, 0);
    time(wide, 0);
    file->u32(static_cast<std::uint32_t>(sampleRate));
    time(wide, mediaDuration(t));
    file->u16(0x55c4);  // "und"
    file->u16(0);
    fullBox(45, "hdlr", 0, 0);
    file->u32(0);
    file->tag("soun");
    file->zeros(12);
    file->bytes("SoundHandler", 13);
    box(z.minf, "minf");
    fullBox(16, "smhd", 0, 0);
    file->u32(0);
    box(36, "dinf");
    fullBox(28, "dref", 0, 0);
    file->u32(1);
    fullBox(12, "url ", 0, 1);  // the media is in this file
    box(z.stbl, "stbl");
    fullBox(z.stsd, "stsd", 0, 0);
    file->u32(1);
    box(z.mp4a, "mp4a");
    file->zeros(6);
    file->u16(1);  // data reference
    file->zeros(8);
    file->u16(static_cast<std::uint64_t>(t.channels));
    file->u16(16);
    file->u32(0);
    file->u32(static_cast<std::uint64_t>(sampleRate) << 16);
    const std::uint64_t seconds = std::max<std::uint64_t>(mediaDuration(t) / std::uint64_t(sampleRate), 1);
    const std::uint64_t average = x.bytes * 8 / seconds;
    const auto extra = static_cast<std::uint32_t>(std::max(t.codec->extradata_size, 0));
    fullBox(z.esds, "esds", 0, 0);
    descriptor(*file, 0x03, static_cast<std::uint32_t>(z.esds - 12 - 5));
    file->u16(id);
    file->u8(0);
    descriptor(*file, 0x04, 13 + 5 + extra);
    file->u8(0x40);  // MPEG-4 audio
    file->u8(0x15);  // audio stream
    file->u24(x.largestSample);
    file->u32(std::max<std::uint64_t>(average, static_cast<std::uint64_t>(t.bitRate)));
    file->u32(average);
    descriptor(*file, 0x05, extra);
    file->bytes(t.codec->extradata, extra);
    descriptor(*file, 0x06, 1);
    file->u8(0x02);
    fullBox(z.stts, "stts", 0, 0);
    file->u32(x.samples ? 1 : 0);
    if (x.samples) {
      file->u32(x.samples);
      file->u32(frameDuration(t));
    }
    fullBox(z.stsc, "stsc", 0, 0);
    const std::uint32_t entries = stscEntries(x);
    file->u32(entries);
    if (entries >= 1) {
      file->u32(1);
      file->u32(x.chunkCount == 1 ? x.lastChunkSamples : SampleIndex::kSamplesPerChunk);
      file->u32(1);
    }
    if (entries == 2) {
      file->u32(x.chunkCount);
      file->u32(x.lastChunkSamples);
      file->u32(1);
    }
    fullBox(z.stsz, "stsz", 0, 0);
    file->u32(0);
    file->u32(x.samples);
    copyTable(x.sizes, *file);
    if (wideOffsets(x)) {
      fullBox(z.stco, "co64", 0, 0);
      file->u32(x.chunkCount);
      copyTable(x.chunks, *file);
    } else {
      fullBox(z.stco, "stco", 0, 0);
      file->u32(x.chunkCount);
      if (std::fflush(x.chunks) != 0 || std::fseek(x.chunks, 0, SEEK_SET) != 0) return file->fail(errno);
      std::uint8_t b[8];
      while (std::fread(b, 1, 8, x.chunks) == 8) file->bytes(b + 4, 4);
    }
  }

  void writeMovie() {
    std::uint64_t longest = 0, largest = 0;
    for (const auto& t : tracks) {
      longest = std::max<std::uint64_t>(longest, static_cast<std::uint64_t>(t->appended));
      largest = std::max(largest, mediaDuration(*t));
    }
    const bool wide = std::max(longest, largest) > 0xFFFFFFFFULL;
    std::uint64_t moov = 8 + (wide ? 120 : 108);
    for (const auto& t : tracks) moov += sizesOf(*t, wide).trak;
    box(moov, "moov");
    fullBox(wide ? 120 : 108, "mvhd", wide, 0);
    time(wide, 0);
    time(wide, 0);
    file->u32(static_cast<std::uint32_t>(sampleRate));
    time(wide, longest);
    file->u32(0x00010000);  // rate
    file->u16(0x0100);      // volume
    file->zeros(10);
    matrix();
    file->zeros(24);
    file->u32(tracks.size() + 1);
    for (std::size_t i = 0; i < tracks.size(); ++i) writeTrack(*tracks[i], static_cast<std::uint32_t>(i + 1), wide);
  }
};

M4aWriter::M4aWriter(const std::filesystem::path& path, int sampleRate) : impl_(std::make_unique<Impl>()) {
  quietFfmpegLog();
  impl_->path = path;
  impl_->sampleRate = sampleRate;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    throw M4aError(M4aErrc::kCannotCreateFile, std::string(std::strerror(errno)) + ": " + path.string());
  impl_->file = std::make_unique<OutFile>(f);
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
  t.bitRate = bitRate;
  t.codec.reset(avcodec_alloc_context3(aac));
  if (!t.codec || !t.frame || !t.packet || !t.index.ok()) throw M4aError(M4aErrc::kCannotAddTrack, "out of memory");
  AVCodecContext* c = t.codec.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = d.sampleRate;
  c->bit_rate = bitRate;
  c->profile = FF_PROFILE_AAC_LOW;
  c->time_base = AVRational{1, d.sampleRate};
  av_channel_layout_default(&c->ch_layout, channels);
  // The decoder configuration goes into the file header, not into every packet.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The fast coder: several times quicker than the default search at these bit rates, which is
  // what keeps the merge of a long call short.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "aac_coder", "fast", 0);
  int rc = avcodec_open2(c, aac, &options);
  av_dict_free(&options);
  if (rc < 0) throw M4aError(M4aErrc::kCannotAddTrack, avError(rc));
  if (c->extradata_size <= 0) throw M4aError(M4aErrc::kCannotAddTrack, "no decoder configuration");
  t.pending.assign(channels, {});
  d.tracks.push_back(std::move(track));
  return d.tracks.size() - 1;
}

void M4aWriter::begin() {
  Impl& d = *impl_;
  if (d.begun || d.tracks.empty()) throw M4aError(M4aErrc::kInvalidArgument, "begin");
  OutFile& f = *d.file;
  // File type: an MPEG-4 audio file. The media data box takes a 64-bit size, written at the end.
  f.u32(28);
  f.tag("ftyp");
  f.tag("M4A ");
  f.u32(0x200);
  f.tag("M4A ");
  f.tag("mp42");
  f.tag("isom");
  d.mdatStart = 28;
  f.u32(1);
  f.tag("mdat");
  f.u64(0);
  d.offset = d.mdatStart + 16;
  if (f.error()) d.failIo("writing the header", f.error());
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
  OutFile& f = *d.file;
  for (auto& t : d.tracks) d.writeChunk(*t);
  const std::uint64_t mdatEnd = d.offset;
  d.writeMovie();
  if (f.error()) d.failIo("writing the movie header", f.error());
  if (std::fflush(f.get()) != 0 || fseeko(f.get(), static_cast<off_t>(d.mdatStart + 8), SEEK_SET) != 0)
    d.failIo("writing", errno);
  f.u64(mdatEnd - d.mdatStart);
  if (const int error = f.close()) d.failIo("closing", error);
}

std::int64_t M4aWriter::framesAppended(std::size_t track) const {
  return track < impl_->tracks.size() ? impl_->tracks[track]->appended : 0;
}

}  // namespace platform::media
