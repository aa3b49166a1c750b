#include "Murmeln/ResultWriters.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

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

void writeFile(const std::filesystem::path& path, const std::string& data, bool atomic) {
  if (!std::filesystem::is_directory(path.parent_path()))
    throw std::runtime_error("The folder " + path.parent_path().string() + " does not exist");
  std::filesystem::path temp = path;
  if (atomic) temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write " + temp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      throw std::runtime_error("Cannot write " + temp.string());
    }
  }
  if (atomic) std::filesystem::rename(temp, path);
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

}  // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours, const std::string& marker) const {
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
      for (const auto& w : *s.words) out += formatSegment(counter++, w.start, w.end, w.word);
    } else {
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
      for (const auto& w : *s.words) out += formatTiming(w.start, w.end, w.word);
    } else {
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
