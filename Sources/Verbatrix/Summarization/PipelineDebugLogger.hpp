#pragma once
// Every model call of one summary run, with its prompts, reply and time, written as one Markdown
// file beside the recording when the user asks for it. Used by one run at a time; no locks.

#include <string>
#include <vector>

namespace verbatrix {

class PipelineDebugLogger {
 public:
  // Lines "# Summary Pipeline Debug Log", "Generated: <UTC time>", model, quality, word count.
  void setHeader(const std::string& model, const std::string& quality, int transcriptWords);
  // Appends one section; callers record only calls that succeeded.
  void logPhase(const std::string& name, const std::string& systemPrompt, const std::string& userPrompt,
                const std::string& output, double durationSeconds);
  bool hasContent() const { return !sections_.empty(); }
  // The header, a line break, the sections joined by line breaks; no final line break.
  std::string text() const;
  // Atomic UTF-8 write; throws std::filesystem::filesystem_error.
  void write(const std::string& path) const;

 private:
  std::vector<std::string> sections_;
  std::string header_;
};

}  // namespace verbatrix
