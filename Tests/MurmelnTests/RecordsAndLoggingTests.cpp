// The logger's two sinks and its signposts, the model feature records, the value forms of
// results and channel modes, the voice-activity base's derived forms, and the buffer helpers of
// the audio front end, on small hand-made inputs.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Murmeln/Audio/AudioProcessor.hpp"
#include "Murmeln/Audio/VoiceActivityDetector.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/PlatformHelpers.hpp"
#include "Murmeln/Core/Results.hpp"
#include "Murmeln/Inference/ModelRecords.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Tests/Support/CaptureOutput.hpp"

namespace murmeln {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::RecordingSystemLog;
using platform::SystemLogType;

// Restores the logger's level, callback and system log when the test ends.
struct LoggingScope {
  explicit LoggingScope(Logging::LogLevel level) : saved(Logging::shared().systemLog()) {
    Logging::shared().setLogLevel(level);
  }
  ~LoggingScope() {
    Logging::shared().setLoggingCallback(nullptr);
    Logging::shared().setSystemLog(saved);
    Logging::shared().setLogLevel(Logging::LogLevel::none);
  }
  std::shared_ptr<const platform::SystemLog> saved;
};

TEST(Logging, PlatformLogIsStderrAndTheSystemLogUnlessACallbackIsSet) {
  LoggingScope scope(Logging::LogLevel::info);
  auto system = std::make_shared<RecordingSystemLog>();
  Logging::shared().setSystemLog(system);
  const std::string err = testsupport::captureStderr([] {
    Logging::info("a", 1, 2.5);
    Logging::debug("below the level");
    Logging::error("failed");
  });
  EXPECT_EQ(err, "[Murmeln] [info] a 1 2.5\n[Murmeln] [error] failed\n");
  EXPECT_THAT(system->entries(), ElementsAre(RecordingSystemLog::Entry{SystemLogType::info, "a 1 2.5"},
                                             RecordingSystemLog::Entry{SystemLogType::error, "failed"}));

  std::vector<std::string> received;
  Logging::shared().setLoggingCallback([&](const std::string& line) { received.push_back(line); });
  const std::string none = testsupport::captureStderr([] { Logging::info("to the callback"); });
  EXPECT_EQ(none, "");
  EXPECT_EQ(system->entries().size(), 2u);
  EXPECT_THAT(received, ElementsAre("to the callback"));
}

// The probe reads the resident size the kernel states, in whole mebibytes; the free functions
// are the same probe.
TEST(Logging, NumbersAsTheLinesWriteThem) {
  struct Case {
    double value;
    const char* want;
  };
  const Case digits[] = {{0.98, "0.980"}, {1.375, "1.38"}, {9.996, "10.0"}, {1834.56, "1830"},
                         {0.0, "0.00"},   {-2.345, "-2.35"}, {0.000123456, "0.000123"}};
  for (const auto& c : digits) EXPECT_EQ(Logging::significantDigits(c.value, 3), c.want) << c.value;
  using platform::nn::Float16;
  EXPECT_EQ(Logging::halfList({Float16(0.0f), Float16(0.2f), Float16(1.0f), Float16(-10000.0f), Float16(1e-5f)}),
            "[0.0, 0.2, 1.0, -10000.0, 1e-05]");
  EXPECT_EQ(Logging::shortestHalf(Float16(0.199951171875f)), "0.2") << "the half float nearest 0.2";
  struct Float {
    float value;
    const char* want;
  };
  const Float floats[] = {{0.1f, "0.1"},       {1.0f, "1.0"},      {0.0001f, "0.0001"}, {1.25e-5f, "1.25e-05"},
                          {123.5f, "123.5"},   {-0.0f, "-0.0"},    {0.99999994f, "0.99999994"}, {3e20f, "3e+20"}};
  for (const auto& c : floats) EXPECT_EQ(Logging::shortestFloat(c.value), c.want) << c.value;
}

TEST(Logging, MemoryProbeGivesTheResidentSizeInMebibytes) {
  LoggingScope scope(Logging::LogLevel::debug);
  auto residentMebibytes = [] {
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t kilobytes = 0;
    while (status >> key)
      if (key == "VmRSS:" && status >> kilobytes) break;
    return kilobytes >> 10;
  };
  // 256 MiB touched lifts the figure well clear of the probe's own noise.
  std::vector<char> block(256u << 20, 1);
  const uint64_t before = residentMebibytes();
  const uint64_t probed = getMemoryUsage();
  const uint64_t after = residentMebibytes();
  EXPECT_GE(probed + 2, before);
  EXPECT_LE(probed, after + 2);
  EXPECT_GE(probed, 256u);

  std::vector<std::string> lines;
  Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  logCurrentMemoryUsage("After loading");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, std::regex("After loading - Memory usage: ([0-9]+) MB"))) << lines[0];
  EXPECT_NEAR(static_cast<double>(std::stoull(match[1])), static_cast<double>(residentMebibytes()), 4.0);
  EXPECT_EQ(block[block.size() - 1], 1);
}

