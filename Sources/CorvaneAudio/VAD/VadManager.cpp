#include "CorvaneAudio/VAD/VadManager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/Shared/PrintfText.hpp"
#include "Platform/Foundation/Paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using Clock = std::chrono::steady_clock;

constexpr int kContext = VadState::contextLength;
constexpr int kStateSize = 128;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string lowercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The output named exactly like a candidate, else the first output whose lower-cased name holds
// one, trying the candidates in order.
std::optional<nn::MultiArray> featureValue(const nn::DictionaryFeatureProvider& outputs,
                                           const std::vector<std::string>& matchingSubstrings) {
  for (const std::string& name : matchingSubstrings) {
    if (auto array = outputs.multiArray(name)) return array;
  }
  const std::vector<std::string> names = outputs.featureNames();
  for (const std::string& candidate : matchingSubstrings) {
    const std::string wanted = lowercased(candidate);
    for (const std::string& name : names) {
      if (lowercased(name).find(wanted) == std::string::npos) continue;
      if (auto array = outputs.multiArray(name)) return array;
      break;
    }
  }
  return std::nullopt;
}

std::vector<float> firstValues(const nn::MultiArray& array, size_t count, const char* what) {
  if (array.count() < static_cast<int64_t>(count)) {
    throw VadError::modelProcessingFailed(std::string(what) + " output has " + std::to_string(array.count()) +
                                          " values, fewer than " + std::to_string(count));
  }
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.at(static_cast<int64_t>(i)));
  return values;
}

void copyPrefix(float* destination, size_t capacity, const std::vector<float>& source) {
  std::fill(destination, destination + capacity, 0.0f);
  std::copy_n(source.begin(), std::min(source.size(), capacity), destination);
}

}  // namespace

VadManager::VadManager(VadConfig config, const std::optional<fs::path>& modelDirectory,
                       const DownloadUtils::Options& options)
    : config_(config) {
  const auto start = Clock::now();
  const fs::path base = modelDirectory ? *modelDirectory : platform::dataHome() / "CorvaneAudio";
  const std::string file(ModelNames::VAD::sileroVadFile);
  DownloadUtils::ModelMap models =
      DownloadUtils::loadModels(Repo::vad, {file}, base / "Models", config_.computeUnits, std::nullopt, options);
  auto found = models.find(file);
  if (found == models.end()) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
  logger_.info(printfText("VAD system initialized in %.2fs", secondsSince(start)));
}

VadManager::VadManager(VadConfig config, nn::Model vadModel) : config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(SkipModelLoading, VadConfig config) : config_(config) {}

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
  return processAudioSamples(audioConverter_.resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const platform::media::PcmBuffer& buffer) {
  return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

std::vector<VadResult> VadManager::process(const std::vector<float>& samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::processAudioSamples(const std::vector<float>& samples) {
  std::lock_guard lock(mutex_);
  return processAudioSamplesLocked(samples);
}

VadResult VadManager::processChunk(const std::vector<float>& chunk, const std::optional<VadState>& inputState) {
  std::lock_guard lock(mutex_);
  return processChunkLocked(chunk, inputState);
}

std::vector<VadResult> VadManager::processAudioSamplesLocked(const std::vector<float>& samples) {
  std::vector<VadResult> results;
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  VadState state = VadState::initial();
  std::vector<float> chunk;
  for (size_t begin = 0; begin < samples.size(); begin += chunkSize) {
    const size_t end = std::min(samples.size(), begin + chunkSize);
    chunk.assign(samples.begin() + static_cast<std::ptrdiff_t>(begin), samples.begin() + static_cast<std::ptrdiff_t>(end));
    results.push_back(processChunkLocked(chunk, state));
    state = results.back().outputState;
  }
  return results;
}

VadResult VadManager::processChunkLocked(const std::vector<float>& chunk, const std::optional<VadState>& inputState) {
  if (!vadModel_) throw VadError::notInitialized();
  const auto start = Clock::now();
  const VadState& state = inputState ? *inputState : VadState::initial();

  // Exactly 4096 samples: cut, or extended with the last sample (zeros when empty).
  std::vector<float> samples(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(chunk.size(), chunkSize)));
  samples.resize(chunkSize, chunk.empty() ? 0.0f : samples.back());

  StepOutput step = runModelStep(samples.data(), state);
  VadResult result;
  result.probability = step.probability;
  result.isVoiceActive = step.probability >= config_.defaultThreshold;
  result.outputState = {std::move(step.hiddenState), std::move(step.cellState),
                        std::vector<float>(samples.end() - kContext, samples.end())};
  result.processingTime = secondsSince(start);
  return result;
}

VadManager::StepOutput VadManager::runModelStep(const float* chunk, const VadState& state) {
  try {
    nn::MultiArray audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, kContext + chunkSize},
                                                            nn::MultiArrayDataType::float32);
    nn::MultiArray hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, kStateSize},
                                                             nn::MultiArrayDataType::float32);
    nn::MultiArray cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, kStateSize},
                                                           nn::MultiArrayDataType::float32);
    float* audioData = audio.data<float>();
    copyPrefix(audioData, kContext, state.context);
    std::copy_n(chunk, chunkSize, audioData + kContext);
    copyPrefix(hidden.data<float>(), kStateSize, state.hiddenState);
    copyPrefix(cell.data<float>(), kStateSize, state.cellState);

    const nn::DictionaryFeatureProvider input{{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}};
    const nn::DictionaryFeatureProvider output = vadModel_->prediction(input);

    const auto probability = featureValue(output, {"vad_output"});
    if (!probability) {
      logger_.error("No vad output found");
      throw VadError::modelProcessingFailed("No VAD output");
    }
    const auto nextHidden = featureValue(output, {"new_hidden_state"});
    if (!nextHidden) {
      logger_.error("No new hidden state output found");
      throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const auto nextCell = featureValue(output, {"new_cell_state"});
    if (!nextCell) {
      logger_.error("No new cell state output found");
      throw VadError::modelProcessingFailed("No new cell state output");
    }
    if (probability->count() < 1) throw VadError::modelProcessingFailed("VAD output is empty");
    return {static_cast<float>(probability->at(0)), firstValues(*nextHidden, kStateSize, "Hidden state"),
            firstValues(*nextCell, kStateSize, "Cell state")};
  } catch (const std::exception& e) {
    logger_.error(std::string("Model processing failed: ") + e.what());
    throw VadError::modelProcessingFailed(e.what());
  }
}

}  // namespace corvane
