#pragma once
// The file names of one recording, derived from each other. Pure string work; the file system is
// never consulted.

#include <string>

namespace verbatrix {

struct PathUtils {
  // The text before the first "_mic.wav" ("_merged.m4a"), or the name without its extension.
  static std::string timestampPrefix(const std::string& micFilename);
  static std::string timestampPrefixFromMergedFilename(const std::string& mergedFilename);
  // "<dir>/<ts>_mic.wav" -> "<dir>/<ts>_merged.m4a".
  static std::string mergedPath(const std::string& micPath);
  // "<dir>/<ts>_merged.m4a" -> "<dir>/<ts>_transcript.srt" and so on. Only a "_merged" that ends
  // the file name is dropped: a folder called "calls_merged" stays where it is.
  static std::string transcriptPath(const std::string& mergedPath);
  static std::string summaryPath(const std::string& mergedPath);
  static std::string summaryDebugPath(const std::string& mergedPath);
};

}  // namespace verbatrix
