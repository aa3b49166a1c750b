#pragma once
// "tokenizer-vocabulary-json": the vocabulary file of the recognizers that read {"<id>": "<piece>"}
// made from a published tokenizer.json (any model kind the tokenizer engine reads, with its added
// tokens): every id the tokenizer knows, in id order, its piece as the tokenizer holds it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace platform::tokenizers {
class Tokenizer;
}

namespace corvane {

// Every id the tokenizer knows (its model's vocabulary and its added tokens) with its piece.
std::map<int64_t, std::string> tokenizerPieces(const platform::tokenizers::Tokenizer& tokenizer);

// `sources` is one file named tokenizer.json. Throws platform::modelhub::HubError: invalidSource
// for other sources, badFile for a tokenizer that does not load.
std::string idVocabularyFromTokenizer(const std::vector<std::filesystem::path>& sources);

}  // namespace corvane
