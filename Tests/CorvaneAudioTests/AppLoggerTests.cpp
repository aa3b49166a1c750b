#include "CorvaneAudio/Shared/AppLogger.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Tests/Support/CaptureOutput.hpp"

namespace corvane {
namespace {

using testsupport::captureFd;

TEST(AppLogger, WritesOneConsoleLinePerWarningErrorAndFaultOnly) {
  struct Case {
    AppLogger::Level level;
    const char* tag;  // nullptr: nothing on standard error
  };
  const Case cases[] = {{AppLogger::Level::debug, nullptr},    {AppLogger::Level::info, nullptr},
                        {AppLogger::Level::notice, nullptr},   {AppLogger::Level::warning, "WARN"},
                        {AppLogger::Level::error, "ERROR"},    {AppLogger::Level::fault, "FAULT"}};
  const AppLogger logger("ModelRegistry");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const std::string out = captureFd(STDERR_FILENO, [&] { logger.log(c.level, "listing failed"); });
    if (!c.tag) {
      EXPECT_EQ(out, "");
      continue;
    }
    const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[)" + std::string(c.tag) +
                          R"(\] \[CorvaneAudio\.ModelRegistry\] listing failed\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
  }
}

TEST(AppLogger, KeepsMessagesVerbatimAndAlwaysUsesThePackagePrefix) {
  const AppLogger tts("com.corvaneaudio.tts", "PocketTtsModelStore");
  struct Case {
    std::string message;
    std::string tail;
  };
  const Case cases[] = {{"", "] [CorvaneAudio.PocketTtsModelStore] \n"},
                        {"first\nsecond", "] [CorvaneAudio.PocketTtsModelStore] first\nsecond\n"}};
  for (const Case& c : cases) {
    const std::string out = captureFd(STDERR_FILENO, [&] { tts.warning(c.message); });
    ASSERT_GE(out.size(), c.tail.size());
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail);
    EXPECT_EQ(out.find("com.corvaneaudio.tts"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '['), 3) << "one time stamp and one tag: " << out;
  }
}

// A line standard error cannot take is reported on standard output, with the reason.
TEST(AppLogger, ReportsOnStandardOutputALineStandardErrorCannotTake) {
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  std::string stdoutText;
  captureFd(
      STDERR_FILENO,
      [&] { stdoutText = captureFd(STDOUT_FILENO, [] { AppLogger("DownloadUtils").error("disk full"); }); },
      readOnly);
  ::close(readOnly);
  EXPECT_EQ(stdoutText, "Failed to write to stderr: Bad file descriptor\n");
}

// A host whose standard error reader has gone (a closed pipe) keeps running after a warning, with
// SIGPIPE at its default action, is told on standard output, and is left with no pending SIGPIPE
// and its signal mask as it was. Runs in a child process, since the old behaviour kills the process.
TEST(AppLogger, SurvivesAStandardErrorWhoseReaderHasGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [] {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    int errPipe[2];
    int outPipe[2];
    if (::pipe(errPipe) != 0 || ::pipe(outPipe) != 0) std::_Exit(10);
    ::close(errPipe[0]);  // nobody will ever read standard error
    ::dup2(errPipe[1], STDERR_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    AppLogger("DownloadUtils").warning("First load failed: offline");
    AppLogger("DownloadUtils").error("second line");

    // Each lost line was reported on standard output, before a marker written afterwards.
    if (::write(outPipe[1], "end", 3) != 3) std::_Exit(11);
    char text[256] = {};
    const ssize_t n = ::read(outPipe[0], text, sizeof text - 1);
    const std::string lost = "Failed to write to stderr: Broken pipe\n";
    if (n <= 0 || std::string(text, static_cast<size_t>(n)) != lost + lost + "end") std::_Exit(2);
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) std::_Exit(3);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    if (sigismember(&after, SIGPIPE) != sigismember(&before, SIGPIPE)) std::_Exit(4);
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST(AppLogger, LevelsAndDefaultSubsystem) {
  for (int raw = -1; raw <= 6; ++raw) {
    const auto level = AppLogger::levelFromRawValue(raw);
    EXPECT_EQ(level.has_value(), raw >= 0 && raw <= 5) << raw;
    if (level) {
      EXPECT_EQ(static_cast<int>(*level), raw);
    }
  }
  const std::string original = AppLogger::defaultSubsystem();
  EXPECT_EQ(original, "com.corvaneinference");
  const AppLogger before("ASR");
  AppLogger::setDefaultSubsystem("com.example.other");
  const AppLogger after("ASR");
  AppLogger::setDefaultSubsystem(original);
  EXPECT_EQ(before.subsystem(), "com.corvaneinference");
  EXPECT_EQ(after.subsystem(), "com.example.other");
}

}  // namespace
}  // namespace corvane
