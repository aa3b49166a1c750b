#pragma once
// Training texts for LoRA fine-tuning: one file per split in a data folder, "<name>.jsonl" (one
// JSON object per line, its "text" read) or "<name>.txt" (one text per line).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlance {

class LoRADataError : public std::runtime_error {
 public:
  enum class Kind { fileNotFound };
  static LoRADataError fileNotFound(const std::filesystem::path& folder, const std::string& name);
  Kind kind;
  std::filesystem::path folder;
  std::string name;

 private:
  LoRADataError(Kind kind, std::filesystem::path folder, std::string name, const std::string& message)
      : std::runtime_error(message), kind(kind), folder(std::move(folder)), name(std::move(name)) {}
};

// "<name>.jsonl" in the folder when it exists, else "<name>.txt"; fileNotFound when neither does.
std::vector<std::string> loadLoRAData(const std::filesystem::path& folder, const std::string& name);
// By the file's extension: "jsonl" or "txt"; any other is refused without reading.
std::vector<std::string> loadLoRAData(const std::filesystem::path& file);
// Lines that start with "{" are decoded as JSON objects and give their "text" (lines without one
// are skipped); other lines are skipped. A malformed kept line, or a "text" that is not a string,
// fails the whole load.
std::vector<std::string> loadJSONL(const std::filesystem::path& file);
// The non-empty lines, untrimmed.
std::vector<std::string> loadLines(const std::filesystem::path& file);

// The parsing behind the two readers, over text in memory (also what the fuzz target drives).
std::vector<std::string> parseJSONL(std::string_view text);
std::vector<std::string> splitLines(std::string_view text);

}  // namespace parlance
