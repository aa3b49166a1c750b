#pragma once
// Reads the vocabulary of a SentencePiece model file ("tokenizer.model", a protobuf `ModelProto`)
// with a minimal protobuf reader of its own. Only the piece texts and scores are kept: top-level
// field 1 (a piece message) with its field 1 (text, length-delimited UTF-8) and field 2 (score,
// 32-bit little-endian float). Every other field is skipped by its wire type (0 varint, 1 eight
// bytes, 2 its length, 5 four bytes), also a known field sent with another wire type; wire types
// 3, 4, 6 and 7 are refused. Within a piece, the last occurrence of a field wins; a missing text
// is "" and a missing score 0.
//
// The bytes are untrusted: every length is checked against the enclosing bytes before use, so
// a malformed file fails with a ParseError and never reads past its end.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::SentencePieceProto {

struct Piece {
  std::string piece;
  float score = 0.0f;
  bool operator==(const Piece&) const = default;
};

// Compared by case; what() is the case's name.
class ParseError : public std::runtime_error {
 public:
  enum class Kind {
    invalidData,    // a malformed varint, or a field of an unsupported wire type
    unexpectedEnd,  // a value or field runs past the end of its enclosing bytes
    invalidUtf8,    // a piece text is not valid UTF-8
    pieceTooLong,   // a piece is longer than the tokenizer accepts
  };
  explicit ParseError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  bool operator==(const ParseError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// The pieces in file order. Empty input gives no pieces and no error. Throws ParseError.
std::vector<Piece> parse(std::string_view data);

}  // namespace corvane::SentencePieceProto
