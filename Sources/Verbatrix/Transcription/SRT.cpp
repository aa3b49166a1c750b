#include "Verbatrix/Transcription/SRT.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include <unicode/utf8.h>
#include <unicode/uchar.h>

#include "Verbatrix/Log.hpp"

namespace verbatrix {

namespace fs = std::filesystem;

namespace {

bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::vector<std::string_view> splitOn(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// An optional sign, then digits, nothing else.
std::optional<int64_t> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const size_t digitsFrom = text.front() == '-' ? 1 : 0;
  if (digitsFrom == text.size()) return std::nullopt;
  if (!std::all_of(text.begin() + digitsFrom, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseStamp(std::string_view text) {
  const auto comma = splitOn(text, ",");
  if (comma.size() != 2) return std::nullopt;
  const auto millis = parseInteger(comma[1]);
  const auto fields = splitOn(comma[0], ":");
  if (!millis || fields.size() != 3) return std::nullopt;
  const auto h = parseInteger(fields[0]), m = parseInteger(fields[1]), s = parseInteger(fields[2]);
  if (!h || !m || !s) return std::nullopt;
  int64_t total = 0;
  if (__builtin_mul_overflow(*h, int64_t{3600}, &total)) return std::nullopt;
  int64_t minutes = 0;
  if (__builtin_mul_overflow(*m, int64_t{60}, &minutes)) return std::nullopt;
  if (__builtin_add_overflow(total, minutes, &total) || __builtin_add_overflow(total, *s, &total)) return std::nullopt;
  return static_cast<double>(total) + static_cast<double>(*millis) / 1000.0;
}

}  // namespace

std::string trimBlanks(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !isBlank(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !isBlank(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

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
  const std::string text = format(result);
  const fs::path target(path);
  std::random_device rd;
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000) +
                                                ".part");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw fs::filesystem_error("Cannot write transcript", temp, std::error_code(errno, std::generic_category()));
  size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  std::error_code ec;
  if (!error) {
    fs::rename(temp, target, ec);
    if (!ec) return;
  } else {
    ec = std::error_code(error, std::generic_category());
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
  throw fs::filesystem_error("Cannot write transcript", target, ec);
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
  for (const auto block : splitOn(text, "\n\n")) {
    std::vector<std::string> lines;
    for (const auto line : splitOn(block, "\n")) {
      auto trimmed = trimBlanks(line);
      if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
    if (lines.size() < 3) continue;
    const auto times = splitOn(lines[1], " --> ");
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
