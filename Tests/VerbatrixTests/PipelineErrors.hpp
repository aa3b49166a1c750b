#pragma once
// A recording handed to the pipeline the app builds, in a test whose models cannot be had: what
// the user is told.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/ErrorReporter.hpp"
#include "Verbatrix/Transcription/PostRecordingPipeline.hpp"

namespace verbatrix::testing {

struct PipelineErrors {
  bool settled = false;                                   // an error came and the pipeline went idle in time
  std::vector<std::pair<std::string, std::string>> shown;  // onError's (title, message), in order
  std::vector<AppError> active;                            // the reporter's errors afterwards
};

// Transcribes `merged` with the pipeline `config` makes, waits up to `seconds` for the first error
// and an idle pipeline, then transcribes it `againAfter` more times.
inline PipelineErrors transcribeUntilAnError(const Config& config, const std::filesystem::path& merged, double seconds,
                                             int againAfter = 0) {
  platform::SerialQueue queue("test.pipeline");
  RecordingNotifier notifier;
  auto reporter = ErrorReporter::create(notifier);
  // The reported error's notification is posted before the notifier is destroyed.
  struct Drain {
    std::shared_ptr<ErrorReporter> reporter;
    ~Drain() { reporter->flush(); }
  } drain{reporter};
  auto pipeline = PostRecordingPipeline::create(PostRecordingPipeline::makeTranscriber(config), nullptr, nullptr,
                                                reporter, queue);
  PipelineErrors out;
  std::vector<std::pair<std::string, std::string>> errors;  // on the queue
  pipeline->onError = [&](const std::string& t, const std::string& m) { errors.emplace_back(t, m); };
  queue.sync([&] { pipeline->transcribe(merged.string()); });
  out.settled =
      testsupport::eventually([&] { return queue.sync([&] { return !pipeline->status().busy() && !errors.empty(); }); }, seconds);
  for (int i = 0; out.settled && i < againAfter; ++i) {
    queue.sync([&] { pipeline->transcribe(merged.string()); });
    queue.sync([] {});
  }
  out.shown = queue.sync([&] { return errors; });
  reporter->flush();
  out.active = reporter->activeErrors();
  return out;
}

}  // namespace verbatrix::testing
