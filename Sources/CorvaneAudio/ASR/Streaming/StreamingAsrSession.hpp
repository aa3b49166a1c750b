#pragma once
// Streams from several audio sources at once, at most one per source, over one loaded copy of
// the Parakeet models: the session loads the bundle once and starts one StreamingAsrManager per
// source with it; every manager keeps its own decoder state.
//
// Model loading, stream creation and clean-up take turns, so a clean-up waits for a stream being
// created and then cancels it too; lookups do not wait for them.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "CorvaneAudio/ASR/Streaming/StreamingAsrManager.hpp"

namespace corvane {

class StreamingAsrSession {
 public:
  struct Options {
    // Downloads and loads the version-3 bundle; default AsrModels::download, AsrModels::load.
    std::function<AsrModels()> loadModels;
    // Handed to every manager the session creates.
    StreamingAsrManager::Backend backend;
  };

  explicit StreamingAsrSession(Options options = {});
  StreamingAsrSession(const StreamingAsrSession&) = delete;
  StreamingAsrSession& operator=(const StreamingAsrSession&) = delete;

  // Loads the bundle unless it is loaded; failures are thrown unchanged.
  void initialize();
  // The started manager of the source: an existing one (the configuration is then ignored), or a
  // new one started with the shared bundle. Failures of loading and starting are thrown.
  std::shared_ptr<StreamingAsrManager> createStream(AudioSource source,
                                                    const StreamingAsrConfig& config = StreamingAsrConfig::defaultConfig());
  std::shared_ptr<StreamingAsrManager> getStream(AudioSource source) const;
  // Forgets the source's manager without stopping it; its holders stay responsible for it.
  void removeStream(AudioSource source);
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> activeStreams() const;
  // Cancels every manager and forgets the models; the session can be used again afterwards.
  void cleanup();

 private:
  void initializeLocked();

  AppLogger logger_{"StreamingSession"};
  Options options_;
  std::mutex lifecycle_;      // initialize, createStream, cleanup
  mutable std::mutex table_;  // the two fields below
  std::optional<AsrModels> loadedModels_;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> streams_;
};

}  // namespace corvane
