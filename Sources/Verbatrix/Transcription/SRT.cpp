#include "Verbatrix/Transcription/SRT.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <unicode/utf8.h>

#include "Platform/Foundation/AtomicFile.hpp"
#include "Verbatrix/Text/UnicodeText.hpp"

#include "Verbatrix/Log.hpp"

namespace verbatrix {

namespace fs = std::filesystem;

namespace {

std::optional<double> parseStamp(std::string_view text) {
  const auto comma = text::split(text, ",");
  if (comma.size() != 2) return std::nullopt;
  const auto millis = text::signedInteger(comma[1]);
  const auto fields = text::split(comma[0], ":");
  if (!millis || fields.size() != 3) return std::nullopt;
  const auto h = text::signedInteger(fields[0]), m = text::signedInteger(fields[1]), s = text::signedInteger(fields[2]);
  if (!h || !m || !s) return std::nullopt;
  int64_t total = 0;
  if (__builtin_mul_overflow(*h, int64_t{3600}, &total)) return std::nullopt;
  int64_t minutes = 0;
  if (__builtin_mul_overflow(*m, int64_t{60}, &minutes)) return std::nullopt;
  if (__builtin_add_overflow(total, minutes, &total) || __builtin_add_overflow(total, *s, &total)) return std::nullopt;
  return static_cast<double>(total) + static_cast<double>(*millis) / 1000.0;
}

}  // namespace

std::string trimBlanks(std::string_view text) { return std::string(text::trimBlanks(text)); }

std::optional<std::string> SRTWriter::timestamp(double seconds) {
  // 2^63: the first time whose whole seconds do not fit the stamp's arithmetic.
  if (!std::isfinite(seconds) || seconds >= 9223372036854775808.0) return std::nullopt;
  seconds = std::max(seconds, 0.0);
  const auto whole = static_cast<int64_t>(seconds);
  const auto millis = static_cast<int64_t>((seconds - static_cast<double>(whole)) * 1000.0);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ",%03" PRId64, whole / 3600,
                (whole % 3600) / 60, whole % 60, millis);
  return std::string(buffer);
}

std::string SRTWriter::format(const TranscriptionResult& result) {
  const bool labelled = result.speakers.size() >= 2;
  std::string out;
  int number = 0;
  for (const auto& segment : result.segments) {
    const auto start = timestamp(segment.startTime), end = timestamp(segment.endTime);
    if (!start || !end) {
      Log::info("Skipping a transcript segment without a valid time (start " + std::to_string(segment.startTime) +
                    ", end " + std::to_string(segment.endTime) + ")",
                "SRTWriter");
      continue;
    }
    out += std::to_string(++number) + "\n";
    out += *start + " --> " + *end + "\n";
    out += labelled ? "[" + segment.speaker + "] " + segment.text : segment.text;
    out += "\n\n";
  }
  return out;
}

void SRTWriter::write(const TranscriptionResult& result, const std::string& path) {
  platform::writeFileAtomically(path, format(result), "Cannot write transcript");
}

TranscriptionResult SRTParser::parseFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw ParseError::fileNotFound(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("Cannot read transcript", path, std::error_code(errno, std::generic_category()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("Cannot read transcript", path, std::make_error_code(std::errc::io_error));
  const std::string text = buffer.str();
  // Only UTF-8 text is a transcript.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0)
      throw fs::filesystem_error("The transcript is not UTF-8 text", path,
                                 std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return parseString(text);
}

TranscriptionResult SRTParser::parseString(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  TranscriptionResult result;
  for (const auto block : text::split(text, "\n\n")) {
    std::vector<std::string> lines;
    for (const auto line : text::split(block, "\n")) {
      auto trimmed = trimBlanks(line);
      if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
    if (lines.size() < 3) continue;
    const auto times = text::split(lines[1], " --> ");
    if (times.size() != 2) continue;
    const auto start = parseStamp(trimBlanks(times[0])), end = parseStamp(trimBlanks(times[1]));
    if (!start || !end) continue;
    std::string body = lines[2];
    for (size_t i = 3; i < lines.size(); ++i) body += " " + lines[i];
    body = trimBlanks(body);
    std::string speaker = "Unknown";
    if (body.starts_with('[')) {
      if (const auto close = body.find(']'); close != std::string::npos) {
        speaker = body.substr(1, close - 1);
        body = trimBlanks(std::string_view(body).substr(close + 1));
      }
    }
    if (body.empty()) continue;
    if (std::find(result.speakers.begin(), result.speakers.end(), speaker) == result.speakers.end())
      result.speakers.push_back(speaker);
    result.segments.push_back({speaker, *start, *end, std::move(body), {}});
  }
  result.duration = result.segments.empty() ? 0.0 : result.segments.back().endTime;
  return result;
}

}  // namespace verbatrix
