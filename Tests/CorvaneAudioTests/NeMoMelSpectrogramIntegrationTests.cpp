#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "CorvaneAudio/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace {

using corvane::NeMoMelSpectrogram;

void writeFloats(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

std::vector<float> readFloats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// The features agree with a float64 numpy computation of the same front end, written apart from
// the production code.
TEST(NeMoMelSpectrogram, AgreesWithNumpyReference) {
  testsupport::ScratchDir dir;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const auto script = testsupport::sourceDir() / "Tests/CorvaneAudioTests/nemo_mel_reference.py";
  NeMoMelSpectrogram mel;

  struct Case {
    std::size_t length;
    float last;
    bool transposed;
  };
  for (const auto& c : {Case{1650, 0.3f, false}, Case{16037, -0.2f, false}, Case{16037, 0.25f, true}, Case{480, 0.0f, true}}) {
    SCOPED_TRACE(std::to_string(c.length) + (c.transposed ? " transposed" : " flat"));
    std::vector<float> audio(c.length);
    for (std::size_t i = 0; i < audio.size(); ++i) {
      audio[i] = noise(rng) + 0.4f * std::sin(0.11f * static_cast<float>(i)) + 0.2f * std::sin(1.9f * static_cast<float>(i));
    }
    writeFloats(dir / "in.f32", audio);
    ASSERT_EQ(testsupport::runTool({testsupport::kPython, script.string(), (dir / "in.f32").string(),
                                    std::to_string(c.last), c.transposed ? "transposed" : "flat",
                                    (dir / "out.f32").string()}),
              0);
    const auto reference = readFloats(dir / "out.f32");
    const auto ours = c.transposed ? mel.computeFlatTransposed(audio, c.last) : mel.computeFlat(audio, c.last);
    ASSERT_EQ(ours.mel.size(), reference.size());
    float worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, std::abs(ours.mel[i] - reference[i]));
    EXPECT_LT(worst, 2e-3f);
  }
}

}  // namespace
