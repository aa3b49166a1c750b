#include "Verbatrix/Transcription/PathUtils.hpp"

#include <filesystem>

namespace verbatrix {

namespace {

// The name without its last extension; a leading dot does not start one.
std::string withoutExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string prefixBefore(const std::string& name, const std::string& marker) {
  if (const auto at = name.find(marker); at != std::string::npos) return name.substr(0, at);
  return withoutExtension(name);
}

std::pair<std::string, std::string> splitLast(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string derived(const std::string& mergedPath, const char* suffix) {
  auto [folder, name] = splitLast(mergedPath);
  std::string stem = withoutExtension(name);
  constexpr std::string_view merged = "_merged";
  if (stem.ends_with(merged)) stem.erase(stem.size() - merged.size());
  return folder + stem + suffix;
}

}  // namespace

std::string PathUtils::timestampPrefix(const std::string& micFilename) { return prefixBefore(micFilename, "_mic.wav"); }

std::string PathUtils::timestampPrefixFromMergedFilename(const std::string& mergedFilename) {
  return prefixBefore(mergedFilename, "_merged.m4a");
}

std::string PathUtils::mergedPath(const std::string& micPath) {
  const auto [folder, name] = splitLast(micPath);
  return folder + timestampPrefix(name) + "_merged.m4a";
}

std::string PathUtils::transcriptPath(const std::string& mergedPath) { return derived(mergedPath, "_transcript.srt"); }
std::string PathUtils::summaryPath(const std::string& mergedPath) { return derived(mergedPath, "_summary.md"); }
std::string PathUtils::summaryDebugPath(const std::string& mergedPath) {
  return derived(mergedPath, "_summary_debug.md");
}

}  // namespace verbatrix
