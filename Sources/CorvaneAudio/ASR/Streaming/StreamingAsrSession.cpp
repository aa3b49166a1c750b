#include "CorvaneAudio/ASR/Streaming/StreamingAsrSession.hpp"

namespace corvane {

StreamingAsrSession::StreamingAsrSession(Options options) : options_(std::move(options)) {
  if (!options_.loadModels) {
    options_.loadModels = [] {
      const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
      return AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    };
  }
  logger_.info("Created new StreamingAsrSession");
}

void StreamingAsrSession::initialize() {
  std::lock_guard lifecycle(lifecycle_);
  initializeLocked();
}

void StreamingAsrSession::initializeLocked() {
  {
    std::lock_guard lock(table_);
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
  }
  logger_.info("Loading ASR models for session...");
  AsrModels models = options_.loadModels();
  std::lock_guard lock(table_);
  loadedModels_ = std::move(models);
  logger_.info("ASR models loaded successfully");
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::createStream(AudioSource source,
                                                                       const StreamingAsrConfig& config) {
  std::lock_guard lifecycle(lifecycle_);
  if (auto existing = getStream(source)) {
    logger_.warning("Stream already exists for source: " + audioSourceName(source) + ". Returning existing stream.");
    return existing;
  }
  initializeLocked();
  std::optional<AsrModels> models;
  {
    std::lock_guard lock(table_);
    models = loadedModels_;
  }
  if (!models) throw StreamingAsrError::modelsNotLoaded();
  logger_.info("Creating new stream for source: " + audioSourceName(source));
  auto manager = std::make_shared<StreamingAsrManager>(config, options_.backend);
  manager->start(*models, source);
  std::lock_guard lock(table_);
  streams_[source] = manager;
  return manager;
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::getStream(AudioSource source) const {
  std::lock_guard lock(table_);
  auto it = streams_.find(source);
  return it == streams_.end() ? nullptr : it->second;
}

void StreamingAsrSession::removeStream(AudioSource source) {
  std::lock_guard lock(table_);
  if (streams_.erase(source)) logger_.info("Removed stream for source: " + audioSourceName(source));
}

std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> StreamingAsrSession::activeStreams() const {
  std::lock_guard lock(table_);
  return streams_;
}

void StreamingAsrSession::cleanup() {
  // Waits for a stream being created, so that none is left running untracked.
  std::lock_guard lifecycle(lifecycle_);
  logger_.info("Cleaning up StreamingAsrSession...");
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> snapshot;
  {
    std::lock_guard lock(table_);
    snapshot.swap(streams_);
    loadedModels_.reset();
  }
  for (const auto& [source, manager] : snapshot) {
    manager->cancel();
    logger_.info("Cancelled stream for source: " + audioSourceName(source));
  }
  logger_.info("StreamingAsrSession cleanup complete");
}

}  // namespace corvane