// A system log that drops debug entries, as a syslog mask can.
class QuietLog final : public platform::SystemLog {
 public:
  bool isEnabled(SystemLogType type) const override { return type != SystemLogType::debug; }
  void log(SystemLogType, std::string_view message) const override { written.emplace_back(message); }
  mutable std::vector<std::string> written;
};

TEST(Signposts, AnIntervalIsABeginAndAnEndEntryWithItsDuration) {
  auto recording = std::make_shared<RecordingSystemLog>();
  Signposter signposter(recording);
  auto outer = Logging::beginSignpost("TranscribeAudio", signposter);
  { SignpostScope inner("Decode", signposter); }
  Logging::endSignpost("TranscribeAudio", outer, signposter);
  const auto entries = recording->entries();
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) EXPECT_EQ(e.type, SystemLogType::debug);
  const std::regex begin(R"((\w+) begin \[signpost (\d+)\])");
  const std::regex end(R"((\w+) end \[signpost (\d+)\] \d+\.\d{3} ms)");
  std::smatch a, b, c, d;
  ASSERT_TRUE(std::regex_match(entries[0].message, a, begin));
  ASSERT_TRUE(std::regex_match(entries[1].message, b, begin));
  ASSERT_TRUE(std::regex_match(entries[2].message, c, end));
  ASSERT_TRUE(std::regex_match(entries[3].message, d, end));
  EXPECT_EQ(a[1], "TranscribeAudio");
  EXPECT_EQ(b[1], "Decode");
  EXPECT_EQ(c[1], "Decode");
  EXPECT_EQ(d[1], "TranscribeAudio");
  // Each end names its own begin.
  EXPECT_EQ(b[2], c[2]);
  EXPECT_EQ(a[2], d[2]);
  EXPECT_NE(a[2], b[2]);

  auto quiet = std::make_shared<QuietLog>();
  Signposter muted(quiet);
  { SignpostScope dropped("EncodeAudio", muted); }
  EXPECT_TRUE(quiet->written.empty());
}

MultiArray filled(std::vector<int64_t> shape, platform::nn::MultiArrayDataType type, double first) {
  MultiArray a(std::move(shape), type);
  for (int64_t i = 0; i < a.count(); ++i) a.set(i, first + static_cast<double>(i));
  return a;
}

void expectSameValues(const std::optional<platform::nn::FeatureValue>& a, const std::optional<platform::nn::FeatureValue>& b) {
  ASSERT_TRUE(a && b);
  auto x = a->multiArrayValue(), y = b->multiArrayValue();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->shape(), y->shape());
  EXPECT_EQ(x->dataType(), y->dataType());
  EXPECT_EQ(x->toDoubleVector(), y->toDoubleVector());
}

