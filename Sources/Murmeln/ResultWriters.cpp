#include "Murmeln/ResultWriters.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Murmeln/Core/Logging.hpp"
#include "Platform/Foundation/AtomicFile.hpp"

namespace murmeln {

namespace {

std::filesystem::path target(const std::string& dir, const std::string& file, const char* extension) {
  return std::filesystem::absolute(std::filesystem::path(dir) / (file + extension));
}

std::string fileURL(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
  }
  return out;
}

// Subtitles replace the file atomically (each write through a temporary of its own, removed on a
// failure); the JSON form is written in place.
void writeFile(const std::filesystem::path& path, const std::string& data, bool atomic) {
  if (!std::filesystem::is_directory(path.parent_path()))
    throw std::runtime_error("The folder " + path.parent_path().string() + " does not exist");
  if (atomic) {
    platform::writeFileAtomically(path, data, "Cannot write " + path.string());
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot write " + path.string());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw std::runtime_error("Cannot write " + path.string());
  }
}

template <class Build>
WriteOutcome writeWith(const std::filesystem::path& path, bool atomic, Build build) {
  try {
    writeFile(path, build(), atomic);
    return fileURL(path);
  } catch (...) {
    return std::current_exception();
  }
}

// A cue whose time is NaN, infinite or past the last writable time is left out with a log line
// rather than written as garbage; a negative time is written as 0.
bool writable(float start, float end, const std::string& text) {
  auto fits = [](float t) { return std::isfinite(t) && t <= ResultWriting::kLastWritableTime; };
  if (fits(start) && fits(end)) return true;
  Logging::info("Skipping a subtitle cue without a valid time (start", start, ", end", end, "):", text);
  return false;
}

}  // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours, const std::string& marker) const {
  // Every integer conversion below stays in range: negatives and NaN print as 0, larger times as
  // the last writable one (the writers leave cues with NaN or such times out).
  seconds = std::isnan(seconds) ? 0.0f : std::clamp(seconds, 0.0f, kLastWritableTime);
  const int hours = static_cast<int>(seconds / 3600.0f);
  const int minutes = static_cast<int>(std::fmod(seconds, 3600.0f) / 60.0f);
  const int wholeSeconds = static_cast<int>(std::fmod(seconds, 60.0f));
  const int milliseconds = static_cast<int>((seconds - std::floor(seconds)) * 1000.0f);
  char buffer[64];
  if (alwaysIncludeHours || hours >= 1)
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d%s%03d", hours, minutes, wholeSeconds, marker.c_str(), milliseconds);
  else
    std::snprintf(buffer, sizeof buffer, "%02d:%02d%s%03d", minutes, wholeSeconds, marker.c_str(), milliseconds);
  return buffer;
}

std::string ResultWriting::formatSegment(int64_t index, float start, float end, const std::string& text) const {
  return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " + formatTime(end, true, ",") + "\n" + text + "\n\n";
}

std::string ResultWriting::formatTiming(float start, float end, const std::string& text) const {
  return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + text + "\n\n";
}

WriteOutcome WriteJSON::write(const TranscriptionResult& result, const std::string& file,
                              const std::map<std::string, std::string>&) const {
  return writeWith(target(outputDir_, file, ".json"), false, [&] { return result.toJson().dump(2); });
}

std::string WriteSRT::content(const TranscriptionResult& result) const {
  std::string out;
  int64_t counter = 1;
  for (const auto& s : result.segments()) {
    if (s.words && !s.words->empty()) {
      for (const auto& w : *s.words)
        if (writable(w.start, w.end, w.word)) out += formatSegment(counter++, w.start, w.end, w.word);
    } else if (writable(s.start, s.end, s.text)) {
      out += formatSegment(counter++, s.start, s.end, s.text);
    }
  }
  return out;
}

WriteOutcome WriteSRT::write(const TranscriptionResult& result, const std::string& file,
                             const std::map<std::string, std::string>&) const {
  return writeWith(target(outputDir_, file, ".srt"), true, [&] { return content(result); });
}

std::string WriteVTT::content(const TranscriptionResult& result) const {
  std::string out = "WEBVTT\n\n";
  for (const auto& s : result.segments()) {
    if (s.words && !s.words->empty()) {
      for (const auto& w : *s.words)
        if (writable(w.start, w.end, w.word)) out += formatTiming(w.start, w.end, w.word);
    } else if (writable(s.start, s.end, s.text)) {
      out += formatTiming(s.start, s.end, s.text);
    }
  }
  return out;
}

WriteOutcome WriteVTT::write(const TranscriptionResult& result, const std::string& file,
                             const std::map<std::string, std::string>&) const {
  return writeWith(target(outputDir_, file, ".vtt"), true, [&] { return content(result); });
}

}  // namespace murmeln
