#pragma once

#include <string>

namespace verbatrix {

struct PathUtils {
  // "<dir>/<ts>_mic.wav" -> "<dir>/<ts>_merged.m4a". Without "_mic.wav" the name loses its
  // extension instead.
  static std::string mergedPath(const std::string& micPath);
};

}  // namespace verbatrix
