#pragma once
// The text decoder stage: fixed-size Float16 key/value caches fed to the "TextDecoder" model one
// token per call, the optional context prefill, the decoding loop and language detection.
//
// Cache layout: keyCache/valueCache [1, E, 1, S]; column p holds the token at sequence position
// p. kvCacheUpdateMask [1, S] (Int32) is one-hot at the position being fed; the padding mask
// [1, S] (Float16) is 0 up to and including it and -10000 after. alignmentWeights [S, W] row r
// holds the weights returned by the step that predicted the token at position r.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Murmeln/Core/Results.hpp"
#include "Murmeln/Inference/LogitsFilters.hpp"
#include "Murmeln/Inference/Stages.hpp"
#include "Murmeln/Inference/TokenSampler.hpp"
#include "Murmeln/Text/WhisperTokenizer.hpp"

namespace murmeln {

class DecodingInputs {
 public:
  std::vector<int> initialPrompt;
  MultiArray inputIds;               // Int32 [1]
  MultiArray cacheLength;            // Int32 [1]
  MultiArray keyCache;               // Float16 [1, E, 1, S]
  MultiArray valueCache;             // Float16 [1, E, 1, S]
  MultiArray alignmentWeights;       // Float16 [S, W]
  MultiArray kvCacheUpdateMask;      // Int32 [1, S]
  MultiArray decoderKeyPaddingMask;  // Float16 [1, S]
  MultiArray prefillKeyCache;        // the prefill model's last output
  MultiArray prefillValueCache;

  int64_t maskLength() const { return kvCacheUpdateMask.count(); }
  // Back to the prefilled state over the masks' whole length, whatever maxTokenContext says.
  void reset(int64_t prefilledCacheSize, int64_t maxTokenContext);
};
using DecodingInputsPtr = std::shared_ptr<DecodingInputs>;

// Copies the slices' positions into the caches at column `insertAtIndex` through every array's
// strides. Throws WhisperError(prepareDecoderInputsFailed) when the slices do not fit.
void updateKVCache(const MultiArray& keyTensor, const MultiArray& keySlice, const MultiArray& valueTensor,
                   const MultiArray& valueSlice, int64_t insertAtIndex);
// Writes row insertAtIndex + 1 of the [S, W] tensor from the [1, W] slice.
void updateAlignmentWeights(const MultiArray& alignmentTensor, const MultiArray& alignmentSlice, int64_t insertAtIndex);

class TextDecoderContextPrefill : public WhisperMLModel {};

class EarlyStopActor {
 public:
  void set(bool value, const std::string& window);
  bool get(const std::string& window) const;
  std::optional<bool> remove(const std::string& window);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> flags_;
};

class TextDecoding {
 public:
  virtual ~TextDecoding() = default;
  virtual WhisperTokenizerPtr tokenizer() const = 0;
  virtual void setTokenizer(WhisperTokenizerPtr tokenizer) = 0;
  virtual std::shared_ptr<TextDecoderContextPrefill> prefillData() const = 0;
  virtual void setPrefillData(std::shared_ptr<TextDecoderContextPrefill> prefill) = 0;
  virtual bool isModelMultilingual() const = 0;
  virtual void setIsModelMultilingual(bool value) = 0;
  virtual bool supportsWordTimestamps() const = 0;
  virtual std::optional<int64_t> logitsSize() const = 0;
  virtual std::vector<LogitsFilterPtr> logitsFilters() const = 0;
  virtual void setLogitsFilters(std::vector<LogitsFilterPtr> filters) = 0;
  virtual std::optional<int64_t> kvCacheEmbedDim() const = 0;
  virtual std::optional<int64_t> kvCacheMaxSequenceLength() const = 0;
  virtual std::optional<int64_t> windowSize() const = 0;
  virtual std::optional<int64_t> embedSize() const = 0;