TEST(ModelRecords, InputsNameTheirFeaturesAndShapedFormsMatchArrays) {
  using platform::nn::MultiArrayDataType;
  const auto ids = filled({1}, MultiArrayDataType::int32, 50258);
  const auto length = filled({1}, MultiArrayDataType::int32, 3);
  const auto keys = filled({1, 4, 1, 6}, MultiArrayDataType::float16, 0.5);
  const auto values = filled({1, 4, 1, 6}, MultiArrayDataType::float16, -3);
  const auto update = filled({1, 6}, MultiArrayDataType::int32, 0);
  const auto embeds = filled({1, 4, 1, 3}, MultiArrayDataType::float16, 1);
  const auto padding = filled({1, 6}, MultiArrayDataType::float16, -2);
  TextDecoderInput arrays(ids, length, keys, values, update, embeds, padding);
  TextDecoderInput shaped(toShapedArray<int32_t>(ids), toShapedArray<int32_t>(length), toShapedArray<Float16>(keys),
                          toShapedArray<Float16>(values), toShapedArray<int32_t>(update), toShapedArray<Float16>(embeds),
                          toShapedArray<Float16>(padding));
  EXPECT_THAT(arrays.featureNames(), ElementsAre("input_ids", "cache_length", "key_cache", "value_cache",
                                                 "kv_cache_update_mask", "encoder_output_embeds", "decoder_key_padding_mask"));
  EXPECT_FALSE(arrays.featureValue("logits"));
  // The record hands the model the caller's arrays, not copies.
  EXPECT_TRUE(arrays.featureValue("key_cache")->multiArrayValue()->isSameObject(keys));
  for (const auto& name : arrays.featureNames()) {
    SCOPED_TRACE(name);
    expectSameValues(arrays.featureValue(name), shaped.featureValue(name));
  }

  const TextDecoderCachePrefillInput prefill(ShapedArray<int32_t>{{1}, {1}}, ShapedArray<int32_t>{{1}, {50259}});
  EXPECT_THAT(prefill.featureNames(), ElementsAre("task", "language"));
  EXPECT_EQ(prefill.featureValue("language")->multiArrayValue()->at(0), 50259.0);
  EXPECT_THAT(MelSpectrogramInput(ShapedArray<float>{{3}, {1, 2, 3}}).featureNames(), ElementsAre("audio"));
  EXPECT_THAT(AudioEncoderInput(ShapedArray<float>{{1}, {1}}).featureNames(), ElementsAre("melspectrogram_features"));
  EXPECT_THROW(MelSpectrogramInput(ShapedArray<float>{{4}, {1, 2, 3}}), platform::nn::ModelError);
}

TEST(ModelRecords, OutputsReadTheirFeaturesAndAlignmentIsOptional) {
  using platform::nn::MultiArrayDataType;
  const auto logits = filled({1, 1, 5}, MultiArrayDataType::float16, -2);
  const auto keys = filled({1, 4, 1, 1}, MultiArrayDataType::float16, 0);
  const auto values = filled({1, 4, 1, 1}, MultiArrayDataType::float16, 8);
  const TextDecoderOutput output(logits, keys, values);
  EXPECT_THAT(output.featureNames(), ElementsAre("logits", "key_cache_updates", "value_cache_updates"));
  EXPECT_TRUE(output.logits()->isSameObject(logits));
  EXPECT_TRUE(output.value_cache_updates()->isSameObject(values));
  EXPECT_EQ(output.logitsShapedArray(), (ShapedArray<Float16>{{1, 1, 5}, {-2, -1, 0, 1, 2}}));
  EXPECT_FALSE(output.alignment_heads_weights());
  EXPECT_FALSE(output.alignment_heads_weightsShapedArray());

  platform::nn::DictionaryFeatureProvider predicted{{"alignment_heads_weights", filled({1, 3}, MultiArrayDataType::float16, 1)},
                                                    {"key_cache_prefill", keys}};
  EXPECT_EQ(TextDecoderOutput(predicted).alignment_heads_weightsShapedArray()->scalars, (std::vector<Float16>{1, 2, 3}));
  const TextDecoderCachePrefillOutput prefill(predicted);
  EXPECT_TRUE(prefill.key_cache_prefill()->isSameObject(keys));
  EXPECT_FALSE(prefill.value_cache_prefill());
  EXPECT_TRUE(MelSpectrogramOutput(logits).melspectrogramFeatures()->isSameObject(logits));
  EXPECT_EQ(AudioEncoderOutput(keys).encoder_output_embedsShapedArray()->shape, (std::vector<int64_t>{1, 4, 1, 1}));
}

