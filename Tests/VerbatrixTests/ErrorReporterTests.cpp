#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/ErrorReporter.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Transcription/PathUtils.hpp"

namespace verbatrix {
namespace {

using testing::LogRecorder;
using testing::RecordingNotifier;

TEST(ErrorReporter, NotifiesOncePerKindUntilResolved) {
  LogRecorder log;
  RecordingNotifier notifier;
  auto reporter = ErrorReporter::create(notifier);
  std::atomic<int> changes{0};
  reporter->setOnChange([&] { ++changes; });

  reporter->report(AppErrorKind::transcriptionFailed, "call: first");
  reporter->report(AppErrorKind::transcriptionFailed, "call: second");
  reporter->flush();
  ASSERT_EQ(notifier.posted().size(), 1u);
  EXPECT_EQ(notifier.posted()[0].identifier, "error-transcription_failed");
  EXPECT_EQ(notifier.posted()[0].title, "Transcription Failed");
  EXPECT_TRUE(notifier.posted()[0].playSound);
  ASSERT_EQ(reporter->activeErrors().size(), 1u);
  EXPECT_EQ(reporter->activeErrors()[0].message, "call: second");
  EXPECT_EQ(reporter->errorCount(), 1);
  EXPECT_EQ(changes, 2);

  reporter->resolve(AppErrorKind::transcriptionFailed);
  reporter->resolve(AppErrorKind::transcriptionFailed);  // inactive: no line, no callback
  reporter->report(AppErrorKind::transcriptionFailed, "call: third");
  reporter->flush();
  EXPECT_EQ(notifier.posted().size(), 2u);
  EXPECT_EQ(log.count("[ErrorReporter] Error resolved: Transcription Failed"), 1);
  EXPECT_EQ(log.count("[ErrorReporter] Error reported: [Transcription Failed] call: first"), 1);
  EXPECT_EQ(changes, 4);

  reporter->resolveAll();
  reporter->flush();
  EXPECT_EQ(changes, 5);
  reporter->resolveAll();  // nothing active: no callback
  reporter->flush();
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(reporter->errorCount(), 0);
}

TEST(ErrorReporter, HintsOrderingAndDisabledNotifications) {
  RecordingNotifier notifier;
  notifier.failWith("no notification server");
  LogRecorder log;
  auto reporter = ErrorReporter::create(notifier);
  reporter->report(AppErrorKind::modelDownloadFailed, "offline", "Check your internet connection and try restarting.");
  reporter->flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct timestamps
  reporter->report(AppErrorKind::mergeFailed, "bad header");
  reporter->flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  reporter->setNotificationsEnabled(false);
  reporter->report(AppErrorKind::summarizationFailed, "call: timeout");
  reporter->notify("Summary Complete", "call", "B1C1");
  reporter->flush();

  const auto posted = notifier.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].body, "offline\nCheck your internet connection and try restarting.");
  EXPECT_TRUE(log.contains("[ErrorReporter] Failed to deliver notification: no notification server"));
  const auto errors = reporter->activeErrors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].kind, AppErrorKind::summarizationFailed);
  EXPECT_EQ(errors[1].kind, AppErrorKind::mergeFailed);
  EXPECT_EQ(errors[2].kind, AppErrorKind::modelDownloadFailed);
  EXPECT_EQ(errors[2].message, "offline");

  // Reported while silent: stays silent after notifications return, until resolved.
  reporter->setNotificationsEnabled(true);
  reporter->report(AppErrorKind::summarizationFailed, "call: again");
  reporter->notify("Transcription Complete", "call", "C2");
  reporter->flush();
  ASSERT_EQ(notifier.posted().size(), 3u);
  EXPECT_EQ(notifier.posted()[2].identifier, "C2");
  EXPECT_FALSE(notifier.posted()[2].playSound);
}

TEST(ErrorReporter, KindsRoundTripTheirRawValues) {
  for (AppErrorKind kind : allAppErrorKinds) EXPECT_EQ(appErrorKindFromRawValue(rawValue(kind)), kind);
  EXPECT_EQ(appErrorKindFromRawValue("model-download-failed"), std::nullopt);
  EXPECT_EQ(displayName(AppErrorKind::outputDirectoryInaccessible), "Output Folder Inaccessible");
}

TEST(PathUtils, MergedPathSitsBesideTheMicTrack) {
  EXPECT_EQ(PathUtils::mergedPath("/r/2024-05-01_10-00-00_mic.wav"), "/r/2024-05-01_10-00-00_merged.m4a");
  EXPECT_EQ(PathUtils::mergedPath("/r/a_mic.wav_mic.wav"), "/r/a_merged.m4a");
  EXPECT_EQ(PathUtils::mergedPath("/r/take.wav"), "/r/take_merged.m4a");
}

TEST(Log, KeepsTagAndMessageUnchangedAndStampsInUtc) {
  testing::TemporaryHome home;
  // The file is opened once per process; check the format through a listener and the folder.
  LogRecorder log;
  Log::info("line\nwith break", "");
  EXPECT_TRUE(log.contains("[] line\nwith break"));
  const std::string stamp = Log::timestamp();
  ASSERT_EQ(stamp.size(), 24u);  // 2026-01-31T08:05:09.042Z
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(Log::logDirectory(), (home.path() / ".local/state/verbatrix").string());
}

}  // namespace
}  // namespace verbatrix
