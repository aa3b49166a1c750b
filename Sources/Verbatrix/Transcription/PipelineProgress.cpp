#include "Verbatrix/Transcription/PipelineProgress.hpp"

namespace verbatrix {

namespace {
std::string pair(int x, int y) { return std::to_string(x) + "/" + std::to_string(y); }
}  // namespace

std::string PipelineProgress::displayText() const {
  switch (kind) {
    case Kind::transcribing:
      return b < 2 ? "Transcribing..." : "Transcribing (track " + pair(a, b) + ")...";
    case Kind::transcribingChunk: return "Transcribing (chunk " + pair(a, b) + ")...";
    case Kind::transcribingPercent: return "Transcribing (" + std::to_string(a) + "%)...";
    case Kind::summarizingChunk: return "Summarizing (" + pair(a, b) + ")...";
    case Kind::extracting: return "Extracting facts (" + pair(a, b) + ")...";
    case Kind::critiquing: return "Checking " + check + "...";
    case Kind::refining: return "Refining (" + pair(a, b) + ")...";
    case Kind::downloadingModel: return "Downloading model... " + std::to_string(a) + "%";
    case Kind::extractingAudio: return "Extracting audio...";
    case Kind::diarizing: return "Diarizing speakers...";
    case Kind::writingTranscript: return "Writing transcript...";
    case Kind::loadingModels: return "Loading models...";
    case Kind::detectingLanguage: return "Detecting language...";
    case Kind::summarizing: return "Summarizing...";
    case Kind::drafting: return "Drafting summary...";
    case Kind::extractingActionItems: return "Extracting action items...";
    case Kind::loadingModelWeights: return "Loading model...";
  }
  return {};
}

std::string PipelineProgress::compactText() const {
  switch (kind) {
    case Kind::transcribing: return b < 2 ? "Transcribing" : "Transcribing track " + pair(a, b);
    case Kind::transcribingChunk: return "Transcribing chunk " + pair(a, b);
    case Kind::transcribingPercent: return "Transcribing " + std::to_string(a) + "%";
    case Kind::summarizingChunk: return "Summarizing " + pair(a, b);
    case Kind::extracting: return "Extracting facts " + pair(a, b);
    case Kind::critiquing: return "Checking " + check;
    case Kind::refining: return "Refining " + pair(a, b);
    case Kind::downloadingModel: return "Downloading model " + std::to_string(a) + "%";
    case Kind::extractingAudio: return "Extracting audio";
    case Kind::diarizing: return "Diarizing speakers";
    case Kind::writingTranscript: return "Writing transcript";
    case Kind::loadingModels: return "Loading models";
    case Kind::detectingLanguage: return "Detecting language";
    case Kind::summarizing: return "Summarizing";
    case Kind::drafting: return "Drafting summary";
    case Kind::extractingActionItems: return "Extracting action items";
    case Kind::loadingModelWeights: return "Loading model";
  }
  return {};
}

}  // namespace verbatrix
