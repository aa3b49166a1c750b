#pragma once
// The summary engine over the language-model runtime: loads the model named by a hub id once
// (downloading it when missing), answers each call through a fresh chat session with fixed
// sampling settings, and strips reasoning text from every reply. Download progress is reported in
// steps of ten percent. The owner unloads it after every summary.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "Verbatrix/Summarization/Summarizer.hpp"

namespace parlance {
class ModelContainer;
struct GenerateParameters;
}  // namespace parlance

namespace verbatrix {

class MLXSummarizerError : public std::runtime_error {
 public:
  enum class Kind { modelDownloadFailed, modelLoadFailed };
  // "Failed to download model <id>. <detail>"
  static MLXSummarizerError modelDownloadFailed(const std::string& modelID, const std::string& detail);
  // "Failed to load model <id>: <detail>"
  static MLXSummarizerError modelLoadFailed(const std::string& modelID, const std::string& detail);
  // A failed load as the user is told of it: a download failure or a missing model file asks
  // them to check the connection or clear the model's cache folder.
  static MLXSummarizerError wrap(const std::exception_ptr& error, const std::string& modelID);
  Kind kind() const { return kind_; }

 private:
  MLXSummarizerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

class MLXSummarizer final : public SummaryEngine {
 public:
  using Container = std::shared_ptr<parlance::ModelContainer>;
  // Loads a model by hub id, calling `progress` with the download's fraction (0 to 1).
  using Loader = std::function<Container(const std::string& modelID, const std::function<void(double)>& progress)>;

  // Nothing is loaded until the first call. `loader` stands in for the factory in tests.
  explicit MLXSummarizer(std::string modelID, Loader loader = nullptr);
  ~MLXSummarizer() override;

  const std::string& modelID() const { return modelID_; }
  // Called on the thread that reports download progress. Read when a load starts.
  void setOnDownloadProgress(ProgressCallback callback);

  using SummaryEngine::summarize;
  // With 8192 tokens at most.
  std::string summarize(const std::string& transcript, const std::string& systemPrompt, const std::string& userPrompt,
                        std::stop_token stop) override;
  // A requested `stop` ends the wait for a load (which goes on) or the generation.
  std::string summarize(const std::string& transcript, const std::string& systemPrompt, const std::string& userPrompt,
                        int maxTokens, std::stop_token stop) override;
  std::vector<std::string> availableModels() override { return {modelID_}; }
  bool isAvailable() override { return true; }

  // Forgets the loaded model and clears the array library's buffer cache. A load in progress is
  // not stopped: callers waiting for it still get its model, and the next load starts once it
  // has ended, so two copies are never loading at once.
  void unload();

  // The generation settings of every call.
  static parlance::GenerateParameters generateParameters(int maxTokens);
  // Clears the array library's buffer cache; logs "Cleared MLX buffer cache".
  static void clearMemoryCache();
  // The reply without "<think>" blocks and, when it opens like reasoning, without its reasoning
  // lines. A reply that was nothing but reasoning comes back empty.
  static std::string stripThinkingTokens(std::string_view reply);
  // Whether a line (trimmed of blanks) reads as reasoning rather than content.
  static bool isReasoningLine(std::string_view line);
  // A download-progress handler for one load: logs and reports each new ten-percent step, then
  // loadingModelWeights once the fraction reaches 1.
  static std::function<void(double)> progressHandler(const std::string& modelID, ProgressCallback callback);
  // The production loader: the language-model factory with the model hub of the environment.
  static Loader defaultLoader();

 private:
  struct LoadTask;
  Container loadContainer(std::stop_token stop);

  const std::string modelID_;
  const Loader loader_;
  std::mutex taskLock_;
  std::shared_ptr<LoadTask> containerTask_;
  std::weak_ptr<LoadTask> forgottenLoad_;  // a load unload() dropped while it ran
  ProgressCallback onDownloadProgress_;
};

}  // namespace verbatrix
