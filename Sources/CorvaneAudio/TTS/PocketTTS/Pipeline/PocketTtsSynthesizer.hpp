#pragma once
// Text to 24 kHz mono speech with the PocketTTS models. One synthesis:
//   1. cuts the text into chunks of at most 50 tokens and normalises each one;
//   2. per chunk, primes a fresh key-value cache with the voice prompt and the chunk's token
//      embeddings (one `cond_step` call each), then generates 80 ms frames: a `flowlm_step` gives
//      a transformer output and an end-of-speech logit, the flow decoder turns the output into a
//      32-value latent from seeded noise, and the Mimi decoder turns the latent into 1920 samples;
//      a chunk ends a few frames after the end of speech, or at its frame budget;
//   3. joins every frame, optionally de-esses, and encodes a WAV file.
// The random source and the Mimi decoder state carry on across chunks, so chunks join without a gap.
//
// The key-value cache holds 512 positions, or as many as the flow-LM models say they hold (the
// published export's 1000). A chunk whose voice prompt and tokens take them all is refused, and a
// chunk's frame budget never exceeds the positions its prefill leaves, so the flow-LM steps never
// write past the cache.
//
// All operations are static and block their caller; the synthesiser keeps no state between calls.
// The model store is reached only through the binding of `withModelStore`, which is per thread and
// scoped to its operation. Several syntheses may run at once on one store's models; each keeps its
// own cache, decoder state and random source.
//
// Model steps take their state (cache, decoder state, random source) from the caller and return
// it updated, adopting the models' output tensors by handle. Failures raised here are
// PocketTTSError; runtime, file and JSON errors pass through unchanged.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "CorvaneAudio/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsTypes.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class PocketTtsModelStore;

class PocketTtsSynthesizer {
 public:
  PocketTtsSynthesizer() = delete;

  // One tensor per flow-LM layer: caches [2, 1, 512, 16, 64] and positions [1], float32.
  struct KVCacheState {
    std::vector<platform::nn::MultiArray> caches;
    std::vector<platform::nn::MultiArray> positions;
  };

  // The Mimi decoder's streaming state, by state name.
  struct MimiState {
    std::map<std::string, platform::nn::MultiArray> tensors;
  };

  struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // a complete WAV file of `samples` at 24000 Hz
    std::vector<float> samples;       // the joined frames, after the optional de-essing
    std::int64_t frameCount = 0;      // frames decoded over all chunks
    std::optional<std::int64_t> eosStep;  // the step of the last chunk's end of speech, if any
  };

  // Output names of the two flow-LM models, layer by layer.
  struct CondStepKeys {
    static const std::array<std::string_view, 6> cacheKeys;
    static const std::array<std::string_view, 6> positionKeys;
  };
  struct FlowLMStepKeys {
    static const std::array<std::string_view, 6> cacheKeys;
    static const std::array<std::string_view, 6> positionKeys;
  };
  // Mimi state name -> the decoder output carrying its next value, in update order.
  static const std::array<std::pair<std::string_view, std::string_view>, 26> mimiStateMapping;

  // The model store bound to the calling thread by `withModelStore`, if any.
  class Context {
   public:
    static PocketTtsModelStore* modelStore() noexcept;

   private:
    friend class PocketTtsSynthesizer;
    static PocketTtsModelStore* exchange(PocketTtsModelStore* store) noexcept;
  };

  // Runs `operation` with `store` bound as the calling thread's model store; the previous binding
  // comes back afterwards, also when the operation throws.
  template <class Operation>
  static std::invoke_result_t<Operation> withModelStore(PocketTtsModelStore& store, Operation&& operation) {
    struct Restore {
      PocketTtsModelStore* previous;
      ~Restore() { Context::exchange(previous); }
    } restore{Context::exchange(&store)};
    return std::forward<Operation>(operation)();
  }

  // ----- synthesis (voice by name from the store, or a voice prompt such as a cloned one) -----
  // `seed` none: 8 bytes from the system's random source. `temperature` must be 0 or more.
  static SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss);
  static SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss);

  // ----- text -----
  // The text to speak and the frames to go on for after the end of speech (3 for fewer than five
  // words, which also get eight spaces in front, else 1).
  static std::pair<std::string, std::int64_t> normalizeText(const std::string& text);
  // Never empty. Chunks break at sentences, then clauses, then words; a word over the limit alone
  // (a long address, a script written without spaces) is cut between its tokens.
  static std::vector<std::string> chunkText(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                            std::int64_t maxTokens);
  static std::vector<std::string> splitSentences(const std::string& text);
  static std::vector<std::string> splitAtClauseBoundaries(const std::string& text);
  static std::vector<std::string> splitOversizedSentence(const std::string& sentence,
                                                         const SentencePieceTokenizer& tokenizer, std::int64_t maxTokens);
  static std::vector<std::string> splitAtWordBoundaries(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                                        std::int64_t maxTokens);
  // The lower-case words whose period does not end a sentence.
  static const std::set<std::string, std::less<>>& abbreviations();

  // ----- conditioning and flow-LM steps -----
  static KVCacheState emptyKVCacheState();
  // One `cond_step` call with a [1, 1, 1024] token.
  static void runCondStep(const platform::nn::MultiArray& conditioning, KVCacheState& state,
                          const platform::nn::Model& model);
  // A fresh cache after every voice frame, then every text row. Throws when the voice prompt
  // holds fewer values than its frames need.
  static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                     const std::vector<std::vector<float>>& textEmbeddings,
                                     const platform::nn::Model& model);
  // One `flowlm_step` call: the model's "input" output (the transformer output, not a copy) and
  // the end-of-speech logit.
  static std::pair<platform::nn::MultiArray, float> runFlowLMStep(const platform::nn::MultiArray& sequence,
                                                                  const platform::nn::MultiArray& bosEmb,
                                                                  KVCacheState& state, const platform::nn::Model& model);

  // ----- flow decoder and Mimi decoder -----
  // The 32-value latent: sqrt(temperature) x Gaussian noise, integrated over `numSteps` Euler
  // steps of the decoder's velocity. Advances `rng` by the noise draws.
  static std::vector<float> flowDecode(const platform::nn::MultiArray& transformerOut, std::int64_t numSteps,
                                       float temperature, const platform::nn::Model& model, SeededRNG& rng);
  static std::vector<float> runFlowDecoderStep(const platform::nn::MultiArray& transformerOut,
                                               std::span<const float> latent, float s, float t,
                                               const platform::nn::Model& model);
  // The first `dim` values of `array` as a new [1, dim] float32 array.
  static platform::nn::MultiArray reshapeToFlat(const platform::nn::MultiArray& array, std::int64_t dim);
  // The decoder's initial state from <repo>/constants_bin/manifest.json and mimi_init_state/*.bin.
  static MimiState loadMimiInitialState(const std::filesystem::path& repoDirectory);
  // One `mimi_decoder` call: 1920 samples; the state moves on.
  static std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                           const platform::nn::Model& model);

  // ----- helpers of the loop -----
  // The embedding rows of the ids; an id outside the table is clamped (with a warning).
  static std::vector<std::vector<float>> embedTokens(const std::vector<std::int64_t>& ids,
                                                     const PocketTtsConstantsBundle& constants);
  // (words + 2) x 12.5 frames, truncated.
  static std::int64_t estimateMaxFrames(const std::string& text);
  static platform::nn::MultiArray createBosEmbedding(std::span<const float> bosEmbedding);
  static platform::nn::MultiArray createNaNSequence();
  static platform::nn::MultiArray createSequenceFromLatent(std::span<const float> latent);

 private:
  struct Voice;
  static SynthesisResult run(const std::string& text, const Voice& voice, float temperature,
                             std::optional<std::uint64_t> seed, bool deEss);
};

}  // namespace corvane
