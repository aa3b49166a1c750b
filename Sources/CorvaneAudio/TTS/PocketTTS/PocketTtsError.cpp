#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"

namespace corvane {

namespace {

std::string describe(PocketTTSError::Kind kind, const std::string& text) {
  switch (kind) {
    case PocketTTSError::Kind::downloadFailed: return "Download failed: " + text;
    case PocketTTSError::Kind::corruptedModel: return "Model " + text + " is corrupted";
    case PocketTTSError::Kind::modelNotFound: return "Model " + text + " not found";
    case PocketTTSError::Kind::processingFailed: return "Processing failed: " + text;
  }
  return text;
}

}  // namespace

PocketTTSError::PocketTTSError(Kind kind, std::string text)
    : std::runtime_error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

}  // namespace corvane
