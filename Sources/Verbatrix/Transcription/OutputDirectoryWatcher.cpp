#include "Verbatrix/Transcription/OutputDirectoryWatcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "Verbatrix/Log.hpp"
#include "Verbatrix/Transcription/PathUtils.hpp"

namespace verbatrix {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTag = "DirWatcher";
}  // namespace

struct OutputDirectoryWatcher::Listing {
  std::vector<std::string> names;  // sorted
  Clock::time_point now;
  bool contains(const std::string& name) const { return std::binary_search(names.begin(), names.end(), name); }
};

OutputDirectoryWatcher::OutputDirectoryWatcher(std::string outputDirectory, double scanIntervalSeconds,
                                               double minFileAgeSeconds, std::function<Clock::time_point()> now)
    : outputDirectory_(std::move(outputDirectory)),
      scanIntervalSeconds_(scanIntervalSeconds),
      minFileAgeSeconds_(minFileAgeSeconds),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

OutputDirectoryWatcher::~OutputDirectoryWatcher() {
  if (timer_) timer_->cancel();
}

void OutputDirectoryWatcher::start(std::function<void()> handler) {
  if (timer_) timer_->cancel();
  timer_ = std::make_unique<platform::TimerSource>(queue_, std::move(handler));
  timer_->start(std::chrono::seconds(0), std::chrono::duration_cast<platform::TimerSource::Clock::duration>(
                                             std::chrono::duration<double>(scanIntervalSeconds_)));
  Log::info("Started watching " + outputDirectory_ + " every " +
                std::to_string(static_cast<long long>(scanIntervalSeconds_)) + "s (first scan immediate)",
            kTag);
}

void OutputDirectoryWatcher::stop() {
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  Log::info("Stopped watching", kTag);
}

bool OutputDirectoryWatcher::isRunning() const { return timer_ && timer_->isRunning(); }

std::optional<OutputDirectoryWatcher::Listing> OutputDirectoryWatcher::list() const {
  Listing listing;
  listing.now = now_();
  std::error_code ec;
  fs::directory_iterator it(outputDirectory_, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    listing.names.push_back(it->path().filename().string());
  }
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

namespace {

// Younger than the minimum age; a file whose time cannot be read counts as old.
bool isYoung(const std::string& path, OutputDirectoryWatcher::Clock::time_point now, double minAgeSeconds) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const auto modified = OutputDirectoryWatcher::Clock::time_point(
      std::chrono::duration_cast<OutputDirectoryWatcher::Clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return std::chrono::duration<double>(now - modified).count() < minAgeSeconds;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

}  // namespace

std::optional<OutputDirectoryWatcher::PendingWork> OutputDirectoryWatcher::scanOnce(
    bool transcriptionEnabled, bool summaryEnabled, const std::set<std::string>& excludePaths) const {
  const auto listing = list();
  if (!listing) return std::nullopt;
  for (const auto& name : listing->names) {
    if (!name.ends_with("_mic.wav")) continue;
    const std::string prefix = PathUtils::timestampPrefix(name);
    const std::string mergedName = prefix + "_merged.m4a";
    if (listing->contains(mergedName)) continue;
    const std::string micPath = join(outputDirectory_, name), mergedPath = join(outputDirectory_, mergedName);
    if (excludePaths.count(mergedPath) || isYoung(micPath, listing->now, minFileAgeSeconds_)) continue;
    return Merge{micPath, join(outputDirectory_, prefix + "_system.wav"), mergedPath};
  }
  struct Candidate {
    std::string merged, transcript, summary;
  };
  std::vector<Candidate> candidates;
  for (const auto& name : listing->names) {
    if (!name.ends_with("_merged.m4a")) continue;
    const std::string mergedPath = join(outputDirectory_, name);
    if (excludePaths.count(mergedPath) || isYoung(mergedPath, listing->now, minFileAgeSeconds_)) continue;
    candidates.push_back({mergedPath, PathUtils::transcriptPath(mergedPath), PathUtils::summaryPath(mergedPath)});
  }
  if (transcriptionEnabled)
    for (const auto& c : candidates)
      if (!exists(c.transcript)) return Transcribe{c.merged};
  if (summaryEnabled)
    for (const auto& c : candidates)
      if (exists(c.transcript) && !exists(c.summary)) return Summarize{c.merged, c.transcript};
  return std::nullopt;
}

int OutputDirectoryWatcher::countPendingFiles(bool transcriptionEnabled, bool summaryEnabled,
                                              const std::set<std::string>& excludePaths) const {
  const auto listing = list();
  if (!listing) return 0;
  int count = 0;
  for (const auto& name : listing->names) {
    if (name.ends_with("_mic.wav")) {
      const std::string prefix = PathUtils::timestampPrefix(name);
      const std::string mergedName = prefix + "_merged.m4a";
      if (listing->contains(mergedName)) continue;
      const std::string mergedPath = join(outputDirectory_, mergedName);
      if (excludePaths.count(mergedPath) || isYoung(join(outputDirectory_, name), listing->now, minFileAgeSeconds_))
        continue;
      ++count;
    } else if (name.ends_with("_merged.m4a")) {
      const std::string mergedPath = join(outputDirectory_, name);
      if (excludePaths.count(mergedPath) || isYoung(mergedPath, listing->now, minFileAgeSeconds_)) continue;
      const bool hasTranscript = exists(PathUtils::transcriptPath(mergedPath));
      if (transcriptionEnabled && !hasTranscript) ++count;
      else if (summaryEnabled && hasTranscript && !exists(PathUtils::summaryPath(mergedPath))) ++count;
    }
  }
  return count;
}

}  // namespace verbatrix
