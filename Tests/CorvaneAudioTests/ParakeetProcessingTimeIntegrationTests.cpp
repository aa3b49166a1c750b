// A long file transcribed from disk reports as processing time everything from the call on,
// including the conversion into the temporary sample file, not only the recognition after it.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

std::atomic<bool> slowDownOnce{false};
std::string slowFolder;  // set before slowDownOnce

}  // namespace

// Every write of this test program passes through here, so a test can make one write into a given
// folder take a known while.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Real = ssize_t (*)(int, const void*, size_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "write"));
  if (slowDownOnce.load()) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).starts_with(slowFolder) && slowDownOnce.exchange(false))
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  return real(fd, data, size);
}

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(ParakeetProcessingTime, ADiskBackedTranscriptionCountsTheConversion) {
  testsupport::TempDir models;
  const fs::path bundles = testsupport::fixturesDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml";
  fs::copy(bundles, models.path() / "parakeet-tdt-0.6b-v3-coreml", fs::copy_options::recursive);
  AsrManager manager;
  manager.initialize(AsrModels::load(models.path() / "parakeet-tdt-0.6b-v3-coreml"));

  testsupport::TempDir dir;
  const fs::path wav = dir.path() / "call.wav";
  testsupport::writeWav16(wav, testsupport::tone(440, 40, 16000), 16000, 1);

  testsupport::TempDir temporary;
  const std::string folder = fs::canonical(temporary.path()).string();
  testsupport::ScopedEnv tmp("TMPDIR", folder);
  slowFolder = folder + "/";
  slowDownOnce = true;  // the first write of the sample file takes 1.5 s
  const ASRResult result = manager.transcribeStreaming(wav);
  EXPECT_FALSE(slowDownOnce.load()) << "the conversion wrote nothing into the temporary folder";
  slowDownOnce = false;
  EXPECT_GE(result.processingTime, 1.5);
  EXPECT_DOUBLE_EQ(result.duration, 40.0);
}

}  // namespace
}  // namespace corvane
