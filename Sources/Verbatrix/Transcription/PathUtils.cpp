#include "Verbatrix/Transcription/PathUtils.hpp"

#include <filesystem>

namespace verbatrix {

std::string PathUtils::mergedPath(const std::string& micPath) {
  const std::filesystem::path path(micPath);
  const std::string name = path.filename().string();
  std::string stem;
  if (const auto at = name.find("_mic.wav"); at != std::string::npos) stem = name.substr(0, at);
  else stem = path.stem().string();
  return (path.parent_path() / (stem + "_merged.m4a")).string();
}

}  // namespace verbatrix