  virtual DecodingInputsPtr prepareDecoderInputs(const std::vector<int>& prompt) = 0;
  virtual DecodingInputsPtr prefillDecoderInputs(DecodingInputsPtr inputs, const std::optional<DecodingOptions>& options) = 0;
  virtual std::optional<DecodingCache> prefillKVCache(const MultiArray& task, const MultiArray& language) = 0;
  virtual DecodingResult decodeText(const MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                                    const DecodingOptions& options, const TranscriptionCallback& callback) = 0;
  virtual DecodingResult detectLanguage(const MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                                        const DecodingOptions& options, platform::nn::Float16 temperature) = 0;
};

class TextDecoder : public TextDecoding, public WhisperMLModel {
 public:
  struct StepOutput {
    std::optional<MultiArray> logits;
    std::optional<DecodingCache> cache;
  };

  WhisperTokenizerPtr tokenizer() const override;
  void setTokenizer(WhisperTokenizerPtr tokenizer) override;
  std::shared_ptr<TextDecoderContextPrefill> prefillData() const override;
  void setPrefillData(std::shared_ptr<TextDecoderContextPrefill> prefill) override;
  bool isModelMultilingual() const override { return isModelMultilingual_; }
  void setIsModelMultilingual(bool value) override { isModelMultilingual_ = value; }
  bool supportsWordTimestamps() const override;
  std::optional<int64_t> logitsSize() const override { return getModelOutputDimention(model(), "logits", 2); }
  std::vector<LogitsFilterPtr> logitsFilters() const override;
  void setLogitsFilters(std::vector<LogitsFilterPtr> filters) override;
  std::optional<int64_t> kvCacheEmbedDim() const override { return getModelInputDimention(model(), "key_cache", 1); }
  std::optional<int64_t> kvCacheMaxSequenceLength() const override { return getModelInputDimention(model(), "key_cache", 3); }
  std::optional<int64_t> windowSize() const override { return getModelInputDimention(model(), "encoder_output_embeds", 3); }
  std::optional<int64_t> embedSize() const override { return getModelInputDimention(model(), "encoder_output_embeds", 1); }

  DecodingInputsPtr prepareDecoderInputs(const std::vector<int>& prompt) override;
  DecodingInputsPtr prefillDecoderInputs(DecodingInputsPtr inputs, const std::optional<DecodingOptions>& options) override;
  std::optional<DecodingCache> prefillKVCache(const MultiArray& task, const MultiArray& language) override;
  DecodingResult decodeText(const MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                            const DecodingOptions& options, const TranscriptionCallback& callback) override;
  DecodingResult detectLanguage(const MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                                const DecodingOptions& options, platform::nn::Float16 temperature) override;

  // One model step; none when no model is loaded.
  virtual std::optional<StepOutput> predictLogits(const MultiArray& inputIds, const MultiArray& cacheLength,
                                          const MultiArray& keyCache, const MultiArray& valueCache,
                                          const MultiArray& kvCacheUpdateMask, const MultiArray& encoderOutputEmbeds,
                                          const MultiArray& decoderKeyPaddingMask);

  std::vector<LogitsFilterPtr> createLogitsFilters(const DecodingOptions& options, int prefilledIndex,
                                                   int initialPromptIndex, const WhisperTokenizer& tokenizer) const;
  void unloadModel() override;

  EarlyStopActor& earlyStopActor() { return earlyStop_; }

 private:
  void debugCaches(const DecodingInputs& inputs, int prefillSize) const;

  mutable std::mutex mutex_;
  WhisperTokenizerPtr tokenizer_;
  std::shared_ptr<TextDecoderContextPrefill> prefillData_;
  bool isModelMultilingual_ = false;
  std::vector<LogitsFilterPtr> logitsFilters_;
  std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter_;
  EarlyStopActor earlyStop_;
};

// Seconds on the absolute clock (the one pipelineStart and firstTokenTime are read from).
double absoluteTime();

}  // namespace murmeln