TEST(TranscriptionResultStruct, SeekTimeIsLeftOutWhenAbsentAndOptionalWhenRead) {
  TranscriptionSegment segment;
  segment.text = " hi";
  segment.tokens = {256};
  segment.tokenLogProbs = {{{256, -0.5f}}};
  TranscriptionResultStruct value{"hi", {segment}, "en", {}, std::nullopt};
  nlohmann::json written = value;
  EXPECT_FALSE(written.contains("seekTime"));
  EXPECT_EQ(written.get<TranscriptionResultStruct>(), value);
  value.seekTime = 30.5f;
  written = value;
  EXPECT_EQ(written.at("seekTime"), 30.5);
  EXPECT_EQ(written.get<TranscriptionResultStruct>(), value);

  // The shared class requires the key; the value record takes it missing or null.
  nlohmann::json withoutSeek = nlohmann::json(TranscriptionResultStruct{"hi", {}, "en", {}, std::nullopt});
  EXPECT_THROW(TranscriptionResult::fromJson(withoutSeek), std::exception);
  EXPECT_FALSE(withoutSeek.get<TranscriptionResultStruct>().seekTime);
  withoutSeek["seekTime"] = nullptr;
  EXPECT_FALSE(withoutSeek.get<TranscriptionResultStruct>().seekTime);
  withoutSeek.erase("language");
  EXPECT_THROW(withoutSeek.get<TranscriptionResultStruct>(), std::exception);

  value.segments[0].tokenLogProbs = {{{256, -std::numeric_limits<float>::infinity()}}};
  EXPECT_THROW((void)nlohmann::json(value).dump(), std::domain_error);
}

TEST(ConcurrencyHelpers, LocksReleaseOnFailureAndWrappedFieldsKeepTheirJson) {
  auto lock = std::make_shared<UnfairLock>();
  EXPECT_EQ(lock->withLock([] { return 7; }), 7);
  EXPECT_THROW(lock->withLock([]() -> int { throw std::runtime_error("body"); }), std::runtime_error);
  // Another thread takes the lock before a deadline. It owns what it uses, so a lock that was
  // never released fails the test at the deadline and leaves only that thread waiting.
  auto taken = std::make_shared<std::promise<int>>();
  auto next = taken->get_future();
  std::thread([lock, taken] { taken->set_value(lock->withLock([] { return 8; })); }).detach();
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the failed body kept the lock";
  EXPECT_EQ(next.get(), 8);

  // A wrapped field has the JSON form of the plain value, both ways, and so has the result.
  TranscriptionSegment segment;
  segment.text = " hi";
  segment.words = std::vector<WordTiming>{{" hi", {5}, 0.5f, 1.0f, 0.9f}};
  const std::vector<TranscriptionSegment> plain{segment};
  const TranscriptionPropertyLock<std::vector<TranscriptionSegment>> wrapped(plain);
  EXPECT_EQ(nlohmann::json(wrapped), nlohmann::json(plain));
  EXPECT_EQ(nlohmann::json(plain).get<TranscriptionPropertyLock<std::vector<TranscriptionSegment>>>().wrappedValue(), plain);
  const nlohmann::json expected = {{"text", " hi"},
                                   {"segments", plain},
                                   {"language", "en"},
                                   {"timings", TranscriptionTimings{}},
                                   {"seekTime", 1.5f}};
  EXPECT_EQ(TranscriptionResult(" hi", plain, "en", {}, 1.5f).toJson(), expected);

  // Each change in place is one critical section, so concurrent changes are all kept.
  TranscriptionPropertyLock<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) counter.modify([](int& value) { ++value; });
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.wrappedValue(), 20000);
}

