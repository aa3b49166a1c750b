#include "Verbatrix/Summarization/MLXSummarizer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "MLX/Memory.hpp"
#include "Parlance/LLMModelFactory.hpp"
#include "ParlanceCommon/ChatSession.hpp"
#include "ParlanceCommon/Load/ModelFactoryError.hpp"
#include "Platform/Common/LogText.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Text/UnicodeText.hpp"

namespace verbatrix {

namespace st = text;
using platform::modelhub::HubClient;
using platform::modelhub::HubError;
using platform::modelhub::HubOptions;

namespace {

constexpr const char* kTag = "MLX";
constexpr int kDefaultMaxTokens = 8192;

constexpr std::array<std::string_view, 19> kReasoningOpeners = {
    "Thinking Process", "Thinking:", "The user", "Wait!",     "Wait,",    "Wait...", "Let me think",
    "Let me ",          "Let's ",    "I need to", "I should", "I will",   "Okay,",   "Okay so",
    "Okay.",            "1. **Analyze", "1.  **Analyze", "Step 1:", "First,"};

constexpr std::array<std::string_view, 32> kReasoningPrefixes = {
    "Thinking Process", "Thinking:", "Wait...",    "Wait,",     "Wait!",      "Wait ",      "Okay,",     "Okay.",
    "Okay so",          "Actually,", "Actually ",  "Let me ",   "Let's ",     "I need to",  "I should",  "I will",
    "Hmm",              "Ah,",       "Looking at", "Checking ", "The user",   "The system", "The prompt", "**Analyze",
    "**Draft",          "**Refine",  "**Final",    "Does it",   "Is it",      "Should I",   "Step ",     "First,"};

constexpr std::array<std::string_view, 7> kBulletReasoningWords = {"Wait",    "Actually", "check", "should",
                                                                   "need",    "implies",  "means"};

template <size_t N>
bool startsWithAny(std::string_view text, const std::array<std::string_view, N>& prefixes) {
  for (auto prefix : prefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

// "^\d+\.\s+\*\*": a numbered bold heading.
bool isNumberedBoldHeading(std::string_view line) {
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  const int32_t n = static_cast<int32_t>(line.size());
  int32_t i = 0, digits = 0;
  for (UChar32 c; i < n; ++digits) {
    int32_t next = i;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isdigit(c)) break;
    i = next;
  }
  if (digits == 0 || i >= n || line[static_cast<size_t>(i)] != '.') return false;
  ++i;
  int32_t spaces = 0;
  for (UChar32 c; i < n; ++spaces) {
    int32_t next = i;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return spaces > 0 && line.substr(static_cast<size_t>(i)).starts_with("**");
}

// Text with every "<think>...</think>" (shortest match) and an unclosed "<think>..." removed.
std::string withoutThinkBlocks(std::string_view reply) {
  constexpr std::string_view open = "<think>", close = "</think>";
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = reply.find(open, pos)) != std::string_view::npos;) {
    const size_t end = reply.find(close, at + open.size());
    if (end == std::string_view::npos) break;
    out += reply.substr(pos, at - pos);
    pos = end + close.size();
  }
  out += reply.substr(pos);
  if (const size_t unclosed = out.find(open); unclosed != std::string::npos) out.erase(unclosed);
  return out;
}

std::string shellQuoted(const std::string& text) { return "'" + st::replaceAll(text, "'", "'\\''") + "'"; }

// How a load failure reads: hub failures name the download, a model folder without its files
// names the missing file, everything else is its own message.
std::string renderLoadError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HubError& e) {
    return std::string("download failed: ") + e.what();
  } catch (const parlance::ModelFactoryError& e) {
    const bool missing = e.kind == parlance::ModelFactoryError::Kind::configurationFileError &&
                         std::string_view(e.what()).find(std::make_error_code(std::errc::no_such_file_or_directory).message()) !=
                             std::string_view::npos;
    return missing ? std::string("fileNotFound: ") + e.what() : std::string(e.what());
  } catch (...) {
    return errorDescription(std::current_exception());
  }
}

}  // namespace

// ---- errors

MLXSummarizerError MLXSummarizerError::modelDownloadFailed(const std::string& modelID, const std::string& detail) {
  return {Kind::modelDownloadFailed, "Failed to download model " + modelID + ". " + detail};
}

MLXSummarizerError MLXSummarizerError::modelLoadFailed(const std::string& modelID, const std::string& detail) {
  return {Kind::modelLoadFailed, "Failed to load model " + modelID + ": " + detail};
}

