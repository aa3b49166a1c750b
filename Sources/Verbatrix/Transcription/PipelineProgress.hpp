#pragma once
// The pipeline's current stage, as the status line shows it.

#include <string>
#include <variant>

namespace verbatrix {

struct PipelineProgress {
  enum class Kind {
    transcribing,         // track of
    transcribingChunk,    // chunk of
    transcribingPercent,  // percent
    summarizingChunk,     // chunk of
    extracting,           // chunk of
    critiquing,           // check (text)
    refining,             // iteration of
    downloadingModel,     // percent
    extractingAudio,
    diarizing,
    writingTranscript,
    loadingModels,
    detectingLanguage,
    summarizing,
    drafting,
    extractingActionItems,
    loadingModelWeights,
  };

  Kind kind = Kind::loadingModels;
  int a = 0;  // track, chunk, percent or iteration
  int b = 0;  // "of"
  std::string check;

  static PipelineProgress transcribing(int track, int of) { return {Kind::transcribing, track, of, {}}; }
  static PipelineProgress transcribingChunk(int chunk, int of) { return {Kind::transcribingChunk, chunk, of, {}}; }
  static PipelineProgress transcribingPercent(int percent) { return {Kind::transcribingPercent, percent, 0, {}}; }
  static PipelineProgress summarizingChunk(int chunk, int of) { return {Kind::summarizingChunk, chunk, of, {}}; }
  static PipelineProgress extracting(int chunk, int of) { return {Kind::extracting, chunk, of, {}}; }
  static PipelineProgress critiquing(std::string check) { return {Kind::critiquing, 0, 0, std::move(check)}; }
  static PipelineProgress refining(int iteration, int of) { return {Kind::refining, iteration, of, {}}; }
  static PipelineProgress downloadingModel(int percent) { return {Kind::downloadingModel, percent, 0, {}}; }
  static PipelineProgress of(Kind plain) { return {plain, 0, 0, {}}; }

  std::string displayText() const;
  std::string compactText() const;

  bool operator==(const PipelineProgress&) const = default;
};

}  // namespace verbatrix