TEST(ChannelMode, JsonFormAndItsReadingRules) {
  struct Case {
    ChannelMode mode;
    const char* json;
  };
  const Case forms[] = {{ChannelMode::specificChannel(1), R"({"specificChannel":{"_0":1}})"},
                        {ChannelMode::sumChannels(std::vector<int>{0, 2}), R"({"sumChannels":{"_0":[0,2]}})"},
                        {ChannelMode::sumChannels(), R"({"sumChannels":{}})"}};
  for (const auto& c : forms) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(nlohmann::json(c.mode).dump(), c.json);
    EXPECT_EQ(nlohmann::json::parse(c.json).get<ChannelMode>(), c.mode);
  }
  EXPECT_EQ(nlohmann::json::parse(R"({"sumChannels":{"_0":[3]},"extra":true})").get<ChannelMode>(),
            ChannelMode::sumChannels(std::vector<int>{3}));
  EXPECT_EQ(nlohmann::json::parse(R"({"sumChannels":{"_0":null}})").get<ChannelMode>(), ChannelMode::sumChannels());
  for (const char* keys : {R"({})", R"({"other":1})", R"({"specificChannel":{"_0":1},"sumChannels":{}})", R"([1])"}) {
    SCOPED_TRACE(keys);
    try {
      (void)nlohmann::json::parse(keys).get<ChannelMode>();
      ADD_FAILURE() << "read";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
  }
  for (const char* bad : {R"({"specificChannel":{}})", R"({"specificChannel":{"_0":1.5}})", R"({"sumChannels":{"_0":["a"]}})",
                          R"({"sumChannels":3})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)nlohmann::json::parse(bad).get<ChannelMode>(), std::exception);
  }
  // Compared by case and payload: the unused payload of the other case does not count.
  ChannelMode sum = ChannelMode::sumChannels();
  sum.channel = 5;
  EXPECT_EQ(sum, ChannelMode::sumChannels());
  EXPECT_NE(ChannelMode::sumChannels(std::vector<int>{}), ChannelMode::sumChannels());
  EXPECT_NE(ChannelMode::specificChannel(0), ChannelMode::sumChannels());
}

// Flags chosen by the test, one per 1600-sample frame.
class ScriptedVAD final : public VoiceActivityDetector {
 public:
  explicit ScriptedVAD(std::vector<bool> flags, bool fail = false)
      : VoiceActivityDetector(16000, 1600), flags_(std::move(flags)), fail_(fail) {}
  std::vector<bool> voiceActivity(std::span<const float>) const override {
    if (fail_) throw std::runtime_error("detector failed");
    return flags_;
  }

 private:
  std::vector<bool> flags_;
  bool fail_;
};

TEST(VoiceActivity, DerivedFormsOfTheVoicedRangesAndTheAsyncCall) {
  const std::vector<float> samples(5000, 0.0f);
  const ScriptedVAD vad({true, true, false, true});
  using Clips = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(vad.calculateNonSilentSeekClips(samples), (Clips{{0, 3200}, {4800, 5000}}));
  EXPECT_EQ(vad.calculateSeekTimestamps(samples), (std::vector<std::pair<float, float>>{{0.0f, 0.2f}, {0.3f, 0.3125f}}));
  EXPECT_EQ(vad.voiceActivityClipTimestamps(samples), (std::vector<float>{0.0f, 0.2f, 0.3f, 0.3125f}));
  EXPECT_EQ(vad.voiceActivityAsync(samples).get(), vad.voiceActivity(samples));
  EXPECT_TRUE(ScriptedVAD({false, false}).voiceActivityClipTimestamps(samples).empty());
  const ScriptedVAD broken({}, true);
  auto failing = broken.voiceActivityAsync(samples);
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// A chunker that cuts at fixed points, used through the interface.
class FixedChunker final : public VADAudioChunker {
 public:
  std::vector<AudioChunk> chunkAll(std::span<const float> audio, int64_t maxChunkLength,
                                   const std::optional<DecodingOptions>&) const override {
    std::vector<AudioChunk> chunks;
    for (int64_t s = 0; s < static_cast<int64_t>(audio.size()); s += maxChunkLength) {
      const int64_t e = std::min<int64_t>(s + maxChunkLength, static_cast<int64_t>(audio.size()));
      chunks.push_back({s, std::vector<float>(audio.begin() + s, audio.begin() + e)});
    }
    return chunks;
  }
};

TEST(AudioChunking, AnOverriddenChunkerServesThroughTheInterface) {
  const FixedChunker fixed;
  const AudioChunking& chunking = fixed;
  const std::vector<float> audio(50000, 0.1f);
  const auto chunks = chunking.chunkAll(audio, 16000, std::nullopt);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[3].seekOffsetIndex, 48000);
  TranscriptionSegment segment;
  segment.start = 0.5f;
  segment.end = 0.75f;
  auto result = std::make_shared<TranscriptionResult>("x", std::vector<TranscriptionSegment>{segment}, "en", TranscriptionTimings{});
  const auto moved = AudioChunking::updateSeekOffsetsForResults({std::vector<TranscriptionResultPtr>{result}}, {chunks[3]});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FLOAT_EQ(moved[0]->segments()[0].start, 3.5f);
  EXPECT_EQ(moved[0]->seekTime(), 3.0f);
}

TEST(AudioChunking, AFailedChunkIsLoggedByItsIndexAndFailsTheCall) {
  LoggingScope scope(Logging::LogLevel::debug);
  std::vector<std::string> received;
  Logging::shared().setLoggingCallback([&](const std::string& line) { received.push_back(line); });
  const std::vector<AudioChunk> chunks = {{0, std::vector<float>(16000)}, {16000, std::vector<float>(16000)}};
  const std::vector<ChunkOutcome> outcomes = {std::make_exception_ptr(std::runtime_error("decoder gone")),
                                              std::vector<TranscriptionResultPtr>{}};
  // Dropping the chunk would leave its audio out of a transcript reported as complete.
  EXPECT_THROW(AudioChunking::updateSeekOffsetsForResults(outcomes, chunks), std::runtime_error);
  EXPECT_THAT(received, ElementsAre("Error transcribing chunk 0: decoder gone"));
}

platform::media::PcmBuffer planar(std::vector<std::vector<float>> channels, double rate) {
  platform::media::PcmBuffer buffer(platform::media::PcmFormat::standard(rate, static_cast<int>(channels.size())),
                                    channels[0].size());
  for (size_t c = 0; c < channels.size(); ++c)
    std::copy(channels[c].begin(), channels[c].end(), buffer.floatChannelData(static_cast<int>(c)));
  buffer.setFrameLength(channels[0].size());
  return buffer;
}

TEST(AudioBuffers, ChannelZeroIsCopiedOutAndZeroedBehind) {
  std::vector<float> first(10), second(10, 7.0f);
  for (int i = 0; i < 10; ++i) first[static_cast<size_t>(i)] = static_cast<float>(i + 1);
  for (int chunk : {3, 1024, 0}) {
    SCOPED_TRACE(chunk);
    auto buffer = planar({first, second}, 16000);
    EXPECT_EQ(AudioProcessor::convertBufferToArray(buffer, chunk), first);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(buffer.floatChannelData(0)[i], 0.0f);
      EXPECT_EQ(buffer.floatChannelData(1)[i], 7.0f);
    }
  }
  platform::media::PcmBuffer integers({16000, 1, platform::media::PcmCommonFormat::int16, false}, 4);
  integers.setFrameLength(4);
  EXPECT_TRUE(AudioProcessor::convertBufferToArray(integers).empty());
}

