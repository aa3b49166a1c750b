#include "CorvaneAudio/ASR/CustomVocabulary/CtcTokenizer.hpp"

#include "CorvaneAudio/ASR/CustomVocabulary/CtcModels.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace corvane {

namespace fs = std::filesystem;

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
  return {Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const fs::path& folder) {
  return {Kind::missingFile, "Missing required file '" + name + "' in " + folder.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::string& description) {
  return {Kind::initializationFailed, "Failed to initialize HuggingFace tokenizer: " + description};
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
  return {Kind::applicationSupportNotFound, "Application Support directory not found"};
}

CtcTokenizer CtcTokenizer::load(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / "tokenizer.json", ec)) throw Error::tokenizerNotFound(folder);
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
    if (!fs::exists(folder / name, ec)) throw Error::missingFile(name, folder);
  }
  try {
    return CtcTokenizer(platform::tokenizers::Tokenizer::fromFolder(folder));
  } catch (const std::exception& e) {
    throw Error::initializationFailed(e.what());
  }
}

CtcTokenizer CtcTokenizer::load() { return load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)); }

std::vector<int64_t> CtcTokenizer::encode(std::string_view text) const {
  const std::vector<int> ids = tokenizer_->encode(text, false);
  return std::vector<int64_t>(ids.begin(), ids.end());
}

}  // namespace corvane
