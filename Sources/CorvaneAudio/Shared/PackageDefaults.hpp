#pragma once
// Starting values of the speech package's components, in one place so that every component
// builds with the same numbers. Loggers are AppLogger(category) with the default subsystem
// "com.corvaneinference" unless a subsystem is given here. Values marked fixed are constants
// of their component; the rest are defaults that initialisers or presets may override.

#include <cstdint>
#include <optional>

namespace corvane::defaults {

inline constexpr const char* kDefaultLoggerSubsystem = "com.corvaneinference";

struct NeMoMelSpectrogram {  // all fixed
  static constexpr int sampleRate = 16000;
  static constexpr int nFFT = 512;
  static constexpr int hopLength = 160;
  static constexpr int winLength = 400;
  static constexpr int nMels = 128;
  static constexpr float fMin = 0.0f;
  static constexpr float fMax = 8000.0f;
  static constexpr float preemph = 0.97f;
  static constexpr float logZeroGuard = 0x1p-24f;  // 5.9604645e-8, bits 0x33800000
  static constexpr float logZero = 0.0f;
};

struct AudioConverter {
  static constexpr const char* loggerCategory = "AudioConverter";
  static constexpr double targetSampleRate = 16000.0;  // Float32, mono, non-interleaved
  static constexpr bool debug = false;
};

struct AudioStream {
  static constexpr const char* queueLabel = "CorvaneAudio.AudioStream.queue";  // concurrent, fixed
};

struct DiskBackedAudioSampleSource {
  static constexpr int floatStride = 4;  // fixed: bytes per stored sample
};

struct StreamingAudioSourceFactory {
  static constexpr const char* loggerCategory = "StreamingAudioSourceFactory";
};

struct VocabularyRescorer {
  static constexpr const char* loggerCategory = "VocabularyRescorer";
};

struct CtcKeywordSpotter {
  static constexpr const char* loggerCategory = "CtcKeywordSpotter";
  // fixed
  static constexpr int sampleRate = 16000;
  static constexpr int maxModelSamples = 240000;
  static constexpr int chunkOverlapSamples = 32000;
  static constexpr bool debugMode = false;
  static constexpr float temperature = 1.0f;
  static constexpr float blankBias = 0.0f;
};

struct StreamingAsrManager {
  static constexpr const char* loggerCategory = "StreamingASR";  // audioSource starts as microphone
};

struct StreamingAsrSession {
  static constexpr const char* loggerCategory = "StreamingSession";
};

struct StreamingEouAsrManager {
  static constexpr const char* loggerCategory = "StreamingEOU";
  static constexpr int hopLength = 160;  // fixed
  static constexpr int eouDebounceMs = 1280;
  static constexpr bool eouDetected = false;
};

struct RnntDecoder {  // all fixed
  static constexpr int32_t blankId = 1026;
  static constexpr int32_t eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int hiddenSize = 640;
  static constexpr int layers = 1;
};

struct WhisperMelSpectrogram {  // all fixed
  static constexpr int nFFT = 400;
  static constexpr int hopLength = 160;
  static constexpr int nMels = 128;
  static constexpr int sampleRate = 16000;
};

struct VadManager {
  static constexpr const char* loggerCategory = "VadManager";  // own AudioConverter and ANEMemoryOptimizer
};

struct VadSegmentationConfig {
  static constexpr std::optional<float> negativeThreshold = std::nullopt;
};

struct DiarizerManager {
  static constexpr const char* loggerCategory = "Diarizer";
};

struct DiarizerConfig {
  static constexpr float clusteringThreshold = 0.7f;
  static constexpr float minSpeechDuration = 1.0f;
  static constexpr float minEmbeddingUpdateDuration = 2.0f;
  static constexpr float minSilenceGap = 0.5f;
  static constexpr int numClusters = -1;
  static constexpr float minActiveFramesCount = 10.0f;
  static constexpr bool debugMode = false;
  static constexpr float chunkDuration = 10.0f;
  static constexpr float chunkOverlap = 0.0f;
};

struct SegmentationProcessor {
  static constexpr const char* loggerCategory = "Segmentation";
};

struct EmbeddingExtractor {
  static constexpr const char* loggerCategory = "EmbeddingExtractor";
};

struct SpeakerManager {
  static constexpr const char* loggerCategory = "SpeakerManager";
  static constexpr const char* queueLabel = "speaker.manager.queue";  // concurrent, fixed
  static constexpr int nextSpeakerId = 1;
  static constexpr int highestSpeakerId = 0;
};

struct Speaker {
  static constexpr float duration = 0.0f;
  static constexpr int updateCount = 1;
  static constexpr bool isPermanent = false;
};

struct SortformerDiarizer {
  static constexpr const char* loggerCategory = "SortformerDiarizerPipeline";
};

struct SortformerStateUpdater {
  static constexpr const char* loggerCategory = "SortformerStateUpdater";
};

struct SortformerConfig {
  // fixed
  static constexpr int numSpeakers = 4;
  static constexpr int preEncoderDims = 512;
  static constexpr int subsamplingFactor = 8;
  static constexpr int sampleRate = 16000;
  static constexpr int melWindow = 400;
  static constexpr int melStride = 160;
  static constexpr int melFeatures = 128;
  static constexpr int maxIndex = 99999;
  // defaults, in frames
  static constexpr int chunkLen = 6;
  static constexpr int chunkLeftContext = 1;
  static constexpr int chunkRightContext = 7;
  static constexpr int fifoLen = 40;
  static constexpr int spkcacheLen = 188;
  static constexpr int spkcacheUpdatePeriod = 31;
  static constexpr int spkcacheSilFramesPerSpk = 3;
  // defaults, scores and rates
  static constexpr float silenceThreshold = 0.2f;
  static constexpr float predScoreThreshold = 0.25f;
  static constexpr float scoresBoostLatest = 0.05f;
  static constexpr float strongBoostRate = 0.75f;
  static constexpr float weakBoostRate = 1.5f;
  static constexpr float minPosScoresRate = 0.5f;
  static constexpr bool debugMode = false;
};

struct SortformerPostProcessingConfig {  // fixed, except maxStoredFrames (none)
  static constexpr int numSpeakers = 4;
  static constexpr float frameDurationSeconds = 0.08f;
};

struct PocketTtsModelStore {
  static constexpr const char* loggerSubsystem = "com.corvaneaudio.tts";
  static constexpr const char* loggerCategory = "PocketTtsModelStore";
};

struct PocketTtsManager {
  static constexpr const char* loggerCategory = "PocketTtsManager";
  static constexpr bool isInitialized = false;
};

}  // namespace corvane::defaults
