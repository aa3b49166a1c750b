#include "Platform/Media/AudioFileReader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "Tests/Support/Tools.hpp"

namespace {

using platform::media::AudioFileErrc;
using platform::media::AudioFileError;
using platform::media::AudioFileReader;
using platform::media::AudioFormat;
using testsupport::runTool;
using testsupport::ScratchDir;

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / x.size());
}

int zeroCrossings(const std::vector<float>& x) {
  int n = 0;
  for (std::size_t i = 1; i < x.size(); ++i) n += (x[i - 1] < 0) != (x[i] < 0);
  return n;
}

// ffmpeg's own decoding as float; rate 0 keeps the file's rate and channels.
std::vector<float> ffmpegDecode(const std::filesystem::path& file, int rate) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-i", file.string()};
  if (rate > 0) argv.insert(argv.end(), {"-ac", "1", "-ar", std::to_string(rate)});
  argv.insert(argv.end(), {"-f", "f32le", "-"});
  std::string raw;
  EXPECT_EQ(testsupport::runToolCapture(argv, raw), 0);
  std::vector<float> out(raw.size() / sizeof(float));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

TEST(AudioFileReader, ConvertsFilesToSixteenKilohertzMono) {
  ScratchDir dir;
  const auto speech = dir / "speech.wav";
  ASSERT_TRUE(testsupport::makeSpeechWav(speech, "The quarterly numbers are ready for review."));
  const auto stereo = dir / "stereo.wav";
  ASSERT_EQ(runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo.string(), "synth", "1.5", "sine", "440",
                     "sine", "440", "remix", "1v0.6", "0"}),
            0);
  const auto quad = dir / "quad.wav";
  ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-b", "16", quad.string(), "synth", "1", "sine", "440", "sine", "440",
                     "sine", "440", "sine", "440", "remix", "1v0.8", "2v0.4", "0", "0"}),
            0);

  struct Case {
    std::filesystem::path file;
    AudioFormat source;
    double seconds;      // < 0: speech, compared with ffmpeg's own conversion
    double expectedRms;  // of the 16 kHz mono output
  };
  const Case cases[] = {
      {speech, {22050, 1}, -1, 0},
      {stereo, {44100, 2}, 1.5, 0.3 / std::sqrt(2.0)},  // the average of 0.6 and silence
      {quad, {48000, 4}, 1.0, 0.3 / std::sqrt(2.0)},    // (0.8 + 0.4) / 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    AudioFileReader reader(c.file, 16000, 1);
    EXPECT_EQ(reader.sourceFormat(), c.source);
    EXPECT_EQ(reader.outputFormat(), (AudioFormat{16000, 1}));
    const auto samples = reader.readAll();
    EXPECT_EQ(reader.framesRead(), static_cast<int64_t>(samples.size()));
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(reader.estimatedOutputFrames()), 2.0);
    if (c.seconds < 0) {
      // Speech: same length and waveform as ffmpeg's converter gives, and not silent.
      const auto reference = ffmpegDecode(c.file, 16000);
      ASSERT_NEAR(static_cast<double>(samples.size()), static_cast<double>(reference.size()), 2.0);
      double dot = 0, a = 0, b = 0;
      for (std::size_t i = 0; i < std::min(samples.size(), reference.size()); ++i) {
        dot += double(samples[i]) * reference[i];
        a += double(samples[i]) * samples[i];
        b += double(reference[i]) * reference[i];
      }
      EXPECT_GT(dot / std::sqrt(a * b), 0.999);
      EXPECT_GT(rms(samples), 0.01);
      EXPECT_NEAR(reader.estimatedDurationSeconds(), c.seconds < 0 ? samples.size() / 16000.0 : c.seconds, 0.01);
    } else {
      EXPECT_NEAR(static_cast<double>(samples.size()), c.seconds * 16000, 2.0);
      EXPECT_NEAR(reader.estimatedDurationSeconds(), c.seconds, 1e-6);
      EXPECT_NEAR(rms(samples), c.expectedRms, 0.005);
      EXPECT_NEAR(zeroCrossings(samples), 2 * 440 * c.seconds, 4);  // the pitch survives resampling
    }
  }
}

TEST(AudioFileReader, StreamsInBoundedBlocksToAStableEnd) {
  ScratchDir dir;
  const auto file = dir / "tone.wav";
  ASSERT_EQ(runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", file.string(), "synth", "2", "sine", "300",
                     "sine", "500"}),
            0);
  const auto whole = AudioFileReader(file, 22050, 2).readAll();

  AudioFileReader reader(file, 22050, 2);
  std::vector<float> joined;
  for (;;) {
    const auto block = reader.read(1000);
    ASSERT_LE(block.size(), 2000u);
    if (block.empty()) break;
    joined.insert(joined.end(), block.begin(), block.end());
  }
  EXPECT_TRUE(reader.read(1000).empty());
  EXPECT_EQ(joined, whole);
  EXPECT_NEAR(static_cast<double>(joined.size()), 2 * 2 * 22050.0, 4.0);

  // Keeping the source's format hands the decoded samples out unchanged.
  AudioFileReader same(file);
  EXPECT_EQ(same.outputFormat(), (AudioFormat{44100, 2}));
  EXPECT_EQ(same.readAll(), ffmpegDecode(file, 0));
}

