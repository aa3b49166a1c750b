// Live capture and the stream transcriber against the private PulseAudio server: espeak-ng
// speech and a scripted tone played into the virtual microphone.

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tests/Support/Eventually.hpp"
#include "Murmeln/AudioStreamTranscriber.hpp"
#include "Murmeln/Murmeln.hpp"
#include "Tests/MurmelnTests/WhisperFixture.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/SpeechAudio.hpp"

namespace murmeln {
namespace {

// Polls `done` up to `seconds`; the bound only keeps a broken build from hanging.
using testsupport::eventually;

TEST(LiveCapture, RecordsSpeechFromTheMicrophoneAt16kHz) {
  testsupport::PulseServer server;
  server.exportToThisProcess();
  auto devices = AudioProcessor::getAudioDevices();
  auto mic = std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.name == "mic"; });
  ASSERT_NE(mic, devices.end());
  EXPECT_GE(mic->channels, 1);

  testsupport::TempDir dir;
  const auto wav = dir.path() / "speech.wav";
  testsupport::speakToWav("The quarterly numbers look good.", wav);
  const auto speech = testsupport::readWav16(wav);

  AudioProcessor capture;
  std::atomic<size_t> delivered{0};
  capture.startRecordingLive(mic->id, [&](const std::vector<float>& s) { delivered += s.size(); });
  auto player = server.playToMicrophone(wav);
  ASSERT_EQ(player.wait(60), 0);
  // The whole utterance at 16 kHz has arrived (and a little silence around it).
  const size_t want = static_cast<size_t>(speech.seconds() * 16000);
  ASSERT_TRUE(eventually([&] { return capture.audioSamples().size() > want + 16000; }));
  capture.stopRecording();
  EXPECT_FALSE(capture.isRecording());
  const auto samples = capture.audioSamples();
  EXPECT_EQ(delivered.load(), samples.size());
  const auto energy = capture.relativeEnergy();
  ASSERT_FALSE(energy.empty());
  EXPECT_EQ(energy.front(), 0.0f);  // the first buffer has no reference yet
  EXPECT_GT(*std::max_element(energy.begin(), energy.end()), 0.3f);
  auto begin = testsupport::onset(samples, 0.05f);
  ASSERT_TRUE(begin);
  EXPECT_GT(testsupport::rms(samples, *begin, *begin + want), 0.01);
  const size_t count = energy.size();
  capture.purgeAudioSamples(1600);
  EXPECT_EQ(capture.audioSamples().size(), 1600u);
  EXPECT_EQ(capture.relativeEnergy().size(), count);
}

TEST(LiveCapture, AStreamedRecordingStopsWhenEitherEndFinishes) {
  testsupport::PulseServer server;
  server.exportToThisProcess();
  testsupport::TempDir dir;
  const auto wav = dir.path() / "tone.wav";
  testsupport::writeWav16(wav, testsupport::tone(500.0, 1.5, 16000, 1, 0.3), 16000, 1);
  for (const bool consumerLeaves : {true, false}) {
    SCOPED_TRACE(consumerLeaves ? "the consumer drops the stream" : "the producer finishes it");
    AudioProcessor capture;
    auto live = capture.startStreamingRecordingLive();
    ASSERT_TRUE(capture.isRecording());
    auto player = server.playToMicrophone(wav);
    size_t received = 0;
    while (received < 16000) {
      auto buffer = live.stream->next();
      ASSERT_TRUE(buffer);
      received += buffer->size();
    }
    ASSERT_EQ(player.wait(60), 0);
    if (consumerLeaves) live.stream.reset();
    else live.continuation->finish();
    EXPECT_FALSE(capture.isRecording());
    // The recording's callback, the continuation's only other holder, is gone.
    EXPECT_EQ(live.continuation.use_count(), 1);
    EXPECT_GE(capture.audioSamples().size(), received);
  }

  // No sound server: the stream ends at once with the error.
  const std::string address = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "no-server").string()).c_str(), 1);
  AudioProcessor offline;
  auto failed = offline.startStreamingRecordingLive();
  setenv("PULSE_SERVER", address.c_str(), 1);
  EXPECT_THROW(failed.stream->next(), std::exception);
  EXPECT_FALSE(offline.isRecording());
}

TEST(StreamTranscriber, TranscribesTheMicrophoneWhileItRecords) {
  testsupport::PulseServer server;
  server.exportToThisProcess();
  MurmelnConfig config;
  config.modelFolder = whisperfixture::modelFolder().string();
  auto whisper = Murmeln::create(config);

  testsupport::TempDir dir;
  const auto wav = dir.path() / "tone.wav";
  testsupport::writeWav16(wav, testsupport::tone(500.0, 2.0, 16000, 1, 0.3, 1.0), 16000, 1);

  auto capture = std::make_shared<AudioProcessor>();
  DecodingOptions options;
  options.language = "en";
  options.temperatureFallbackCount = 0;
  std::mutex mutex;
  std::string lastText;
  auto transcriber = AudioStreamTranscriber::create(
      whisper->audioEncoder(), whisper->featureExtractor(), whisper->segmentSeeker(), whisper->textDecoder(),
      whisper->tokenizer(), capture, options, 1, 0.3f, 60, false,
      [&](const AudioStreamTranscriber::State&, const AudioStreamTranscriber::State& now) {
        std::lock_guard lock(mutex);
        std::string text;
        for (const auto& s : now.confirmedSegments) text += s.text;
        for (const auto& s : now.unconfirmedSegments) text += s.text;
        lastText = text;
      });
  std::thread loop([&] { transcriber->startStreamTranscription(); });
  ASSERT_TRUE(eventually([&] { return transcriber->state().isRecording; }));
  auto player = server.playToMicrophone(wav);
  ASSERT_EQ(player.wait(60), 0);
  const bool heard = eventually([&] {
    std::lock_guard lock(mutex);
    return lastText.find(" again.") != std::string::npos;
  }, 60.0);
  transcriber->stopStreamTranscription();
  loop.join();
  EXPECT_TRUE(heard) << lastText;
  EXPECT_THAT(lastText, ::testing::HasSubstr(" Hello world"));
  EXPECT_THAT(lastText, ::testing::Not(::testing::HasSubstr("POISON")));
  EXPECT_FALSE(transcriber->state().isRecording);
  EXPECT_FALSE(capture->isRecording());
}

}  // namespace
}  // namespace murmeln
