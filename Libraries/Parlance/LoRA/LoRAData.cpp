#include "Parlance/LoRA/LoRAData.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Http/Url.hpp"

namespace parlance {

namespace fs = std::filesystem;

LoRADataError LoRADataError::fileNotFound(const fs::path& folder, const std::string& name) {
  return {Kind::fileNotFound, folder, name,
          "Could not find data file '" + name + "' in directory '" + platform::http::percentEncodePath(folder.string()) + "'."};
}

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read the data file '" + file.string() + "'.");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Could not read the data file '" + file.string() + "'.");
  return text.str();
}

// Length in bytes of the line break starting at text[i], or 0: U+000A to U+000D, and in UTF-8
// U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8/A9).
size_t breakAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(text[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = breakAt(text, i)) {
      if (i > start) lines.emplace_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> parseJSONL(std::string_view text) {
  std::vector<std::string> texts;
  for (const std::string& line : splitLines(text)) {
    if (line.front() != '{') continue;
    const nlohmann::json object = nlohmann::json::parse(line);  // throws on malformed JSON
    if (!object.is_object()) throw std::runtime_error("A data line is not a JSON object: " + line.substr(0, 80));
    auto it = object.find("text");
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) throw std::runtime_error("The \"text\" of a data line is not a string.");
    texts.push_back(it->get<std::string>());
  }
  return texts;
}

std::vector<std::string> loadJSONL(const fs::path& file) { return parseJSONL(readText(file)); }

std::vector<std::string> loadLines(const fs::path& file) { return splitLines(readText(file)); }

std::vector<std::string> loadLoRAData(const fs::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".jsonl") return loadJSONL(file);
  if (extension == ".txt") return loadLines(file);
  throw std::runtime_error("Unable to load data file, unknown type: file://" + platform::http::percentEncodePath(fs::absolute(file).string()));
}

std::vector<std::string> loadLoRAData(const fs::path& folder, const std::string& name) {
  for (const char* extension : {"jsonl", "txt"}) {
    const fs::path candidate = folder / (name + "." + extension);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return loadLoRAData(candidate);
  }
  throw LoRADataError::fileNotFound(folder, name);
}

}  // namespace parlance
