#include "CorvaneAudio/ModelManagement/TokenizerVocabulary.hpp"

#include <nlohmann/json.hpp>

#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace corvane {

std::map<int64_t, std::string> tokenizerPieces(const platform::tokenizers::Tokenizer& tokenizer) {
  std::map<int64_t, std::string> pieces;
  for (int id = 0; id < tokenizer.vocabularySize(); ++id)
    if (auto piece = tokenizer.idToToken(id)) pieces.emplace(id, std::move(*piece));
  return pieces;
}

std::string idVocabularyFromTokenizer(const std::vector<std::filesystem::path>& sources) {
  using platform::modelhub::HubErrc;
  using platform::modelhub::HubError;
  if (sources.size() != 1 || sources.front().filename() != "tokenizer.json")
    throw HubError(HubErrc::invalidSource, "\"tokenizer-vocabulary-json\" takes one tokenizer.json");
  std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer;
  try {
    tokenizer = platform::tokenizers::Tokenizer::fromFolder(sources.front().parent_path());
  } catch (const std::exception& e) {
    throw HubError(HubErrc::badFile, "tokenizer.json: " + std::string(e.what()));
  }
  nlohmann::ordered_json vocabulary = nlohmann::ordered_json::object();
  for (const auto& [id, piece] : tokenizerPieces(*tokenizer)) vocabulary[std::to_string(id)] = piece;
  try {
    return vocabulary.dump();
  } catch (const nlohmann::json::type_error&) {
    throw HubError(HubErrc::badFile, "tokenizer.json holds a piece that is not UTF-8");
  }
}

}  // namespace corvane