// Frames taken from the source's first channel from a starting frame, cut to the room left;
// the refusals leave the destination as it was.
TEST(AudioBuffers, AppendContentsTakesItsRangeAndFitsTheRoom) {
  LoggingScope scope(Logging::LogLevel::debug);
  std::vector<std::string> lines;
  Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  using platform::media::PcmBuffer;
  using platform::media::PcmFormat;
  std::vector<float> ramp(100);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  const PcmBuffer source = planar({ramp, std::vector<float>(100, -1.0f)}, 16000);
  struct Case {
    const char* name;
    size_t capacity;
    int64_t startingFrame;
    uint32_t frameCount;
    bool appended;
    std::vector<float> frames;  // the destination's first channel afterwards, after its 2 frames
    const char* line;
  };
  const Case cases[] = {
      {"a range from frame 10", 50, 10, 5, true, {10, 11, 12, 13, 14}, nullptr},
      {"100 frames into room for 60", 62, 0, 100, true, std::vector<float>(ramp.begin(), ramp.begin() + 60),
       "Insufficient space in buffer, reducing frame count to fit"},
      {"past the source's end", 200, 90, 11, false, {}, "Insufficient audio in buffer"},
      {"the last 10 frames", 200, 90, 10, true, std::vector<float>(ramp.begin() + 90, ramp.end()), nullptr},
      {"a negative start", 200, -5, 10, false, {}, "Insufficient audio in buffer"},
      {"a start past the end", 200, INT64_MAX, 1, false, {}, "Insufficient audio in buffer"},
      {"no room at all", 2, 0, 3, true, {}, "Insufficient space in buffer, reducing frame count to fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    PcmBuffer destination = planar({{-7.0f, -8.0f}, {0.0f, 0.0f}}, 16000);
    PcmBuffer roomy(destination.format(), c.capacity);
    appendContents(roomy, destination, 0, 2);
    lines.clear();
    EXPECT_EQ(appendContents(roomy, source, c.startingFrame, c.frameCount), c.appended);
    std::vector<float> first(roomy.floatChannelData(0), roomy.floatChannelData(0) + roomy.frameLength());
    std::vector<float> want = {-7.0f, -8.0f};
    want.insert(want.end(), c.frames.begin(), c.frames.end());
    EXPECT_EQ(first, want);
    // Only the first channel is copied.
    for (size_t i = 0; i < roomy.frameLength(); ++i) EXPECT_EQ(roomy.floatChannelData(1)[i], 0.0f);
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }

  // Interleaved buffers copy whole frames, every channel's sample.
  const PcmFormat interleaved{16000, 2, platform::media::PcmCommonFormat::float32, true};
  PcmBuffer pairs(interleaved, 4), into(interleaved, 4);
  std::copy_n(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}.begin(), 8, pairs.floatChannelData(0));
  pairs.setFrameLength(4);
  EXPECT_TRUE(appendContents(into, pairs, 1, 2));
  EXPECT_EQ(std::vector<float>(into.floatChannelData(0), into.floatChannelData(0) + 4), (std::vector<float>{3, 4, 5, 6}));

  // Refusals of another format and of samples that are not 32-bit floats.
  lines.clear();
  PcmBuffer other(PcmFormat::standard(44100, 2), 10);
  EXPECT_FALSE(appendContents(other, source, 0, 1));
  PcmBuffer integers({16000, 1, platform::media::PcmCommonFormat::int16, false}, 4), integersInto = integers;
  integers.setFrameLength(4);
  EXPECT_FALSE(appendContents(integersInto, integers, 0, 1));
  EXPECT_EQ(other.frameLength(), 0u);
  EXPECT_EQ(integersInto.frameLength(), 0u);
  EXPECT_THAT(lines, ElementsAre("Format mismatch", "Failed to access float channel data"));
}

