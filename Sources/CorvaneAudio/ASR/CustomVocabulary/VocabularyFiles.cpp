#include "CorvaneAudio/ASR/CustomVocabulary/VocabularyFiles.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace corvane::vocabulary_files {

std::string readWholeFile(const std::filesystem::path& file, std::size_t maxBytes) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) throw std::runtime_error("is a folder, not a file");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::string content;
  char buffer[64 * 1024];
  while (in) {
    in.read(buffer, sizeof buffer);
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() > maxBytes)
      throw std::runtime_error("larger than " + std::to_string(maxBytes / (1024 * 1024)) + " MiB");
  }
  if (in.bad()) throw std::runtime_error("read error");
  return content;
}

}  // namespace corvane::vocabulary_files
