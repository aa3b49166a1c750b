#pragma once
// Text from outside (a hub's file names, a server's headers) made fit for one line of a message or
// of the log: control characters, line and paragraph separators, direction overrides and bytes
// that are not UTF-8 are written as escapes, so a name can neither start a new log line, nor hide
// a NUL, nor turn the rest of the line around; and a long text is cut, so a name cannot fill the log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

namespace logtext_detail {

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point; 0 when
// the first byte does not start one.
inline std::size_t utf8Sequence(std::string_view text, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) length = 2, cp = lead & 0x1F, min = 0x80;
  else if ((lead & 0xF0) == 0xE0) length = 3, cp = lead & 0x0F, min = 0x800;
  else if ((lead & 0xF8) == 0xF0) length = 4, cp = lead & 0x07, min = 0x10000;
  else return 0;
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

inline bool mustEscape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace logtext_detail

// `text` with "\" as "\\", "\n", "\r" and "\t" as such, other control characters and the
// separators and direction marks above as "\u{XXXX}", and bytes outside UTF-8 as "\xNN". A result
// that would pass `maxBytes` stops before it with "…" and the original's length in bytes.
inline std::string shownText(std::string_view text, std::size_t maxBytes = 200) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp = 0;
    const std::size_t length = logtext_detail::utf8Sequence(text.substr(at), cp);
    std::string piece;
    if (length == 0) {
      const auto b = static_cast<unsigned char>(text[at]);
      piece = std::string("\\x") + kHex[b >> 4] + kHex[b & 0xF];
    } else if (cp == '\\') {
      piece = "\\\\";
    } else if (cp == '\n') {
      piece = "\\n";
    } else if (cp == '\r') {
      piece = "\\r";
    } else if (cp == '\t') {
      piece = "\\t";
    } else if (logtext_detail::mustEscape(cp)) {
      piece = "\\u{";
      for (int shift = 12; shift >= 0; shift -= 4) piece += kHex[(cp >> shift) & 0xF];
      piece += "}";
    } else {
      piece.assign(text.substr(at, length));
    }
    if (out.size() + piece.size() > maxBytes) {
      out += "\u2026 (" + std::to_string(text.size()) + " bytes)";
      return out;
    }
    out += piece;
    at += length == 0 ? 1 : length;
  }
  return out;
}

}  // namespace platform