TEST(AudioBuffers, MixingKeepsTheLoudestChannelsPeak) {
  LoggingScope scope(Logging::LogLevel::debug);
  std::vector<std::string> lines;
  Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  const std::vector<float> a = {0.5f, -0.25f, 0.1f}, b = {0.25f, 0.25f, -0.3f};
  const auto stereo = planar({a, b}, 44100);
  struct Case {
    ChannelMode mode;
    std::vector<float> want;
    bool message;
  };
  // Both channels: the sum (0.75, 0, -0.2) scaled to a's peak of 0.5.
  const float k = 0.5f / 0.75f;
  const Case cases[] = {
      {ChannelMode::specificChannel(1), b, false},
      {ChannelMode::specificChannel(7), a, false},
      {ChannelMode::sumChannels(std::vector<int>{5}), a, true},
      {ChannelMode::sumChannels(std::vector<int>{0, 0}), a, false},
      {ChannelMode::sumChannels(), {0.75f * k, 0.0f, -0.2f * k}, false},
      {ChannelMode::sumChannels(std::vector<int>{}), {0.75f * k, 0.0f, -0.2f * k}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.mode).dump());
    lines.clear();
    auto mono = AudioProcessor::convertToMono(stereo, c.mode);
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->format(), platform::media::PcmFormat::standard(44100, 1));
    ASSERT_EQ(mono->frameLength(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(mono->floatChannelData(0)[i], c.want[i], 1e-6f);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "No valid channel indices provided, defaulting to first channel"),
              c.message ? 1 : 0);
  }
  // Two identical channels at peak 0.5 stay at 0.5.
  auto same = AudioProcessor::convertToMono(planar({a, a}, 16000), ChannelMode::sumChannels());
  EXPECT_FLOAT_EQ(same->floatChannelData(0)[0], 0.5f);
}