TEST(AudioFileReader, ReadsTheFirstAudioStreamOfAMultiTrackFile) {
  ScratchDir dir;
  const auto file = dir / "tracks.m4a";
  // Track 0: mono 440 Hz; track 1: stereo 1 kHz (the richer stream, which a "best stream" pick takes).
  ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                     "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=48000:d=1", "-map",
                     "0:a", "-map", "1:a", "-c:a", "aac", "-b:a", "128k", file.string()}),
            0);
  AudioFileReader reader(file, 16000, 1);
  EXPECT_EQ(reader.sourceFormat(), (AudioFormat{48000, 1}));
  const auto samples = reader.readAll();
  ASSERT_GT(samples.size(), 15000u);
  EXPECT_NEAR(zeroCrossings(samples) / (samples.size() / 16000.0), 880, 30);
}

TEST(AudioFileReader, WavWithAStaleHeaderCanBeReadToTheEndOfTheFile) {
  ScratchDir dir;
  const auto file = dir / "crashed.wav";
  ASSERT_EQ(runTool({"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", file.string(), "synth", "2", "sine", "300"}), 0);
  {
    // As a writer that died between header updates leaves it: sizes for the first 0.5 s only.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(64, '\0');
    f.read(head.data(), 64);
    const auto data = head.find("data");
    ASSERT_NE(data, std::string::npos);
    const uint32_t dataSize = 16000, riffSize = static_cast<uint32_t>(data + dataSize);  // file size - 8
    f.seekp(4);
    f.write(reinterpret_cast<const char*>(&riffSize), 4);
    f.seekp(static_cast<std::streamoff>(data + 4));
    f.write(reinterpret_cast<const char*>(&dataSize), 4);
  }
  EXPECT_EQ(AudioFileReader(file, 16000, 1).readAll().size(), 8000u);
  EXPECT_EQ(AudioFileReader(file, 16000, 1, platform::media::WavLength::fromFileSize).readAll().size(), 32000u);
}

// A header's claims cost nothing until the file backs them with data.
TEST(AudioFileReader, DeclaredDurationsAndRatesDoNotDecideMemory) {
  ScratchDir dir;
  // 46 bytes: a FLAC stream header declaring 2^28 samples at 44.1 kHz, then four bytes of a frame.
  const auto flac = dir / "claims.flac";
  std::ofstream(flac, std::ios::binary)
      << std::string("fLaC\x80\x00\x00\x22\x10\x00\x10\x00\x00\x00\x00\x00\x00\x00\x0a\xc4\x40\xf0\x10\x00"
                     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xf8"
                     "\x69\x08",
                     46);
  AudioFileReader reader(flac);
  EXPECT_EQ(reader.estimatedSourceFrames(), int64_t{1} << 28);
  const std::vector<float> all = reader.readAll();
  EXPECT_LT(all.capacity(), 1u << 20);

  // A 4 KB WAV declaring 575,812,928 Hz.
  const auto wav = dir / "rate.wav";
  {
    auto header = std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24);
    const auto put32 = [&header](uint32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
    put32(575812928u);
    put32(575812928u * 2u);
    header += std::string("\x02\0\x10\0data", 8);
    put32(4052);
    const uint32_t riff = static_cast<uint32_t>(header.size() - 8 + 4052);
    std::memcpy(header.data() + 4, &riff, 4);
    std::ofstream(wav, std::ios::binary) << header << std::string(4052, '\x01');
  }
  try {
    AudioFileReader rate(wav, 16000, 1);
    ADD_FAILURE() << "opened";
  } catch (const AudioFileError& e) {
    EXPECT_EQ(e.code(), AudioFileErrc::kUnsupportedCodec);
    EXPECT_THAT(e.what(), testing::HasSubstr("575812928 Hz"));
  }
}

TEST(AudioFileReader, FailuresNameTheFile) {
  ScratchDir dir;
  const auto text = dir / "notes.wav";
  std::ofstream(text) << "this is not audio at all, just a few words of text\n";
  const auto empty = dir / "empty.m4a";
  std::ofstream(empty).flush();
  const auto missing = dir / "missing.wav";
  const auto network = std::filesystem::path("http://127.0.0.1:9/a.wav");

  for (const auto& file : {text, empty, missing, network}) {
    SCOPED_TRACE(file.string());
    try {
      AudioFileReader reader(file, 16000, 1);
      ADD_FAILURE() << "opened";
    } catch (const AudioFileError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(file.string()));
      EXPECT_TRUE(e.code() == AudioFileErrc::kOpenFailed || e.code() == AudioFileErrc::kNoAudioStream) << e.what();
    }
  }
  EXPECT_THROW(AudioFileReader(text, -1, 1), AudioFileError);
}

}  // namespace
