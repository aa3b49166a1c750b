#pragma once
// Greedy RNN-T decoding with an end-of-utterance token, and the token vocabulary of the
// end-of-utterance recognizer.
//
// RnntDecoder runs an LSTM prediction network ("decoder" model) and a joint network that picks the
// token itself ("token_id"), or a published graph of both in one whose "logits" over the 1026
// pieces and the blank it takes the largest of (see FusedDecoderJoint; the decoder model then goes
// unused). At most two tokens are emitted per encoder frame; the end-of-utterance
// token (1024) stops decoding at once; the blank (1026) moves on to the next frame. Only emitted
// tokens change the prediction network's state, which carries over between calls until resetState.
// Not thread-safe: one owner uses it at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class RnntDecoder {
 public:
  struct DecodeResult {
    std::vector<int64_t> tokenIds;
    bool eouDetected = false;
  };

  static constexpr int32_t blankId = 1026;
  static constexpr int32_t eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int64_t hiddenSize = 640;
  static constexpr int64_t layers = 1;

  RnntDecoder(platform::nn::Model decoderModel, platform::nn::Model jointModel);

  // Zero states; the next prediction is fed the blank.
  void resetState();
  // Decodes frames skipFrames ..< min(T, validOutLen) of `encoderOutput` [1, H, T] (read through its
  // strides). `timeOffset` does not affect the result. Throws the runtime's errors, or
  // ASRError::processingFailed for an output or shape the decoding cannot go on without.
  DecodeResult decodeWithEOU(const platform::nn::MultiArray& encoderOutput, int64_t timeOffset, int64_t skipFrames,
                             std::optional<int64_t> validOutLen);
  std::vector<int64_t> decode(const platform::nn::MultiArray& encoderOutput, int64_t timeOffset, int64_t skipFrames,
                              std::optional<int64_t> validOutLen) {
    return decodeWithEOU(encoderOutput, timeOffset, skipFrames, validOutLen).tokenIds;
  }

  int32_t lastToken() const { return lastToken_; }
  const platform::nn::MultiArray& hState() const { return hState_; }
  const platform::nn::MultiArray& cState() const { return cState_; }

 private:
  platform::nn::Model decoderModel_;
  platform::nn::Model jointModel_;
  bool fused_;
  platform::nn::MultiArray hState_;
  platform::nn::MultiArray cState_;
  int32_t lastToken_ = blankId;
};

// "vocab.json": an object whose keys are token ids in base 10 and whose values are word pieces;
// a piece that starts a word begins with U+2581.
class Tokenizer {
 public:
  // Throws std::runtime_error when the file cannot be read, is not JSON, is not an object of
  // strings, or exceeds 64 MiB.
  explicit Tokenizer(const std::filesystem::path& vocabPath);
  // Pieces of the known ids joined, U+2581 turned into spaces, spaces and tabs trimmed.
  std::string decode(const std::vector<int64_t>& ids) const;

  const std::map<std::string, std::string>& vocab() const { return vocab_; }
  const std::unordered_map<int64_t, std::string>& idToToken() const { return idToToken_; }

 private:
  std::map<std::string, std::string> vocab_;
  std::unordered_map<int64_t, std::string> idToToken_;
};

// Parses `text` as a vocabulary file's content (as the constructor does); exposed for the fuzzer.
std::map<std::string, std::string> parseIdVocabulary(const std::string& text);

}  // namespace corvane
