#pragma once
// The synthesiser's error: one case and one text, with the message built from both.

#include <stdexcept>
#include <string>

namespace corvane {

class PocketTTSError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static PocketTTSError downloadFailed(std::string text) { return {Kind::downloadFailed, std::move(text)}; }
  static PocketTTSError corruptedModel(std::string text) { return {Kind::corruptedModel, std::move(text)}; }
  static PocketTTSError modelNotFound(std::string text) { return {Kind::modelNotFound, std::move(text)}; }
  static PocketTTSError processingFailed(std::string text) { return {Kind::processingFailed, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // "Download failed: <text>", "Model <text> is corrupted", "Model <text> not found",
  // "Processing failed: <text>"; the same as what().
  std::string errorDescription() const { return what(); }

  bool operator==(const PocketTTSError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

 private:
  PocketTTSError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

}  // namespace corvane
