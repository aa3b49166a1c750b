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
// Pieces longer than maxAcceptedPieceLength are refused at load: the search tries every piece
// length at every position, so one huge piece would make a long text cost its length times the
// piece's.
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
  // In Unicode scalar values. Trained pieces are a few characters long; this leaves room for
  // long symbols added by hand and bounds the search's cost per character of text.
  static constexpr std::int64_t maxAcceptedPieceLength = 512;

  // One id of `tokenize` and the byte offset in the text just past its piece. The piece of the
  // leading "▁" alone ends at 0. Characters no piece covers belong to the next piece's span; after
  // the last piece, to none.
  struct Token {
    std::int64_t id;
    std::size_t end;
    bool operator==(const Token&) const = default;
  };

  // Every piece in file order; a piece's id is its position.
  std::vector<SentencePieceProto::Piece> pieces;
  // Piece text to id; of two pieces with one text, the later id wins.
  std::unordered_map<std::string, std::int64_t> pieceToId;
  // The longest piece, in Unicode scalar values (0 without pieces).
  std::int64_t maxPieceLength = 0;

  // Parses a model file's bytes. Throws SentencePieceProto::ParseError (pieceTooLong for a piece
  // over maxAcceptedPieceLength).
  explicit SentencePieceTokenizer(std::string_view modelData);

  // The ids of `text` in text order; empty text gives none. Ill-formed UTF-8 in `text` counts
  // as U+FFFD. Never fails.
  std::vector<std::int64_t> encode(std::string_view text) const;
  // The same ids with where each piece ends in `text`.
  std::vector<Token> tokenize(std::string_view text) const;

  // The segmentation of a text that grows at its end: after every append it is encode's for the
  // whole text so far, at the cost of the appended part (and the longest piece before it) alone.
  // The best path up to a position depends only on the text before it, so appending never changes
  // what is already there, and rewinding to a mark is cutting it off. Each append is decoded as
  // UTF-8 on its own. Holds a reference to the tokenizer.
  class Segmentation {
   public:
    struct Mark {
      std::size_t scalars = 0;
      std::size_t bytes = 0;
    };
    explicit Segmentation(const SentencePieceTokenizer& tokenizer);
    void append(std::string_view text);
    Mark mark() const { return {best_.size() - 1, bytes_}; }
    // Back to the text as it was at `mark`, taken from this segmentation.
    void rewind(Mark mark);
    void clear() { rewind({}); }
    std::int64_t tokenCount() const;
    std::vector<Token> tokens() const;

   private:
    void consider(std::size_t end, std::int32_t id, std::size_t start, std::uint32_t drops, float total);
    void addScalar(char32_t c, std::size_t inputEnd);

    const SentencePieceTokenizer* tokenizer_;
    std::string normalized_;              // "▁" in front and for every space
    std::vector<std::uint32_t> starts_;   // each scalar's first byte in normalized_
    std::vector<std::size_t> offsets_;    // per scalar boundary, the offset in the appended text
    std::size_t bytes_ = 0;               // bytes appended
    // Per scalar boundary: the best path's score, its count of characters no piece covers, its
    // count of ids, and its last step (id -1: a dropped character).
    struct Back {
      std::int32_t id;
      std::uint32_t start;
    };
    std::vector<float> best_;
    std::vector<std::uint32_t> dropped_;
    std::vector<std::uint32_t> ids_;
    std::vector<Back> back_;
  };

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
};

}  // namespace corvane
