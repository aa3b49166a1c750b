// "pre-encode-cache": a cache-aware streaming encoder whose callers hand it the frames before the
// window as an input of its own ("pre_cache" [1, bands, P]) while the published export takes them
// in front of the window. The window is the F new frames of one streaming step, of one shape, as
// the export was traced for P + F frames; the steps are adjacent. The adapter joins the pre-cache
// onto the signal ([1, bands, P + F], length P plus the caller's), runs the graph on the joined
// window with every other feature mapped as the descriptor says (its caches among them), and
// returns the joined window's last P frames, those just before the next step's, as the next
// pre-cache ("new_pre_cache") beside the graph's outputs. A graph that declares another number of
// frames is refused at load, and so is a window of several shapes (a bundle laid out for
// overlapping windows, which the export was not traced for).
//
// Options: "preCache", "newPreCache", "signal", "length": the features in those roles (defaults
// "pre_cache", "new_pre_cache", "audio_signal", "audio_length").

#include <algorithm>

#include "Platform/NeuralRuntime/ElementCopy.hpp"
#include "Platform/NeuralAdapters/AdapterKinds.hpp"

namespace platform::nn::detail {
namespace {

class PreEncodeCacheAdapter final : public ModelAdapter {
 public:
  explicit PreEncodeCacheAdapter(const AdapterContext& context)
      : bundleName_(context.bundleName), description_(context.declared) {
    preCache_ = context.textOption("preCache", "pre_cache");
    newPreCache_ = context.textOption("newPreCache", "new_pre_cache");
    signal_ = context.textOption("signal", "audio_signal");
    length_ = context.textOption("length", "audio_length");
    const auto& pre = context.input(preCache_).multiArrayConstraint;
    const FeatureDescription& signal = context.input(signal_);
    const auto& length = context.input(length_).multiArrayConstraint;
    const FeatureDescription& out = context.output(newPreCache_);
    const auto& window = signal.multiArrayConstraint.shape;
    if (pre.dataType != MultiArrayDataType::float32 || pre.shape.size() != 3 || pre.shape[0] != 1 || pre.shape[2] < 1 ||
        pre.shapeConstraint.type != ShapeConstraintType::unspecified)
      context.fail(ModelErrc::kBadDescriptor, "\"" + preCache_ + "\" must be a float32 array [1, bands, frames] of one shape");
    if (window.size() != 3 || window[0] != 1 || window[1] != pre.shape[1] || window[2] < 1 ||
        signal.multiArrayConstraint.shapeConstraint.type != ShapeConstraintType::unspecified)
      context.fail(ModelErrc::kBadDescriptor, "\"" + signal_ + "\" must be [1, " + std::to_string(pre.shape[1]) +
                                                  ", frames] of one shape: the new frames of one step");
    if (length.shape != std::vector<int64_t>{1} || isFloating(kindOf(length.dataType)))
      context.fail(ModelErrc::kBadDescriptor, "\"" + length_ + "\" must be one integer");
    if (out.multiArrayConstraint.dataType != MultiArrayDataType::float32)
      context.fail(ModelErrc::kBadDescriptor, "\"" + newPreCache_ + "\" must be float32");
    bands_ = pre.shape[1];
    frames_ = pre.shape[2];
    description_.outputDescriptionsByName.at(newPreCache_).multiArrayConstraint.shape = pre.shape;

    // The graph sees the joined window: the pre-cache frames more than the caller's window.
    ModelDescription inner;
    for (const auto& name : description_.inputNames) {
      if (name == preCache_) continue;
      FeatureDescription f = description_.inputDescriptionsByName.at(name);
      if (name == signal_) f.multiArrayConstraint.shape[2] += frames_;
      inner.inputNames.push_back(name);
      inner.inputDescriptionsByName.emplace(name, std::move(f));
    }
    for (const auto& name : description_.outputNames) {
      if (name == newPreCache_) continue;
      inner.outputNames.push_back(name);
      inner.outputDescriptionsByName.emplace(name, description_.outputDescriptionsByName.at(name));
    }
    graph_ = loadGraphFile(context.graph(), context.bundleName, std::move(inner), context.configuration);
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const MultiArray& signal = inputs.at(signal_);
    const int64_t window = signal.shape()[2];
    const int64_t valid = static_cast<int64_t>(inputs.at(length_).at(0));
    if (valid < 0 || valid > window)
      throw ModelError(ModelErrc::kBadInput, bundleName_ + ": \"" + length_ + "\" is " + std::to_string(valid) +
                                                 " for a window of " + std::to_string(window) + " frames");
    const std::vector<float> pre = inputs.at(preCache_).toFloatVector();
    const std::vector<float> frames = signal.toFloatVector();
    const int64_t joinedFrames = frames_ + window;
    MultiArray joined({1, bands_, joinedFrames}, MultiArrayDataType::float32);
    float* row = joined.data<float>();
    for (int64_t b = 0; b < bands_; ++b, row += joinedFrames) {
      std::copy_n(pre.data() + b * frames_, frames_, row);
      std::copy_n(frames.data() + b * window, window, row + frames_);
    }
    MultiArray length({1}, MultiArrayDataType::int32);
    length.set(0, static_cast<double>(frames_ + valid));

    DictionaryFeatureProvider graphInputs;
    for (const auto& [name, array] : inputs)
      if (name != preCache_) graphInputs.set(name, array);
    graphInputs.set(signal_, joined);
    graphInputs.set(length_, length);
    const DictionaryFeatureProvider result = graph_->prediction(graphInputs);

    MultiArray next({1, bands_, frames_}, MultiArrayDataType::float32);
    float* to = next.data<float>();
    for (int64_t b = 0; b < bands_; ++b)
      std::copy_n(joined.data<float>() + b * joinedFrames + window, frames_, to + b * frames_);
    std::vector<MultiArray> out;
    for (const auto& name : description_.outputNames) out.push_back(name == newPreCache_ ? next : *result.multiArray(name));
    return out;
  }

 private:
  std::string bundleName_;
  ModelDescription description_;
  std::string preCache_, newPreCache_, signal_, length_;
  int64_t bands_ = 0, frames_ = 0;
  std::optional<Model> graph_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makePreEncodeCacheAdapter(const AdapterContext& context) {
  return std::make_unique<PreEncodeCacheAdapter>(context);
}

}  // namespace platform::nn::detail