MLXSummarizerError MLXSummarizerError::wrap(const std::exception_ptr& error, const std::string& modelID) {
  const std::string text = renderLoadError(error);
  for (const char* marker : {"fileNotFound", "404", "download"}) {
    if (text.find(marker) == std::string::npos) continue;
    // Only shown, never run; an id that could widen the deletion gets no command at all.
    const auto models = HubOptions::fromEnvironment().downloadBase / "models";
    const std::string hint = platform::modelhub::isValidRepoId(modelID)
                                 ? "clear cache: rm -rf " + shellQuoted((models / modelID).string())
                                 : "clear the model cache folder " + shellQuoted(models.string());
    return modelDownloadFailed(modelID, "Check internet connection. If problem persists, " + hint);
  }
  return modelLoadFailed(modelID, text);
}

// ---- loading

struct MLXSummarizer::LoadTask {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool finished = false;
  Container container;
  std::exception_ptr error;
};

MLXSummarizer::MLXSummarizer(std::string modelID, Loader loader)
    : modelID_(std::move(modelID)), loader_(loader ? std::move(loader) : defaultLoader()) {}

MLXSummarizer::~MLXSummarizer() = default;

void MLXSummarizer::setOnDownloadProgress(ProgressCallback callback) {
  std::lock_guard lock(taskLock_);
  onDownloadProgress_ = std::move(callback);
}

MLXSummarizer::Loader MLXSummarizer::defaultLoader() {
  return [](const std::string& modelID, const std::function<void(double)>& progress) {
    // A client of its own, with the hub address of this moment.
    HubClient hub(HubOptions::fromEnvironment());
    const auto& factory = parlance::LLMModelFactory::shared();
    const parlance::ModelConfiguration configuration(modelID);
    try {
      return factory->loadContainer(hub, configuration, progress);
    } catch (const std::exception&) {
      // A cached file that is no longer what was fetched (the same size, other bytes) is found by
      // its record when the load fails: it goes, comes again, and the load runs once more.
      if (!platform::modelhub::isValidRepoId(modelID)) throw;
      const auto folder = hub.localRepoLocation(modelID);
      const auto damaged = platform::modelhub::removeDamagedFiles(folder);
      if (damaged.empty()) throw;
      for (const auto& file : damaged)
        Log::info(platform::shownText(file.lexically_relative(folder).string()) + " of the cached " + modelID +
                      " is damaged: it is not what was fetched; fetching it again",
                  kTag);
      return factory->loadContainer(hub, configuration, progress);
    }
  };
}

std::function<void(double)> MLXSummarizer::progressHandler(const std::string& modelID, ProgressCallback callback) {
  struct ProgressTracker {
    std::mutex mutex;
    int lastPct = -1;
    bool sentLoadingWeights = false;
  };
  return [tracker = std::make_shared<ProgressTracker>(), modelID, callback = std::move(callback)](double fraction) {
    if (!(fraction >= 0)) fraction = 0;  // NaN too
    fraction = std::min(fraction, 1.0);
    const int pct = static_cast<int>(fraction * 100) / 10 * 10;
    bool step = false, weights = false;
    {
      std::lock_guard lock(tracker->mutex);
      if (pct != tracker->lastPct) {
        tracker->lastPct = pct;
        step = true;
      }
      if (fraction >= 1 && !tracker->sentLoadingWeights) {
        tracker->sentLoadingWeights = true;
        weights = true;
      }
    }
    if (step) {
      Log::info("Downloading " + modelID + ": " + std::to_string(pct) + "%", kTag);
      if (callback) callback(PipelineProgress::downloadingModel(pct));
    }
    if (weights) {
      Log::info("Download complete, loading weights into GPU...", kTag);
      if (callback) callback(PipelineProgress::of(PipelineProgress::Kind::loadingModelWeights));
    }
  };
}

