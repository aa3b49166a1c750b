#pragma once
// The transcription driver as the application shell sees it: built for one speech model and
// language, cancelled and unloaded when the settings change. Recognition arrives with the
// transcription subsystem; until then the driver accepts merged files and does nothing with them.

#include <chrono>
#include <optional>
#include <string>

#include "Verbatrix/Config.hpp"

namespace verbatrix {

class Transcriber {
 public:
  Transcriber(STTModel model, std::optional<std::string> language)
      : model_(model), language_(std::move(language)) {}

  STTModel model() const { return model_; }
  const std::optional<std::string>& language() const { return language_; }
  // Merged-mix strategy (Whisper) or separate tracks (the others).
  bool usesMergedTrack() const { return prefersMergedAudio(model_); }
  // Mic-energy threshold of the merged-track strategy.
  static constexpr float micEnergyThreshold = 0.01f;

  bool modelsReady() const { return false; }
  void cancel() {}
  void unloadModels() {}
  bool waitForCompletion(std::chrono::duration<double>) { return true; }

 private:
  STTModel model_;
  std::optional<std::string> language_;
};

}  // namespace verbatrix
