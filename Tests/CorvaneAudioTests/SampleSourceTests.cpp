#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "CorvaneAudio/Shared/StreamingAudioSampleSource.hpp"
#include "Tests/Support/Tools.hpp"

namespace {

using corvane::ArrayAudioSampleSource;
using corvane::DiskBackedAudioSampleSource;
using corvane::StreamingAudioError;
using corvane::StreamingAudioSampleSource;
using corvane::StreamingAudioSourceFactory;

TEST(SampleSources, CopyRulesHoldForBothKinds) {
  std::vector<float> samples(100);
  std::iota(samples.begin(), samples.end(), 0.0f);
  testsupport::ScratchDir dir;
  const auto raw = dir / "samples.raw";
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), 100 * sizeof(float));
    out.write("xy", 2);  // a torn last sample is not counted
  }
  const ArrayAudioSampleSource inMemory(samples);
  const DiskBackedAudioSampleSource onDisk(raw);

  struct Case {
    int64_t offset;
    int64_t count;
    int64_t firstCopied;  // -1: nothing copied
    int copied;
  };
  const Case cases[] = {{-5, 10, 0, 10}, {95, 10, 95, 5}, {100, 10, -1, 0}, {3, 0, -1, 0}, {3, -4, -1, 0}, {0, 100, 0, 100}};
  for (const StreamingAudioSampleSource* source : {static_cast<const StreamingAudioSampleSource*>(&inMemory),
                                                   static_cast<const StreamingAudioSampleSource*>(&onDisk)}) {
    EXPECT_EQ(source->sampleCount(), 100);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
      std::vector<float> destination(100, -1.0f);
      source->copySamples(destination.data(), c.offset, c.count);
      for (int i = 0; i < 100; ++i) {
        const float expected = i < c.copied ? static_cast<float>(c.firstCopied + i) : -1.0f;
        ASSERT_EQ(destination[static_cast<std::size_t>(i)], expected) << i;
      }
    }
  }
  ArrayAudioSampleSource({}).copySamples(nullptr, 0, 10);  // empty source copies nothing

  // A copy shares the file; cleanup removes it, yet the mapping stays readable.
  const DiskBackedAudioSampleSource copy = onDisk;
  onDisk.cleanup();
  EXPECT_FALSE(std::filesystem::exists(raw));
  float last = 0;
  copy.copySamples(&last, 99, 1);
  EXPECT_EQ(last, 99.0f);
  onDisk.cleanup();  // a second removal is ignored
}

TEST(SampleSources, OutputBufferSizing) {
  struct Case {
    double inRate;
    uint32_t requested;
    uint32_t buffer;
  };
  for (const auto& c : {Case{44100, 5945, 5945}, Case{8000, 32768, 32768}, Case{96000, 2731, 2731},
                        Case{384000, 683, 1024}, Case{16000, 16384, 16384}}) {
    EXPECT_EQ(StreamingAudioSourceFactory::requestedOutputFrames(c.inRate, 16000), c.requested) << c.inRate;
    EXPECT_EQ(StreamingAudioSourceFactory::outputBufferFrames(c.inRate, 16000), c.buffer) << c.inRate;
  }
}

TEST(StreamingAudioError, Descriptions) {
  EXPECT_STREQ(StreamingAudioError::processingFailed("x").what(), "Processing failed: x");
  EXPECT_EQ(StreamingAudioError::failedToAllocateBuffer("Input", 16384).errorDescription(),
            "Processing failed: Failed to allocate input buffer (16384 frames)");
}

}  // namespace
