// The merge streams block by block: its peak resident memory stays far below what holding the
// decoded tracks would take, however long the call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Tests/Support/SpeechAudio.hpp"
#include "Verbatrix/Recording/AudioMerger.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;

double statusMB(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  return -1;
}

TEST(RecordingMergeMemory, PeakMemoryStaysFarBelowTheDecodedTracks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine, so resident growth says nothing here";
#endif
  const fs::path dir = fs::temp_directory_path() / ("merge-memory-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  constexpr double kSeconds = 360;
  testsupport::writeWav16(dir / "mic.wav", testsupport::tone(440, kSeconds, 48000), 48000, 1);
  testsupport::writeWav16(dir / "system.wav", testsupport::tone(660, kSeconds, 48000), 48000, 1);
  // Both tracks decoded to floats at 48 kHz.
  const double tracksMB = 2 * kSeconds * 48000 * sizeof(float) / (1024.0 * 1024.0);

  // The peak ("VmHWM") starts again from what is resident now.
  std::ofstream reset("/proc/self/clear_refs");
  if (!reset || !(reset << "5" << std::flush)) {
    fs::remove_all(dir);
    GTEST_SKIP() << "the peak resident size cannot be reset here";
  }
  reset.close();
  const double before = statusMB("VmRSS");
  AudioMerger().merge((dir / "mic.wav").string(), (dir / "system.wav").string(), (dir / "call.m4a").string());
  const double growth = statusMB("VmHWM") - before;
  EXPECT_TRUE(fs::exists(dir / "call.m4a"));
  EXPECT_LT(growth, tracksMB / 4) << "peak grew by " << growth << " MB; the decoded tracks are " << tracksMB << " MB";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace verbatrix
