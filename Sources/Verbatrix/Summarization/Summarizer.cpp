#include "Verbatrix/Summarization/Summarizer.hpp"

#include <thread>

#include "Platform/Foundation/AtomicFile.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Summarization/EngineCall.hpp"
#include "Verbatrix/Summarization/PipelineDebugLogger.hpp"
#include "Verbatrix/Summarization/SummaryPipeline.hpp"
#include "Verbatrix/Text/UnicodeText.hpp"

namespace verbatrix {

namespace st = text;

namespace {

constexpr const char* kTag = "Summarizer";

constexpr std::string_view kCustomSystemPrompt =
    "You are a helpful assistant. Write in the same language as the transcript.";
constexpr std::string_view kNotesSoFar =
    "Here are the notes so far:\n{current_summary}\n\nAdd information from this next section. Keep everything from "
    "the existing notes. Add any new topics or decisions. Do not repeat anything.\n\nNext section:\n---\n"
    "{chunk_transcript}\n---";
constexpr std::string_view kActionItemsSystem =
    "Extract action items, decisions, and agreements from the meeting notes. Write a concise bullet list. Each item: "
    "what was decided or needs to be done, and who is responsible (if mentioned). Only include items explicitly "
    "stated. Never invent tasks. Write in the same language as the input.";
constexpr std::string_view kActionItemsUser =
    "List all action items, decisions, and agreements from these notes. Be brief and specific. One bullet per "
    "item.\n\nNotes:\n---\n";

std::string currentError() { return errorDescription(std::current_exception()); }

}  // namespace

SummarizerError SummarizerError::engineUnavailable(const std::string& detail) {
  return {Kind::engineUnavailable, "Summary engine unavailable: " + detail};
}
SummarizerError SummarizerError::pipelineAborted(const std::string& reason) {
  return {Kind::pipelineAborted, "Summarization pipeline aborted: " + reason};
}
SummarizerError SummarizerError::emptyTranscript() {
  return {Kind::emptyTranscript, "Transcript is empty, nothing to summarize"};
}
SummarizerError SummarizerError::emptySummary() {
  return {Kind::emptySummary, "The language model returned an empty summary"};
}
SummarizerError SummarizerError::cancelled() { return {Kind::cancelled, "Summarization was cancelled"}; }

struct Summarizer::Run {
  EngineCall call;
};

Summarizer::Summarizer(std::shared_ptr<SummaryEngine> engine, SummaryPrompt promptTemplate,
                       std::optional<std::string> customPrompt, std::optional<std::string> summaryLanguage,
                       SummaryQuality summaryQuality, std::string summaryModel, bool saveSummaryDebug)
    : engine_(std::move(engine)),
      settings_{promptTemplate,  std::move(customPrompt), std::move(summaryLanguage),
                summaryQuality, std::move(summaryModel), saveSummaryDebug} {}

template <class T>
T Summarizer::read(T Settings::*field) const {
  std::lock_guard lock(promptLock_);
  return settings_.*field;
}

void Summarizer::setPromptTemplate(SummaryPrompt prompt) {
  std::lock_guard lock(promptLock_);
  settings_.promptTemplate = prompt;
}
void Summarizer::setCustomPrompt(std::optional<std::string> prompt) {
  std::lock_guard lock(promptLock_);
  settings_.customPrompt = std::move(prompt);
}
void Summarizer::setSummaryLanguage(std::optional<std::string> language) {
  std::lock_guard lock(promptLock_);
  settings_.summaryLanguage = std::move(language);
}
void Summarizer::setSummaryQuality(SummaryQuality quality) {
  std::lock_guard lock(promptLock_);
  settings_.summaryQuality = quality;
}
void Summarizer::setSummaryModel(std::string modelID) {
  std::lock_guard lock(promptLock_);
  settings_.summaryModel = std::move(modelID);
}
void Summarizer::setSaveSummaryDebug(bool enabled) {
  std::lock_guard lock(promptLock_);
  settings_.saveSummaryDebug = enabled;
}
Summarizer::Settings Summarizer::settings() const {
  std::lock_guard lock(promptLock_);
  return settings_;
}

void Summarizer::setOnSummaryComplete(CompletionCallback callback) {
  std::lock_guard lock(callbackLock_);
  onSummaryComplete_ = std::move(callback);
}
void Summarizer::setOnProgress(ProgressCallback callback) {
  std::lock_guard lock(callbackLock_);
  onProgress_ = std::move(callback);
}

void Summarizer::report(const PipelineProgress& progress) {
  std::lock_guard lock(callbackLock_);
  if (onProgress_) onProgress_(progress);
}

void Summarizer::summarizeAsync(TranscriptionResult result, std::string path) {
  inflightGroup_->enter();
  auto task = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(inflightTaskLock_);
    inflightTask_ = task;  // an earlier request keeps running, out of cancel()'s reach
  }
  std::thread([weak = weak_from_this(), group = inflightGroup_, task, result = std::move(result),
               path = std::move(path)] {
    if (auto self = weak.lock()) {
      std::optional<std::string> summary;
      std::exception_ptr error;
      try {
        summary = self->summarize(result, path, task->get_token());
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(self->callbackLock_);
      if (!task->stop_requested()) {
        if (error) Log::info("Summarization failed for " + path + ": " + errorDescription(error), kTag);
        if (self->onSummaryComplete_) self->onSummaryComplete_(path, error ? std::nullopt : summary, error);
      }
    }
    group->leave();
  }).detach();
}

void Summarizer::cancel() {
  std::shared_ptr<std::stop_source> task;
  {
    std::lock_guard lock(inflightTaskLock_);
    task = std::move(inflightTask_);
  }
  if (task) task->request_stop();
  {
    std::lock_guard lock(callbackLock_);
    onSummaryComplete_ = nullptr;
    onProgress_ = nullptr;
  }
  Log::info("Cancelled in-flight summarization", kTag);
}

bool Summarizer::waitForCompletion(std::chrono::duration<double> timeout) {
  return inflightGroup_->wait(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

std::string Summarizer::summarize(const TranscriptionResult& result, const std::string& path, std::stop_token stop) {
  const std::string transcript = formatTranscript(result);
  if (transcript.empty()) throw SummarizerError::emptyTranscript();
  Log::info("Starting summarization: " + path, kTag);
  PipelineDebugLogger debugLogger;
  const size_t words = st::wordCount(transcript);
  debugLogger.setHeader(read(&Settings::summaryModel), std::string(rawValue(read(&Settings::summaryQuality))),
                        static_cast<int>(words));
  const SummaryQuality quality = read(&Settings::summaryQuality);
  const SummaryPrompt promptTemplate = read(&Settings::promptTemplate);
  Run run{EngineCall{*engine_, &debugLogger, stop}};

  std::string summary;
  if (promptTemplate == SummaryPrompt::meetingSummary) {
    Log::info("Using summary pipeline (quality: " + std::string(rawValue(quality)) + ")", kTag);
    SummaryPipeline pipeline(engine_, quality, read(&Settings::summaryLanguage), &debugLogger, stop);
    summary = pipeline.summarize(result, [this](const PipelineProgress& p) { report(p); });
  } else {
    const auto prompts = buildPrompts(transcript);
    if (words <= static_cast<size_t>(maxWordsPerChunk)) {
      report(PipelineProgress::of(PipelineProgress::Kind::summarizing));
      summary = run.call("Single-pass", transcript, prompts.system, prompts.user);
    } else {
      Log::info("Long transcript (" + std::to_string(words) + " words), using refine chain", kTag);
      summary = refineSummarize(run, result, prompts.system);
    }
    // An empty reply is a failed summary, not one to write and never redo.
    if (st::isAllWhitespace(summary)) throw SummarizerError::emptySummary();
    summary = deduplicateLines(summary);
    if (promptTemplate != SummaryPrompt::actionItems && promptTemplate != SummaryPrompt::detailedNotes)
      summary = extractActionItems(run, std::move(summary));
    summary = translate(run, std::move(summary));
  }
  run.call.throwIfCancelled();

  if (read(&Settings::saveSummaryDebug) && debugLogger.hasContent()) {
    const std::string debugPath = summaryDebugPath(path);
    try {
      debugLogger.write(debugPath);
      Log::info("Wrote debug log: " + debugPath, kTag);
    } catch (...) {
      Log::info("Failed to write debug log: " + currentError(), kTag);
    }
  }
  const std::string out = summaryPath(path);
  platform::writeFileAtomically(out, summary, "Cannot write summary");
  Log::info("Wrote summary: " + out, kTag);
  return summary;
}

Summarizer::Prompts Summarizer::buildPrompts(const std::string& transcript) const {
  SummaryPrompt promptTemplate;
  std::optional<std::string> customPrompt;
  {
    std::lock_guard lock(promptLock_);
    promptTemplate = settings_.promptTemplate;
    customPrompt = settings_.customPrompt;
  }
  Prompts prompts;
  std::string userTemplate;
  if (promptTemplate == SummaryPrompt::custom) {
    prompts.system = kCustomSystemPrompt;
    userTemplate = customPrompt.value_or("{transcript}");
  } else {
    prompts.system = systemPrompt(promptTemplate);
    userTemplate = userPromptTemplate(promptTemplate);
  }
  // The engine reads the prompts alone: a custom prompt without the placeholder still needs the
  // transcript behind it.
  if (userTemplate.find("{transcript}") != std::string::npos) prompts.user = st::replaceAll(userTemplate, "{transcript}", transcript);
  else if (st::isAllWhitespace(userTemplate)) prompts.user = transcript;
  else prompts.user = userTemplate + "\n\n" + transcript;
  return prompts;
}

std::string Summarizer::refineSummarize(Run& run, const TranscriptionResult& result, const std::string& systemPrompt) {
  const auto chunks = chunkSegments(result.segments);
  const std::string n = std::to_string(chunks.size());
  Log::info("Split into " + n + " chunks for refine chain", kTag);
  std::string current;
  for (size_t index = 0; index < chunks.size(); ++index) {
    const std::string i = std::to_string(index + 1);
    report(PipelineProgress::summarizingChunk(static_cast<int>(index + 1), static_cast<int>(chunks.size())));
    const std::string text = formatSegments(chunks[index]);
    const std::string user =
        index == 0 ? buildPrompts(text).user
                   : st::replaceAll(st::replaceAll(kNotesSoFar, "{current_summary}", current), "{chunk_transcript}", text);
    current = run.call("Refine chain (chunk " + i + "/" + n + ")", text, systemPrompt, user);
    Log::info("Chunk " + i + "/" + n + " refined", kTag);
  }
  return current;
}

std::string Summarizer::extractActionItems(Run& run, std::string summary) {
  report(PipelineProgress::of(PipelineProgress::Kind::extractingActionItems));
  Log::info("Extracting action items from summary", kTag);
  std::string reply;
  try {
    reply = run.call("Action Items", summary, std::string(kActionItemsSystem),
                     std::string(kActionItemsUser) + summary + "\n---");
  } catch (...) {
    run.call.throwIfCancelled();
    Log::info("Action items extraction failed, skipping: " + currentError(), kTag);
    return summary;
  }
  const std::string items(st::trimWhitespace(reply));
  if (hasActionItems(items)) {
    summary += "\n\n---\n\n## Action Items\n\n" + items;
    Log::info("Appended action items section", kTag);
  } else {
    Log::info("No action items found, skipping section", kTag);
  }
  return summary;
}

std::string Summarizer::translate(Run& run, std::string summary) {
  const auto language = read(&Settings::summaryLanguage);
  if (!language || st::lowercased(*language) == "en") return summary;
  const std::string name = st::englishLanguageName(*language);
  Log::info("Translating summary to " + name, kTag);
  const std::string system = "You are a translator. Translate the text accurately to " + name + ". " +
                             "Preserve all markdown formatting, structure, and line breaks. " +
                             "Output only the translation.";
  try {
    std::string reply = run.call("Translate", summary, system, summary);
    // An empty translation would replace the summary with nothing.
    if (!st::isAllWhitespace(reply)) return reply;
    Log::info("Translation failed, keeping original summary: the model returned an empty translation", kTag);
  } catch (...) {
    run.call.throwIfCancelled();
    Log::info("Translation failed, keeping original summary: " + currentError(), kTag);
  }
  return summary;
}

}  // namespace verbatrix
