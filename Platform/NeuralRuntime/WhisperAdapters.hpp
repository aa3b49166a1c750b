#pragma once
// The adapters that let the published Whisper exports stand in for our three Whisper bundles, and
// what they share. Included by this layer's sources only.
//
// - The log-mel: Whisper's front end, which the exports lack, as a model: "audio" [480000] ->
//   "melspectrogram_features" [1, n, 1, 3000], n from the export's feature-extractor configuration.
// - The encoder: "input_features" [1, n, 3000] -> "last_hidden_state" [1, 1500, d], turned into
//   "encoder_output_embeds" [1, d, 1, 1500].
// - The decoder: the merged decoder (one graph for the first step and the steps with a cache,
//   chosen by its boolean "use_cache_branch") behind our single-step contract; see
//   WhisperDecoderShim.cpp.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ModelAdapter.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn::detail {

inline constexpr int64_t kWhisperWindowSamples = 480000;
inline constexpr int64_t kWhisperMelFrames = 3000;
inline constexpr int64_t kWhisperEncoderFrames = 1500;

std::unique_ptr<const ModelAdapter> makeWhisperLogMel(const std::filesystem::path& config, const std::string& bundleName);
std::unique_ptr<const ModelAdapter> makeWhisperEncoder(std::unique_ptr<Ort::Session> session, int64_t melBands,
                                                       const std::string& bundleName);
std::unique_ptr<const ModelAdapter> makeWhisperDecoder(std::unique_ptr<Ort::Session> session,
                                                       const std::vector<std::array<int64_t, 2>>& alignmentHeads,
                                                       const std::string& bundleName);

// Checking a graph against what an adapter needs.
class GraphCheck {
 public:
  GraphCheck(Ort::Session& session, std::string bundleName);
  const std::string& bundleName() const { return bundleName_; }
  [[noreturn]] void mismatch(const std::string& detail) const;
  bool hasInput(const std::string& name) const { return find(inputs_, name) != nullptr; }
  bool hasOutput(const std::string& name) const { return find(outputs_, name) != nullptr; }
  // The tensor as declared, after checking its element type and rank and every size `want`
  // fixes (-1: any) against the graph's fixed ones.
  const GraphTensorInfo& input(const std::string& name, std::vector<ONNXTensorElementDataType> elements,
                               const std::vector<int64_t>& want) const;
  const GraphTensorInfo& output(const std::string& name, std::vector<ONNXTensorElementDataType> elements,
                                const std::vector<int64_t>& want) const;
  // Fails on a required graph input that `known` does not accept.
  template <class Known>
  void onlyInputs(Known known) const {
    for (const auto& t : inputs_)
      if (!t.overridable && !known(t.name)) mismatch("the graph input \"" + t.name + "\" is not one this adapter feeds");
  }

 private:
  static const GraphTensorInfo* find(const std::vector<GraphTensorInfo>& list, const std::string& name);
  const GraphTensorInfo& check(const std::vector<GraphTensorInfo>& list, const char* what, const std::string& name,
                                    const std::vector<ONNXTensorElementDataType>& elements,
                                    const std::vector<int64_t>& want) const;
  std::string bundleName_;
  std::vector<GraphTensorInfo> inputs_;
  std::vector<GraphTensorInfo> outputs_;
};

// A feature as adapters declare them: a multi-array of a fixed shape.
void declareFeature(ModelDescription& description, bool isInput, const std::string& name, MultiArrayDataType type,
                    std::vector<int64_t> shape);

// A graph output's shape after checking that it is a float32 tensor; `what` names it in errors.
std::vector<int64_t> floatOutputShape(const Ort::Value& value, const std::string& bundleName, const std::string& what);

}  // namespace platform::nn::detail
