#pragma once
// Finds recordings in the output folder whose processing never finished: WAV tracks never merged,
// merged recordings without a transcript, transcripts without a summary. It does no work itself:
// a repeating timer calls the pipeline, which asks for one work item at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/TimerSource.hpp"

namespace verbatrix {

class OutputDirectoryWatcher {
 public:
  using Clock = std::chrono::system_clock;

  struct Merge {
    std::string micPath, systemPath, outputPath;
    bool operator==(const Merge&) const = default;
  };
  struct Transcribe {
    std::string mergedPath;
    bool operator==(const Transcribe&) const = default;
  };
  struct Summarize {
    std::string mergedPath, srtPath;
    bool operator==(const Summarize&) const = default;
  };
  using PendingWork = std::variant<Merge, Transcribe, Summarize>;

  // `now` stands in for the wall clock in tests; file ages are measured against it.
  OutputDirectoryWatcher(std::string outputDirectory, double scanIntervalSeconds, double minFileAgeSeconds,
                         std::function<Clock::time_point()> now = nullptr);
  ~OutputDirectoryWatcher();

  // The first tick comes at once, then one every scan interval, on the watcher's own queue.
  void start(std::function<void()> handler);
  void stop();
  bool isRunning() const;

  std::optional<PendingWork> scanOnce(bool transcriptionEnabled, bool summaryEnabled,
                                      const std::set<std::string>& excludePaths) const;
  int countPendingFiles(bool transcriptionEnabled, bool summaryEnabled, const std::set<std::string>& excludePaths) const;

  const std::string& outputDirectory() const { return outputDirectory_; }

 private:
  struct Listing;
  std::optional<Listing> list() const;

  std::string outputDirectory_;
  double scanIntervalSeconds_;
  double minFileAgeSeconds_;
  std::function<Clock::time_point()> now_;
  platform::SerialQueue queue_{"com.quorvix.verbatrix.dir-watcher"};
  std::unique_ptr<platform::TimerSource> timer_;
};

}  // namespace verbatrix