TEST(AudioBuffers, ConversionSizesItsOutputFromTheRates) {
  LoggingScope scope(Logging::LogLevel::debug);
  std::vector<std::string> lines;
  Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  platform::media::Resampler converter({44100, 1}, {16000, 1});
  auto out = AudioProcessor::resampleBuffer(planar({std::vector<float>(100, 0.25f)}, 44100), converter);
  // 16000 x 100 / 44100 = 36.28...: rounded to 36.
  EXPECT_EQ(out.frameCapacity(), 36u);
  EXPECT_LE(out.frameLength(), 36u);
  EXPECT_GE(out.frameLength(), 30u);
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Rounding buffer frame capacity from 36.281179138321995 to 36.0")));
  platform::media::PcmBuffer empty(platform::media::PcmFormat::standard(44100, 1), 8);
  EXPECT_EQ(AudioProcessor::resampleBuffer(empty, converter).frameLength(), 0u);
  EXPECT_FALSE(AudioProcessor::resampleAudio(empty, 0, 1));
  EXPECT_THAT(lines, ::testing::Contains("Failed to create output audio format"));
}

TEST(AudioBuffers, WindowsAndWaveformImages) {
  LoggingScope scope(Logging::LogLevel::error);
  std::vector<std::string> lines;
  Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  const std::vector<float> hundred(100, 0.5f);
  EXPECT_FALSE(AudioProcessor::padOrTrimAudio(hundred, 100, 480000));
  EXPECT_THAT(lines, ElementsAre("startIndex is outside the buffer size"));
  auto window = AudioProcessor::padOrTrimAudio(hundred, 0, 480000);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->at(99), 0.5);
  EXPECT_EQ(window->at(100), 0.0);

  const std::vector<float> samples = {1.0f, -2.0f, 0.5f, 3.0f, 9.0f};
  auto image = AudioProcessor::createWaveformImage(samples, 2.9, 2.0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 2);
  ASSERT_EQ(image->pixels.size(), 16u);
  EXPECT_EQ(std::memcmp(image->pixels.data(), samples.data(), 16), 0);
  EXPECT_FALSE(AudioProcessor::createWaveformImage(samples, 3, 2));
  EXPECT_FALSE(AudioProcessor::createWaveformImage(samples, 0, 2));
  EXPECT_FALSE(AudioProcessor::createWaveformImage(samples, std::nan(""), 2));
}

}  // namespace
}  // namespace murmeln
