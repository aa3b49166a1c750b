#include "Verbatrix/Summarization/SummaryPipeline.hpp"

#include <array>
#include <set>
#include <utility>

#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Summarization/NativePrompts.hpp"
#include "Verbatrix/Summarization/PipelineDebugLogger.hpp"
#include "Verbatrix/Text/UnicodeText.hpp"

namespace verbatrix {

namespace st = text;

namespace {

constexpr const char* kTag = "Pipeline";
constexpr std::string_view kSeparator = "---PROMPT_SEPARATOR---";

constexpr std::array<std::string_view, 40> kAcceptedCodes = {
    "en", "ru", "de", "fr", "es", "it", "pt", "nl", "pl", "uk", "ja", "ko", "zh", "ar", "hi", "tr", "sv", "da", "no", "fi",
    "cs", "sk", "ro", "hu", "bg", "hr", "sr", "sl", "el", "he", "th", "vi", "id", "ms", "ca", "eu", "gl", "et", "lv", "lt"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kLanguageNames = {{
    {"russian", "ru"},  {"english", "en"},   {"german", "de"},    {"french", "fr"},    {"spanish", "es"},
    {"italian", "it"},  {"portuguese", "pt"}, {"dutch", "nl"},     {"polish", "pl"},    {"ukrainian", "uk"},
    {"japanese", "ja"}, {"korean", "ko"},    {"chinese", "zh"},   {"arabic", "ar"},    {"hindi", "hi"},
    {"turkish", "tr"},  {"swedish", "sv"},   {"danish", "da"},    {"norwegian", "no"}, {"finnish", "fi"},
    {"czech", "cs"},    {"slovak", "sk"},    {"romanian", "ro"},  {"hungarian", "hu"}, {"bulgarian", "bg"},
    {"croatian", "hr"}, {"serbian", "sr"},
}};

constexpr std::array<std::string_view, 17> kLeakOpeners = {
    "Task:",  "Your job is to", "Your task is to",       "You are a",    "You check",   "You write",
    "Output only the", "Write in the same language", "Input:", "Input Format:", "Input Text:", "Content:",
    "Content Requirements:", "Constraints:", "Constraint:", "Goal:", "Format:"};

constexpr std::array<std::string_view, 6> kMetaMarkers = {"task:", "input:", "output:", "constraints:", "format:", "goal:"};

bool isAccepted(std::string_view code) {
  for (auto accepted : kAcceptedCodes)
    if (accepted == code) return true;
  return false;
}

// The run of white space, "*", "•" and "-" that opens a line of bullets.
std::string_view withoutBulletLead(std::string_view text) {
  for (;;) {
    const auto trimmed = st::trimWhitespace(text);
    if (trimmed.size() != text.size()) {
      text = trimmed;
      continue;
    }
    if (text.starts_with("*") || text.starts_with("-")) text.remove_prefix(1);
    else if (text.starts_with("\u2022")) text.remove_prefix(3);
    else return text;
  }
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : st::split(text, "\n"))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string currentError() { return errorDescription(std::current_exception()); }

}  // namespace

SummaryPipeline::SummaryPipeline(std::shared_ptr<SummaryEngine> engine, SummaryQuality quality,
                                 std::optional<std::string> targetLanguage, PipelineDebugLogger* debugLogger,
                                 std::stop_token stop)
    : engine_(std::move(engine)),
      quality_(quality),
      debugLogger_(debugLogger),
      targetLanguage_(std::move(targetLanguage)),
      call_{*engine_, debugLogger, std::move(stop)} {}

std::string SummaryPipeline::summarize(const TranscriptionResult& result, const ProgressCallback& onProgress) {
  const auto report = [&](const PipelineProgress& progress) {
    if (onProgress) onProgress(progress);
  };
  const std::string transcript = Summarizer::formatTranscript(result);
  if (transcript.empty()) throw SummarizerError::emptyTranscript();

  report(PipelineProgress::of(PipelineProgress::Kind::detectingLanguage));
  const std::string language = detectLanguage(transcript, result.language);
  Log::info("Detected language: " + language, kTag);
  const std::string output = targetLanguage_.value_or(language);
  TranslatedPrompts prompts;
  if (st::lowercased(output) == "en") {
    prompts = englishPrompts();
  } else {
    const std::string name = st::englishLanguageName(output);
    Log::info("Translating prompts to " + name, kTag);
    prompts = translatePrompts(name);
  }

  report(PipelineProgress::of(PipelineProgress::Kind::summarizing));
  const size_t words = st::wordCount(transcript);
  const bool chain = words > static_cast<size_t>(maxWordsPerChunk);
  if (chain) Log::info("Long transcript (" + std::to_string(words) + " words), using refine chain", kTag);
  const auto draft = [&] {
    return Summarizer::deduplicateLines(chain ? refineSummarize(result.segments, prompts, onProgress)
                                              : summarizeTranscript(transcript, prompts));
  };
  std::string summary = draft();
  if (const auto reason = validateOutput(summary)) {
    Log::info("Summarize validation failed: " + *reason + ", retrying", kTag);
    summary = draft();
    if (const auto again = validateOutput(summary)) {
      Log::info("Summarize retry also failed: " + *again + ", aborting", kTag);
      throw SummarizerError::pipelineAborted(*again);
    }
  }

  if (quality_ == SummaryQuality::thorough) {
    report(PipelineProgress::refining(1, 1));
    try {
      const std::string refined = Summarizer::deduplicateLines(
          call_("Refine", transcript, prompts.refineSystem, prompts.refineUser + "\n\n" + summary + "\n\n" + transcript));
      if (const auto reason = validateOutput(refined))
        Log::info("Refine validation failed: " + *reason + ", keeping Phase 1 result", kTag);
      else
        summary = refined;
    } catch (...) {
      call_.throwIfCancelled();
      Log::info("Refine phase failed, keeping Phase 1 result: " + currentError(), kTag);
    }
  }

  report(PipelineProgress::of(PipelineProgress::Kind::extractingActionItems));
  try {
    const std::string reply =
        call_("Action Items", summary, prompts.actionItemsSystem, prompts.actionItemsUser + "\n\n" + summary);
    const std::string items(st::trimWhitespace(reply));
    if (Summarizer::hasActionItems(items)) {
      summary += "\n\n---\n\n## Action Items\n\n" + items;
      Log::info("Appended action items section", kTag);
    } else {
      Log::info("No action items found, skipping section", kTag);
    }
  } catch (...) {
    call_.throwIfCancelled();
    Log::info("Action items extraction failed, skipping: " + currentError(), kTag);
  }
  return summary;
}

std::string SummaryPipeline::detectLanguage(const std::string& transcript,
                                            const std::optional<std::string>& transcriptionLanguage) {
  if (transcriptionLanguage && !transcriptionLanguage->empty()) {
    Log::info("Using transcription language: " + *transcriptionLanguage, kTag);
    if (debugLogger_) debugLogger_->logPhase("Language Detection (from STT)", "", "", *transcriptionLanguage, 0.0);
    return *transcriptionLanguage;
  }
  auto sampleWords = st::words(transcript);
  if (sampleWords.size() > 500) sampleWords.resize(500);
  const std::string sample = st::join(sampleWords, " ");
  try {
    const std::string reply = call_("Language Detection", sample, std::string(Prompts::languageDetectionSystem),
                                    std::string(Prompts::languageDetectionUser) + sample, 50);
    return parseLanguageCode(reply);
  } catch (...) {
    call_.throwIfCancelled();
    Log::info("Language detection failed: " + currentError() + ", defaulting to 'en'", kTag);
    return "en";
  }
}

std::string SummaryPipeline::parseLanguageCode(std::string_view reply) {
  const std::string text = st::lowercased(st::trimWhitespace(reply));
  // A bare two-letter reply counts only when it names a language: "ok" or "xx" would have the
  // prompts translated into a language that does not exist.
  if (st::isTwoLetters(text) && (isAccepted(text) || st::isKnownLanguage(text))) return text;
  for (auto piece : st::words(text)) {
    const auto word = st::trimPunctuation(piece);
    if (st::isTwoLetters(word) && isAccepted(word)) return std::string(word);
  }
  for (const auto& [name, code] : kLanguageNames)
    if (text.find(name) != std::string::npos) return std::string(code);
  return "en";
}

SummaryPipeline::TranslatedPrompts SummaryPipeline::englishPrompts() {
  const auto trimmed = [](const std::string& text) { return std::string(st::trimWhitespace(text)); };
  return {std::string(Prompts::summarizeSystem),   trimmed(Prompts::summarizeUser("")),
          std::string(Prompts::refineSystem),      trimmed(Prompts::refineUser("", "")),
          std::string(Prompts::actionItemsSystem), trimmed(Prompts::actionItemsUser("")),
          trimmed(Prompts::refineChainUser("", ""))};
}

SummaryPipeline::TranslatedPrompts SummaryPipeline::englishPromptsWithSuffix(const std::string& languageName) {
  TranslatedPrompts prompts = englishPrompts();
  const std::string suffix = "\nWrite in " + languageName + ".";
  for (std::string* user : {&prompts.summarizeUser, &prompts.refineUser, &prompts.actionItemsUser, &prompts.refineChainUser})
    *user += suffix;
  return prompts;
}

SummaryPipeline::TranslatedPrompts SummaryPipeline::translatePrompts(const std::string& languageName) {
  TranslatedPrompts english = englishPrompts();
  std::array<std::string*, 7> fields = {&english.summarizeSystem,   &english.summarizeUser, &english.refineSystem,
                                        &english.refineUser,        &english.actionItemsSystem,
                                        &english.actionItemsUser,   &english.refineChainUser};
  std::vector<std::string_view> texts;
  for (auto* field : fields) texts.push_back(*field);
  const std::string joined = st::join(texts, "\n" + std::string(kSeparator) + "\n");
  std::string reply;
  try {
    reply = call_("Translate Prompts", joined, std::string(Prompts::translatePromptSystem),
                  Prompts::translatePromptUser(joined, languageName), 1000);
  } catch (...) {
    call_.throwIfCancelled();
    Log::info("Prompt translation failed: " + currentError() + ", falling back to English + suffix", kTag);
    return englishPromptsWithSuffix(languageName);
  }
  const auto parts = st::split(reply, kSeparator);
  if (parts.size() < fields.size()) {
    Log::info("Prompt translation returned " + std::to_string(parts.size()) +
                  " parts (expected 7), falling back to English + suffix",
              kTag);
    return englishPromptsWithSuffix(languageName);
  }
  for (size_t i = 0; i < fields.size(); ++i) *fields[i] = st::trimWhitespace(parts[i]);
  return english;
}

std::string SummaryPipeline::summarizeTranscript(const std::string& transcript, const TranslatedPrompts& prompts) {
  return call_("Summarize", transcript, prompts.summarizeSystem, prompts.summarizeUser + "\n\n" + transcript);
}

std::string SummaryPipeline::refineSummarize(const std::vector<TranscriptSegment>& segments,
                                             const TranslatedPrompts& prompts, const ProgressCallback& onProgress) {
  const auto chunks = Summarizer::chunkSegments(segments);
  const std::string n = std::to_string(chunks.size());
  Log::info("Split into " + n + " chunks for refine chain", kTag);
  std::string running;
  for (size_t index = 0; index < chunks.size(); ++index) {
    const std::string i = std::to_string(index + 1);
    if (onProgress)
      onProgress(PipelineProgress::summarizingChunk(static_cast<int>(index + 1), static_cast<int>(chunks.size())));
    const std::string text = Summarizer::formatSegments(chunks[index]);
    const std::string user = index == 0 ? prompts.summarizeUser + "\n\n" + text
                                        : prompts.refineChainUser + "\n\n" + running + "\n\n---\n\n" + text;
    running = call_("Refine chain (chunk " + i + "/" + n + ")", text, prompts.summarizeSystem, user);
    Log::info("Chunk " + i + "/" + n + " done", kTag);
  }
  return running;
}

std::optional<std::string> SummaryPipeline::validateOutput(std::string_view text) {
  const auto trimmed = st::trimWhitespace(text);
  if (const size_t count = st::characterCount(trimmed); count < 20)
    return "output too short (" + std::to_string(count) + " chars)";

  const std::string opening = st::lowercased(st::trimBlanks(withoutBulletLead(trimmed)));
  for (auto opener : kLeakOpeners)
    if (opening.starts_with(st::lowercased(opener)))
      return "instruction leak detected: starts with '" + std::string(opener) + "'";

  const auto lines = nonEmptyLines(trimmed);
  size_t bullets = 0, meta = 0;
  for (auto line : lines) {
    const auto item = st::trimBlanks(line);
    if (!item.starts_with("* ") && !item.starts_with("- ")) continue;
    ++bullets;
    const std::string lower = st::lowercased(line);
    for (auto marker : kMetaMarkers)
      if (lower.find(marker) != std::string::npos) {
        ++meta;
        break;
      }
  }
  if (bullets >= 2 && meta == bullets) return std::string("all bullets are meta-commentary");

  if (lines.size() >= 5) {
    std::set<std::string_view> distinct;
    for (auto line : lines) distinct.insert(st::trimBlanks(line));
    const double share = 1.0 - static_cast<double>(distinct.size()) / static_cast<double>(lines.size());
    if (share > 0.3)
      return "high repetition (" + std::to_string(static_cast<int>(share * 100)) + "% duplicate lines)";
  }
  return std::nullopt;
}

}  // namespace verbatrix
