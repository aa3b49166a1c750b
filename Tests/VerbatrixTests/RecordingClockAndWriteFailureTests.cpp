// The recorder's production clock and what a failed track write leaves on disk.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include "Verbatrix/Recording/MonotonicClock.hpp"
#include "Verbatrix/Recording/WAVWriter.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;

double bootSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The alignment and header-refresh clock the recorder uses by default counts from boot and keeps
// counting through a suspend: it lies between two readings of the suspend-aware clock, which a
// wall clock never does (and the plain monotonic clock does not once the machine has slept).
TEST(RecordingClock, ProductionClockIsTheSuspendAwareMonotonicClock) {
  for (int i = 0; i < 3; ++i) {
    const double before = bootSeconds();
    const double now = monotonicSeconds();
    const double after = bootSeconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
  }
}

// A write that the file system stops part-way (here the file-size limit) fails, and the partly
// written chunk is cut off again: the file holds the header and whole chunks only, matching the
// byte count, and the writer can still finish the file. Runs in a child process, which the size
// limit would otherwise affect.
TEST(RecordingWavWriterFailure, AFailedWriteTruncatesThePartialChunk) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path path = fs::temp_directory_path() / ("wav-partial-" + std::to_string(::getpid()) + ".wav");
  const auto body = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    WAVWriter writer([] { return 0.0; });
    writer.start(path.string(), 48000, 1, 16);
    writer.write(std::vector<std::uint8_t>(800, 1));
    const rlimit limit{44 + 1000, 44 + 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
    bool failed = false;
    try {
      writer.write(std::vector<std::uint8_t>(800, 2));  // only 200 bytes fit
    } catch (const WAVWriterError& e) {
      failed = e.kind() == WAVWriterError::Kind::writeFailed;
    }
    if (!failed) std::_Exit(2);
    if (writer.bytesWritten() != 800) std::_Exit(3);
    if (fs::file_size(path) != 44 + 800) std::_Exit(4);
    writer.stop();
    if (fs::file_size(path) != 44 + 800) std::_Exit(5);
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
  fs::remove(path);
}

}  // namespace
}  // namespace verbatrix
