#pragma once
// The text files of the CTC model pair made from what the CTC exports publish (the converters of
// their rows, Platform/ModelHub/PublishedFetch.hpp):
//
// - "vocab.json" ({"<id>": "<piece>"} for every class but the blank, which is the last class):
//   from a transformers export's "tokenizer.json" and "config.json" ("vocab_size" classes, the
//   blank "pad_token_id"), or from a sherpa export's "tokens.txt" ("<piece> <id>" lines, the blank
//   "<blk>").
// - "tokenizer.json" for an export that ships "tokens.txt" alone: its pieces as a SentencePiece
//   (Unigram) vocabulary without the blank, every piece scored alike, so that a text becomes the
//   fewest pieces that spell it, each word with its "▁". Without an upper-case letter among the
//   pieces the text is lower-cased first.
// - "tokenizer_config.json", which the CTC tokenizer requires beside "tokenizer.json": a fast
//   tokenizer's with no further settings.
//
// The text functions are the converters' parsers, exposed for their fuzz target. All throw
// platform::modelhub::HubError(badFile) for input they cannot use.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string ctcVocabularyFromTokenizerText(std::string_view tokenizerJson, std::string_view configJson);
std::string ctcVocabularyFromTokensText(std::string_view tokensText);
std::string sentencePieceTokenizerFromTokensText(std::string_view tokensText);

// The converters: "ctc-vocabulary-from-tokenizer" (tokenizer.json, config.json),
// "ctc-vocabulary-from-tokens" (tokens.txt), "sentencepiece-tokenizer-from-tokens" (tokens.txt)
// and "ctc-tokenizer-config" (the tokenizer file it goes with).
std::string ctcVocabularyFromTokenizer(const std::vector<std::filesystem::path>& sources);
std::string ctcVocabularyFromTokens(const std::vector<std::filesystem::path>& sources);
std::string sentencePieceTokenizerFromTokens(const std::vector<std::filesystem::path>& sources);
std::string ctcTokenizerConfig(const std::vector<std::filesystem::path>& sources);

}  // namespace corvane
