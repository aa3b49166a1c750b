#include "Murmeln/Core/PlatformHelpers.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "Platform/Foundation/Paths.hpp"
#include "Platform/HostInfo/HostInfo.hpp"

namespace murmeln {

std::string trimmingFromEnd(std::string_view text, std::string_view character, int64_t upto) {
  for (int64_t removed = 0; removed < upto && !character.empty() && text.ends_with(character); ++removed)
    text.remove_suffix(character.size());
  return std::string(text);
}

float rounded(float value, int places) {
  const float p = std::pow(10.0f, static_cast<float>(places));
  return std::round(value * p) / p;
}

std::vector<std::optional<std::vector<TranscriptionResultPtr>>> toOptionalArrays(
    const std::vector<std::variant<std::vector<TranscriptionResultPtr>, std::exception_ptr>>& outcomes) {
  std::vector<std::optional<std::vector<TranscriptionResultPtr>>> out;
  out.reserve(outcomes.size());
  for (const auto& outcome : outcomes) {
    if (const auto* results = std::get_if<std::vector<TranscriptionResultPtr>>(&outcome)) out.emplace_back(*results);
    else out.emplace_back(std::nullopt);
  }
  return out;
}

bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
  return std::any_of(segments.begin(), segments.end(), [&](const TranscriptionSegment& s) { return s.start == segment.start; });
}

std::string resolveAbsolutePath(std::string_view path) {
  const std::string expanded = platform::expandTilde(path);
  if (expanded.starts_with('/')) return expanded;
  return (std::filesystem::current_path() / expanded).string();
}

const std::string& ProcessInfo::processor() {
  static const std::string value = platform::cpuModelName().value_or("");
  return value;
}

const std::string& ProcessInfo::cores() {
  static const std::string value = std::to_string(platform::physicalCoreCount());
  return value;
}

const std::string& ProcessInfo::threads() {
  static const std::string value = std::to_string(platform::processorCount());
  return value;
}

const std::string& ProcessInfo::vendor() {
  static const std::string value = platform::cpuInfoField("vendor_id").value_or("");
  return value;
}

const std::string& ProcessInfo::family() {
  static const std::string value = platform::cpuInfoField("cpu family").value_or("");
  return value;
}

const std::string& ProcessInfo::hwModel() {
  static const std::string value = platform::hardwareModelName().value_or("Linux");
  return value;
}

}  // namespace murmeln
