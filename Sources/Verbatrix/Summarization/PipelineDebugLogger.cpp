#include "Verbatrix/Summarization/PipelineDebugLogger.hpp"

#include <cstdio>
#include <ctime>

#include "Platform/Foundation/AtomicFile.hpp"
#include "Verbatrix/Text/UnicodeText.hpp"

namespace verbatrix {

void PipelineDebugLogger::setHeader(const std::string& model, const std::string& quality, int transcriptWords) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char generated[32];
  std::strftime(generated, sizeof generated, "%Y-%m-%dT%H:%M:%SZ", &utc);
  header_ = "# Summary Pipeline Debug Log\nGenerated: " + std::string(generated) + "\nModel: " + model +
            "\nQuality: " + quality + "\nTranscript words: " + std::to_string(transcriptWords);
}

void PipelineDebugLogger::logPhase(const std::string& name, const std::string& systemPrompt,
                                   const std::string& userPrompt, const std::string& output, double durationSeconds) {
  char duration[48];
  std::snprintf(duration, sizeof duration, "%.1f", durationSeconds);
  sections_.push_back("\n---\n\n## Phase: " + name + "\n\n### System Prompt\n" + systemPrompt +
                      "\n\n### User Prompt\n" + userPrompt + "\n\n### Model Output\n" + output +
                      "\n\n### Stats\n- Output length: " + std::to_string(text::characterCount(output)) +
                      " chars, " + std::to_string(text::wordCount(output)) + " words\n- Duration: " +
                      duration + "s");
}

std::string PipelineDebugLogger::text() const {
  std::string out = header_ + "\n";
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (i) out += "\n";
    out += sections_[i];
  }
  return out;
}

void PipelineDebugLogger::write(const std::string& path) const {
  platform::writeFileAtomically(path, text(), "Cannot write summary debug log");
}

}  // namespace verbatrix
