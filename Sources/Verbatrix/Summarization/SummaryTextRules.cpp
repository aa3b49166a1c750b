// The summarizer's text rules: how a transcript reads to the model, how long transcripts are cut,
// how repeated model output is thinned and where the summary files go.
#include <algorithm>
#include <charconv>

#include "Verbatrix/Summarization/Summarizer.hpp"
#include "Verbatrix/Text/UnicodeText.hpp"
#include "Verbatrix/Transcription/PathUtils.hpp"

namespace verbatrix {

namespace st = text;

namespace {

// An optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  const std::string digits = (negative ? "-" : "") + std::string(text);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool sameLines(const std::vector<std::string_view>& lines, size_t a, size_t b, size_t count) {
  for (size_t k = 0; k < count; ++k)
    if (st::trimBlanks(lines[a + k]) != st::trimBlanks(lines[b + k])) return false;
  return true;
}

// Keeps a piece unless it equals (blank-trimmed) the last piece kept.
std::vector<std::string_view> dropRepeats(const std::vector<std::string_view>& pieces) {
  std::vector<std::string_view> kept;
  for (auto piece : pieces)
    if (kept.empty() || st::trimBlanks(piece) != st::trimBlanks(kept.back())) kept.push_back(piece);
  return kept;
}

}  // namespace

std::string Summarizer::humanReadableLabel(const std::string& speaker) {
  if (speaker == "You") return "Host";
  if (speaker == "Them") return "Speaker 1";
  if (speaker == "Unknown") return "Unknown Speaker";
  if (speaker.size() > 1 && speaker.front() == 'S')
    if (const auto number = parseInteger(std::string_view(speaker).substr(1))) return "Speaker " + std::to_string(*number);
  return speaker;
}

std::string Summarizer::formatSegments(const std::vector<TranscriptSegment>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '\n';
    out += "[" + humanReadableLabel(segments[i].speaker) + "] " + segments[i].text;
  }
  return out;
}

std::string Summarizer::formatTranscript(const TranscriptionResult& result) { return formatSegments(result.segments); }

std::vector<std::vector<TranscriptSegment>> Summarizer::chunkSegments(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::vector<TranscriptSegment>> chunks;
  std::vector<TranscriptSegment> current;
  size_t words = 0;
  for (const auto& segment : segments) {
    const size_t n = st::wordCount(segment.text);
    if (words + n > static_cast<size_t>(maxWordsPerChunk) && !current.empty()) {
      TranscriptSegment carried = current.back();
      chunks.push_back(std::move(current));
      words = st::wordCount(carried.text);
      current = {std::move(carried)};
    }
    current.push_back(segment);
    words += n;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::string Summarizer::deduplicateLines(std::string_view text) {
  const std::string paragraphs = st::join(dropRepeats(st::split(text, "\n\n")), "\n\n");
  std::vector<std::string_view> lines = dropRepeats(st::split(paragraphs, "\n"));
  for (size_t block = 2; block <= 4; ++block) {
    std::vector<std::string_view> out;
    for (size_t p = 0; p < lines.size();) {
      if (p + 2 * block <= lines.size() && sameLines(lines, p, p + block, block)) {
        out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(p),
                   lines.begin() + static_cast<std::ptrdiff_t>(p + block));
        p += 2 * block;
      } else {
        out.push_back(lines[p++]);
      }
    }
    lines = std::move(out);
  }
  return st::join(lines, "\n");
}

bool Summarizer::hasActionItems(std::string_view text) {
  const auto trimmed = st::trimWhitespace(text);
  if (trimmed.empty()) return false;
  for (auto line : st::split(trimmed, "\n")) {
    const auto item = st::trimBlanks(line);
    if (item.starts_with("- ") || item.starts_with("* ")) return true;
  }
  return false;
}

std::string Summarizer::summaryPath(const std::string& recordingPath) { return PathUtils::summaryPath(recordingPath); }

std::string Summarizer::summaryDebugPath(const std::string& recordingPath) {
  return PathUtils::summaryDebugPath(recordingPath);
}

}  // namespace verbatrix
