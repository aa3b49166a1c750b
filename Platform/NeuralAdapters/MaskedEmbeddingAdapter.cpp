// The "masked-embedding" adapter: a speaker embedding of one row of audio under one row of frame
// weights, made by chaining two bundles described inside this one, each loaded as a bundle of its
// own (its adapter, its graph in this bundle's folder):
//   "frontEnd":  samples -> features, one input and one output (a filter bank, say);
//   "embedding": the front end's output and frame weights -> the embedding, two inputs and one
//                output (a graph cut at its pooling with a pooling that weighs frames, say).
// Each is an object laid out as a bundle descriptor ("adapter", "inputs", "outputs", "graph"; the
// format and version are implied; a stage that names no graph takes this bundle's).
//
// Inputs: "waveform" [rows, samples] and "mask" [rows, frames] (names: the options "waveform" and
// "mask"); only row 0 of each is read, as the stages' inputs of their ranks ([1, 1, samples] for a
// filter bank). Output: the embedding stage's output.

#include <nlohmann/json.hpp>

#include "Platform/NeuralAdapters/AdapterKinds.hpp"

namespace platform::nn::detail {
namespace {

using nlohmann::json;

class MaskedEmbeddingAdapter final : public ModelAdapter {
 public:
  explicit MaskedEmbeddingAdapter(const AdapterContext& context) : description_(context.declared) {
    waveformName_ = context.textOption("waveform", "waveform");
    maskName_ = context.textOption("mask", "mask");
    const auto& d = description_;
    if (d.inputNames.size() != 2 || d.outputNames.size() != 1)
      context.fail(ModelErrc::kBadDescriptor, "a masked embedding takes a waveform and a mask and gives one output");
    for (const auto* name : {&waveformName_, &maskName_})
      if (context.input(*name).multiArrayConstraint.shape.size() != 2)
        context.fail(ModelErrc::kBadDescriptor, "\"" + *name + "\" must be declared [rows, values]");
    outputName_ = d.outputNames[0];

    frontEnd_ = stage(context, "frontEnd");
    embedding_ = stage(context, "embedding");
    const auto& front = frontEnd_->modelDescription();
    const auto& pooled = embedding_->modelDescription();
    if (front.inputNames.size() != 1 || front.outputNames.size() != 1)
      context.fail(ModelErrc::kBadDescriptor, "the front end must take one input and give one output");
    featuresName_ = front.outputNames[0];
    if (pooled.inputNames.size() != 2 || pooled.outputNames.size() != 1 ||
        !pooled.inputDescriptionsByName.count(featuresName_))
      context.fail(ModelErrc::kBadDescriptor, "the embedding must take the front end's \"" + featuresName_ +
                                                  "\" and the weights, and give one output");
    weightsName_ = pooled.inputNames[0] == featuresName_ ? pooled.inputNames[1] : pooled.inputNames[0];
    audioRank_ = front.inputDescriptionsByName.at(front.inputNames[0]).multiArrayConstraint.shape.size();
    weightsRank_ = pooled.inputDescriptionsByName.at(weightsName_).multiArrayConstraint.shape.size();
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const MultiArray audio = firstRow(inputs.at(waveformName_), audioRank_);
    const auto features = frontEnd_->prediction(DictionaryFeatureProvider{{frontEnd_->modelDescription().inputNames[0], audio}});
    const auto result = embedding_->prediction(DictionaryFeatureProvider{
        {featuresName_, *features.multiArray(featuresName_)},
        {weightsName_, firstRow(inputs.at(maskName_), weightsRank_)}});
    return {*result.multiArray(embedding_->modelDescription().outputNames[0])};
  }

 private:
  // The stage `key` of the options, loaded as a bundle in this bundle's folder.
  static Model stage(const AdapterContext& context, const std::string& key) {
    json options = json::parse(context.adapter.options, nullptr, false);
    if (!options.is_object() || !options.contains(key) || !options[key].is_object())
      context.fail(ModelErrc::kBadDescriptor, "the adapter needs \"" + key + "\", a bundle descriptor");
    json descriptor = options[key];
    descriptor["format"] = kDescriptorFormat;
    descriptor["version"] = 1;
    const std::string name = context.bundleName + " (" + key + ")";
    BundleDescriptor parsed = parseBundleDescriptor(descriptor.dump(), name);
    if (parsed.adapter && parsed.adapter->kind == "masked-embedding")
      context.fail(ModelErrc::kBadDescriptor, "\"" + key + "\" cannot be a masked embedding itself");
    if (parsed.adapter && parsed.graphFileName.empty()) parsed.graphFileName = context.graphFileName;
    return loadBundle(std::move(parsed), context.bundle, name, context.configuration);
  }

  // Row 0 of a [rows, values] array, as an array of `rank` whose last axis holds the values.
  static MultiArray firstRow(const MultiArray& rows, std::size_t rank) {
    const int64_t values = rows.shape().back();
    std::vector<int64_t> shape(std::max<std::size_t>(rank, 1), 1);
    shape.back() = values;
    std::vector<float> all = rows.toFloatVector();
    all.resize(static_cast<std::size_t>(values));
    MultiArray row(std::move(shape), MultiArrayDataType::float32);
    row.assign(all);
    return row;
  }

  ModelDescription description_;
  std::string waveformName_, maskName_, outputName_, featuresName_, weightsName_;
  std::optional<Model> frontEnd_, embedding_;
  std::size_t audioRank_ = 0, weightsRank_ = 0;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeMaskedEmbeddingAdapter(const AdapterContext& context) {
  return std::make_unique<MaskedEmbeddingAdapter>(context);
}

}  // namespace platform::nn::detail
