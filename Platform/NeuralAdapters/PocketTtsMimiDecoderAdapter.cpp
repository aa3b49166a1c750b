// The published streaming Mimi decoder behind the synthesiser's named-state contract.
//
// Our caller feeds "latent" [1, 32] and the 26 states of kMimiStates by name (float32, in the
// shapes its manifest gives) and reads the audio frame as "var_821" and each state's next value
// under its output name. The export takes `latent` [1, S, 32] and its states as "state_0" ...
// "state_25", in the order its decoder's modules keep them, and returns `audio_frame` and
// "out_state_<i>". Which graph state is which is read from the graph at load: the states are
// taken in kMimiStates' order (or as the option "graphStates" lists them), and each must be of
// the kind its name says (a one-value offset or flag, a floating-point buffer), so that a graph
// whose states are laid out otherwise is refused with what differs rather than decoding noise.
// Integer and boolean states travel to and from our caller as float32 values.

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Platform/NeuralAdapters/GraphStates.hpp"
#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"

namespace platform::nn::detail {
namespace {

using pockettts::kMimiStates;
constexpr int64_t kLatentWidth = 32;

// Why `state` cannot hold the decoder state `name`, or "" when it can.
std::string unfitFor(std::string_view name, const GraphState& state) {
  const bool oneValue = std::all_of(state.dims.begin(), state.dims.end(), [](int64_t d) { return d == 1 || d < 0; });
  if (name.ends_with("_offset") || name.ends_with("_first"))
    return oneValue && state.dims.size() <= 2 ? "" : "one value (an offset or a flag)";
  if (!isFloatingState(state) || state.dims.size() < 2) return "a floating-point buffer of two or more dimensions";
  return "";
}

class MimiDecoder final : public ModelAdapter {
 public:
  MimiDecoder(std::unique_ptr<Ort::Session> session, const std::vector<std::string>& graphStates,
              std::string bundleName)
      : session_(std::move(session)), bundleName_(std::move(bundleName)) {
    const GraphCheck graph(*session_, bundleName_);
    graph.input("latent", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, -1, kLatentWidth});
    graph.output("audio_frame", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, -1, -1});
    std::size_t stateInputs = 0;
    for (const auto& t : graph.inputs()) stateInputs += !t.overridable && t.name != "latent";
    if (stateInputs != kMimiStates.size())
      graph.mismatch("the graph has " + std::to_string(stateInputs) + " states besides \"latent\", the decoder " +
                     std::to_string(kMimiStates.size()) + " (" + std::string(kMimiStates.front().first) + " ... " +
                     std::string(kMimiStates.back().first) + ")");
    for (std::size_t k = 0; k < kMimiStates.size(); ++k) {
      const GraphState state = readState(graph, graphStates[k]);
      const std::string_view name = kMimiStates[k].first;
      if (const std::string want = unfitFor(name, state); !want.empty())
        graph.mismatch("\"" + state.input + "\" is " + describeState(state) + ", which cannot be " + std::string(name) +
                       " (" + want + "): the graph's states are not in the order " +
                       std::string(kMimiStates.front().first) + ", " + std::string(kMimiStates[1].first) + ", ...");
      states_.push_back(state);
    }
    graph.onlyInputs([&](const std::string& input) {
      return input == "latent" ||
             std::any_of(states_.begin(), states_.end(), [&](const GraphState& s) { return s.input == input; });
    });

    declareFeature(description_, true, "latent", MultiArrayDataType::float32, {1, kLatentWidth});
    declareFeature(description_, false, std::string(pockettts::kMimiAudioOutput), MultiArrayDataType::float32, {});
    for (std::size_t k = 0; k < kMimiStates.size(); ++k) {
      const std::string name(kMimiStates[k].first);
      std::vector<int64_t> shape = states_[k].dims;
      for (auto& d : shape) d = std::max<int64_t>(d, 0);
      declareFeature(description_, true, name, MultiArrayDataType::float32, shape);
      // A size the graph leaves open takes whatever the decoder returned for it last.
      auto& constraint = description_.inputDescriptionsByName.at(name).multiArrayConstraint.shapeConstraint;
      constraint.type = ShapeConstraintType::range;
      for (const int64_t d : states_[k].dims) constraint.sizeRangeForDimension.push_back(d < 0 ? SizeRange{0, -1} : SizeRange{d, d});
      declareFeature(description_, false, std::string(kMimiStates[k].second), MultiArrayDataType::float32, {});
    }
    inputNames_.push_back("latent");
    outputNames_.push_back("audio_frame");
    for (const auto& s : states_) {
      inputNames_.push_back(s.input.c_str());
      outputNames_.push_back(s.output.c_str());
    }
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    std::vector<Ort::Value> values;
    const std::vector<float> latent = inputs.at("latent").toFloatVector();
    Ort::AllocatorWithDefaultOptions allocator;
    const std::vector<int64_t> latentShape = {1, 1, kLatentWidth};
    values.push_back(Ort::Value::CreateTensor<float>(allocator, latentShape.data(), latentShape.size()));
    std::memcpy(values.back().GetTensorMutableData<float>(), latent.data(), latent.size() * sizeof(float));
    for (std::size_t k = 0; k < kMimiStates.size(); ++k)
      values.push_back(stateFromArray(inputs.at(std::string(kMimiStates[k].first)), states_[k],
                                      bundleName_ + ": " + std::string(kMimiStates[k].first)));

    std::vector<Ort::Value> outputs = runSession(*session_, inputNames_.data(), values.data(), values.size(),
                                                 outputNames_.data(), outputNames_.size(), bundleName_);
    floatOutputShape(outputs[0], bundleName_, "audio_frame");
    std::vector<MultiArray> out;
    out.push_back(floatArrayOf(std::move(outputs[0]), session_));
    for (std::size_t k = 0; k < kMimiStates.size(); ++k) {
      checkReturnedState(outputs[k + 1], states_[k],
                         bundleName_ + ": " + states_[k].output + " (" + std::string(kMimiStates[k].first) + ")");
      out.push_back(floatArrayOf(std::move(outputs[k + 1]), session_));
    }
    return out;
  }

 private:
  std::shared_ptr<Ort::Session> session_;
  std::string bundleName_;
  std::vector<GraphState> states_;  // in the order of kMimiStates
  std::vector<const char*> inputNames_;
  std::vector<const char*> outputNames_;
  ModelDescription description_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makePocketTtsMimiDecoder(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  std::vector<std::string> graphStates;
  const auto options = nlohmann::json::parse(context.adapter.options, nullptr, false);
  const auto listed = options.is_object() ? options.find("graphStates") : options.end();
  if (options.is_object() && listed != options.end()) {
    if (!listed->is_array() || listed->size() != kMimiStates.size() ||
        !std::all_of(listed->begin(), listed->end(), [](const auto& v) { return v.is_string(); }))
      context.fail(ModelErrc::kBadDescriptor, "the adapter's \"graphStates\" must list " +
                                                  std::to_string(kMimiStates.size()) + " graph input names");
    for (const auto& v : *listed) graphStates.push_back(v.template get<std::string>());
  } else {
    for (std::size_t k = 0; k < kMimiStates.size(); ++k) graphStates.push_back("state_" + std::to_string(k));
  }
  return std::make_unique<MimiDecoder>(context.openGraph(), graphStates, context.bundleName);
}

}  // namespace platform::nn::detail
