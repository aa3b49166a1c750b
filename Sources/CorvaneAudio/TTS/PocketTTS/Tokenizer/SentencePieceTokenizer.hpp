#pragma once
// Text to token ids with a unigram SentencePiece vocabulary: the text is normalised (every space
// becomes "▁" U+2581, and one "▁" goes in front; nothing else changes) and segmented into pieces
// by a Viterbi search over the piece scores. Ties keep the candidate met first: for one end
// position, starts are met in increasing order, so the longest piece wins a tie.
//
// A character that no piece covers is dropped on its own: the search minimises the number of
// dropped characters first and maximises the score second, so a text the vocabulary covers
// segments exactly as a plain Viterbi search would, and one uncovered character never changes
// the segmentation of the rest. No id for unknown text is produced, and no start or end ids.
//
// A value type; `encode` is const and may run on several threads at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorvaneAudio/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

namespace corvane {

class SentencePieceTokenizer {
 public:
  // Every piece in file order; a piece's id is its position.
  std::vector<SentencePieceProto::Piece> pieces;
  // Piece text to id; of two pieces with one text, the later id wins.
  std::unordered_map<std::string, std::int64_t> pieceToId;
  // The longest piece, in Unicode scalar values (0 without pieces).
  std::int64_t maxPieceLength = 0;

  // Parses a model file's bytes. Throws SentencePieceProto::ParseError.
  explicit SentencePieceTokenizer(std::string_view modelData);

  // The ids of `text` in text order; empty text gives none. Ill-formed UTF-8 in `text` counts
  // as U+FFFD. Never fails.
  std::vector<std::int64_t> encode(std::string_view text) const;

 private:
  // A byte trie over the distinct piece texts, so that the search walks each start position
  // once instead of hashing every substring.
  struct Node {
    std::uint32_t firstEdge = 0;
    std::uint16_t edgeCount = 0;
    std::int64_t id = -1;  // the piece ending here, or -1
  };
  struct Edge {
    std::uint8_t byte;
    std::uint32_t child;
  };
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<std::int32_t> rootChildren_;  // by first byte, -1 for none: every search step starts there

  void buildTrie();
  std::int64_t child(std::uint32_t node, std::uint8_t byte) const;
  std::vector<std::int64_t> viterbiDecode(const std::string& normalized, const std::vector<std::uint32_t>& starts) const;
};

}  // namespace corvane
