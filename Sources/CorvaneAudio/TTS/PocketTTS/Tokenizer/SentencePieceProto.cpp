#include "CorvaneAudio/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include <bit>
#include <cstring>

#include <unicode/utf8.h>

namespace corvane::SentencePieceProto {

namespace {

using Kind = ParseError::Kind;

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::invalidData: return "invalidData";
    case Kind::unexpectedEnd: return "unexpectedEnd";
    case Kind::invalidUtf8: return "invalidUtf8";
    case Kind::pieceTooLong: return "pieceTooLong";
  }
  return "invalidData";
}

constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireLengthDelimited = 2;
constexpr std::uint32_t kWireFixed32 = 5;

// Reads a base-128 varint of at most ten bytes at `offset` (advanced past it), stopping at `end`.
std::uint64_t readVarint(std::string_view bytes, std::size_t end, std::size_t& offset) {
  if (offset >= end) throw ParseError(Kind::unexpectedEnd);
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (offset >= end) throw ParseError(Kind::unexpectedEnd);
    const auto byte = static_cast<std::uint8_t>(bytes[offset++]);
    if (i < 9) {
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) return value;
    } else {
      // The tenth byte holds bit 63 alone; a continuation past it is no varint.
      value |= static_cast<std::uint64_t>(byte & 0x01) << 63;
      if (byte & 0x80) throw ParseError(Kind::invalidData);
    }
  }
  return value;
}

// The end of a length-delimited field whose length varint starts at `offset`; `offset` moves to
// the field's first byte.
std::size_t fieldEnd(std::string_view bytes, std::size_t end, std::size_t& offset) {
  const std::uint64_t length = readVarint(bytes, end, offset);
  if (length > end - offset) throw ParseError(Kind::unexpectedEnd);
  return offset + static_cast<std::size_t>(length);
}

// Skips a field of a wire type other than 2, or fails for the group and unknown wire types.
void skipScalar(std::string_view bytes, std::size_t end, std::size_t& offset, std::uint32_t wireType) {
  switch (wireType) {
    case kWireVarint: readVarint(bytes, end, offset); return;
    case kWireFixed64:
    case kWireFixed32: {
      const std::size_t width = wireType == kWireFixed64 ? 8 : 4;
      if (width > end - offset) throw ParseError(Kind::unexpectedEnd);
      offset += width;
      return;
    }
    default: throw ParseError(Kind::invalidData);
  }
}

bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

Piece parsePiece(std::string_view bytes, std::size_t start, std::size_t end) {
  Piece piece;
  std::size_t offset = start;
  while (offset < end) {
    const std::uint64_t tag = readVarint(bytes, end, offset);
    const auto wireType = static_cast<std::uint32_t>(tag & 7);
    const std::uint64_t field = tag >> 3;
    if (wireType == kWireLengthDelimited) {
      const std::size_t stop = fieldEnd(bytes, end, offset);
      if (field == 1) {
        const std::string_view text = bytes.substr(offset, stop - offset);
        if (!isValidUtf8(text)) throw ParseError(Kind::invalidUtf8);
        piece.piece.assign(text);
      }
      offset = stop;
    } else if (field == 2 && wireType == kWireFixed32) {
      if (4 > end - offset) throw ParseError(Kind::unexpectedEnd);
      std::uint32_t bits = 0;
      for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + i])) << (8 * i);
      piece.score = std::bit_cast<float>(bits);
      offset += 4;
    } else {
      skipScalar(bytes, end, offset, wireType);
    }
  }
  return piece;
}

}  // namespace

ParseError::ParseError(Kind kind) : std::runtime_error(kindName(kind)), kind_(kind) {}

std::vector<Piece> parse(std::string_view data) {
  std::vector<Piece> pieces;
  const std::size_t end = data.size();
  std::size_t offset = 0;
  while (offset < end) {
    const std::uint64_t tag = readVarint(data, end, offset);
    const auto wireType = static_cast<std::uint32_t>(tag & 7);
    if (wireType == kWireLengthDelimited) {
      const std::size_t stop = fieldEnd(data, end, offset);
      if ((tag >> 3) == 1) pieces.push_back(parsePiece(data, offset, stop));
      offset = stop;
    } else {
      skipScalar(data, end, offset, wireType);
    }
  }
  return pieces;
}

}  // namespace corvane::SentencePieceProto