MLXSummarizer::Container MLXSummarizer::loadContainer(std::stop_token stop) {
  std::shared_ptr<LoadTask> task;
  {
    std::lock_guard lock(taskLock_);
    if (!containerTask_) {
      containerTask_ = std::make_shared<LoadTask>();
      // The load outlives a cancelled caller and even this engine: it holds what it needs.
      std::thread([task = containerTask_, previous = forgottenLoad_.lock(), loader = loader_, modelID = modelID_,
                   progress = progressHandler(modelID_, onDownloadProgress_)] {
        if (previous) {
          std::unique_lock lock(previous->mutex);
          previous->changed.wait(lock, [&] { return previous->finished; });
        }
        Container container;
        std::exception_ptr error;
        try {
          mlx::memory::clearCache();
          Log::info("Cleared MLX buffer cache before model load", kTag);
          Log::info("Loading model: " + modelID, kTag);
          container = loader(modelID, progress);
          if (!container) throw std::runtime_error("the loader returned no model");
          constexpr size_t mb = 1048576;
          Log::info("Memory after model load: active=" + std::to_string(mlx::memory::activeMemory() / mb) + "MB" +
                        " cache=" + std::to_string(mlx::memory::cacheMemory() / mb) +
                        "MB peak=" + std::to_string(mlx::memory::peakMemory() / mb) + "MB",
                    kTag);
          Log::info("Model loaded: " + modelID, kTag);
        } catch (...) {
          // Turned into the user's message once here; that message asks to check the connection,
          // so what the hub or loader actually said goes to the log beside it.
          const auto failure = MLXSummarizerError::wrap(std::current_exception(), modelID);
          if (failure.kind() == MLXSummarizerError::Kind::modelDownloadFailed)
            Log::info("Loading " + modelID + " failed: " + renderLoadError(std::current_exception()), kTag);
          error = std::make_exception_ptr(failure);
          container.reset();
        }
        std::lock_guard lock(task->mutex);
        task->container = std::move(container);
        task->error = error;
        task->finished = true;
        task->changed.notify_all();
      }).detach();
    }
    task = containerTask_;
  }
  {
    std::unique_lock lock(task->mutex);
    if (!task->changed.wait(lock, stop, [&] { return task->finished; })) throw SummarizerError::cancelled();
    if (task->container) return task->container;
  }
  {
    std::lock_guard lock(taskLock_);
    if (containerTask_ == task) containerTask_.reset();  // the next call loads again
  }
  std::rethrow_exception(task->error);
}

void MLXSummarizer::unload() {
  {
    std::lock_guard lock(taskLock_);
    if (containerTask_) {
      std::lock_guard taskState(containerTask_->mutex);
      if (!containerTask_->finished) forgottenLoad_ = containerTask_;
    }
    containerTask_.reset();
  }
  mlx::memory::clearCache();
  Log::info("Model unloaded and buffer cache cleared", kTag);
}

void MLXSummarizer::clearMemoryCache() {
  mlx::memory::clearCache();
  Log::info("Cleared MLX buffer cache", kTag);
}

// ---- generation

parlance::GenerateParameters MLXSummarizer::generateParameters(int maxTokens) {
  parlance::GenerateParameters p;
  p.prefillStepSize = 512;
  p.maxTokens = maxTokens;
  p.maxKVSize = std::nullopt;
  p.kvBits = 4;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.temperature = 0.7f;
  p.topP = 0.8f;
  p.repetitionPenalty = std::nullopt;
  p.repetitionContextSize = 20;
  return p;
}

std::string MLXSummarizer::summarize(const std::string& transcript, const std::string& systemPrompt,
                                     const std::string& userPrompt, std::stop_token stop) {
  return summarize(transcript, systemPrompt, userPrompt, kDefaultMaxTokens, stop);
}

std::string MLXSummarizer::summarize(const std::string&, const std::string& systemPrompt,
                                     const std::string& userPrompt, int maxTokens, std::stop_token stop) {
  const Container container = loadContainer(stop);
  std::optional<parlance::Json> context;
  // Qwen 3 models think aloud unless their chat template is told not to.
  if (st::lowercased(modelID_).find("qwen3") != std::string::npos) {
    context = parlance::Json::object();
    (*context)["enable_thinking"] = false;
  }
  parlance::ChatSession session(container, systemPrompt, {}, {}, context);
  session.generateParameters = generateParameters(maxTokens);
  const std::string reply = session.respond(userPrompt, parlance::Chat::Message::Role::user, std::nullopt, std::nullopt, stop);
  return stripThinkingTokens(reply);
}

std::string MLXSummarizer::stripThinkingTokens(std::string_view reply) {
  const std::string stripped = withoutThinkBlocks(reply);
  const std::string cleaned(st::trimWhitespace(stripped));
  if (startsWithAny(cleaned, kReasoningOpeners)) {
    enum class State { reasoning, content } state = State::reasoning;
    std::vector<std::string_view> kept;
    for (auto line : st::split(cleaned, "\n")) {
      const auto trimmed = st::trimBlanks(line);
      if (isReasoningLine(trimmed)) {
        if (!kept.empty() && state == State::content) break;
        state = State::reasoning;
      } else if (trimmed.empty()) {
        if (!kept.empty()) kept.push_back(line);
      } else {
        kept.push_back(line);
        state = State::content;
      }
    }
    while (!kept.empty() && st::trimBlanks(kept.back()).empty()) kept.pop_back();
    if (!kept.empty()) return st::join(kept, "\n");
  }
  return cleaned;
}

bool MLXSummarizer::isReasoningLine(std::string_view line) {
  if (line.empty()) return false;
  if (isNumberedBoldHeading(line)) return true;
  if (line.starts_with("* ") || line.starts_with("- "))
    for (auto word : kBulletReasoningWords)
      if (line.find(word) != std::string_view::npos) return true;
  return startsWithAny(line, kReasoningPrefixes);
}

}  // namespace verbatrix
