#include "Platform/NeuralRuntime/WeightedPoolingAdapter.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Platform/NeuralRuntime/ModelAdapter.hpp"
#include "Platform/NeuralRuntime/PoolingGraphCut.hpp"

namespace platform::nn {

std::vector<double> resampleLinear(const float* values, int64_t count, int64_t length) {
  std::vector<double> out(static_cast<std::size_t>(std::max<int64_t>(length, 0)));
  if (count <= 0) return out;
  const double step = static_cast<double>(count) / static_cast<double>(length);
  for (int64_t i = 0; i < length; ++i) {
    const double position = std::clamp((i + 0.5) * step - 0.5, 0.0, static_cast<double>(count - 1));
    const auto below = static_cast<int64_t>(position);
    const int64_t above = std::min(below + 1, count - 1);
    const double t = position - static_cast<double>(below);
    out[i] = (1.0 - t) * values[below] + t * values[above];
  }
  return out;
}

std::vector<double> weightedStatistics(const float* map, int64_t rows, int64_t frames,
                                       const std::vector<double>& weights) {
  constexpr double kGuard = 1e-8;
  double v1 = 0, v2 = 0;
  for (int64_t t = 0; t < frames; ++t) {
    v1 += weights[t];
    v2 += weights[t] * weights[t];
  }
  const double meanDenominator = v1 + kGuard;
  const double varianceDenominator = v1 - v2 / meanDenominator + kGuard;
  std::vector<double> stats(static_cast<std::size_t>(2 * rows));
  for (int64_t r = 0; r < rows; ++r) {
    const float* x = map + r * frames;
    double sum = 0;
    for (int64_t t = 0; t < frames; ++t) sum += weights[t] * x[t];
    const double mean = sum / meanDenominator;
    double squares = 0;
    for (int64_t t = 0; t < frames; ++t) squares += weights[t] * (x[t] - mean) * (x[t] - mean);
    stats[r] = mean;
    stats[rows + r] = std::sqrt(std::max(squares / varianceDenominator, 0.0));
  }
  return stats;
}

namespace detail {
namespace {

// The graph is read whole to be cut; the published one is 26.5 MB.
constexpr std::uintmax_t kMaxGraphBytes = std::uintmax_t{1} << 30;

class WeightedPoolingAdapter final : public ModelAdapter {
 public:
  explicit WeightedPoolingAdapter(const AdapterContext& context)
      : bundleName_(context.bundleName), description_(context.declared) {
    weightsName_ = context.textOption("weights", "weights");
    const auto& d = description_;
    context.input(weightsName_);
    if (d.inputNames.size() != 2 || d.outputNames.size() != 1)
      context.fail(ModelErrc::kBadDescriptor, "weighted pooling takes features and weights and gives one output");
    featuresName_ = d.inputNames[0] == weightsName_ ? d.inputNames[1] : d.inputNames[0];
    outputName_ = d.outputNames[0];
    const FeatureDescription& features = context.input(featuresName_);
    const FeatureDescription& output = context.output(outputName_);
    if (output.multiArrayConstraint.dataType != MultiArrayDataType::float32)
      context.fail(ModelErrc::kBadDescriptor, "the embedding output must be float32");

    PoolingGraphCut cut;
    try {
      cut = cutBeforePooling(context.readGraph(kMaxGraphBytes), output.graphName);
    } catch (const std::runtime_error& e) {
      context.fail(ModelErrc::kGraphMismatch, context.graphFileName + ": " + e.what());
    }
    ModelDescription inner;
    FeatureDescription in = features;
    in.name = features.graphName;
    inner.inputNames = {in.name};
    inner.inputDescriptionsByName.emplace(in.name, in);
    declareFeature(inner, false, cut.featureMapName, MultiArrayDataType::float32, {});  // of any shape
    graph_ = loadGraphFromBytes(cut.graph, context.bundle, context.bundleName, std::move(inner), context.configuration);
    innerInput_ = in.name;
    featureMap_ = cut.featureMapName;
    timeAxis_ = cut.timeAxis;
    rows_ = cut.embeddingSize;
    columns_ = cut.statisticsSize;
    weight_ = std::move(cut.weight);
    bias_ = std::move(cut.bias);
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const MultiArray& weights = inputs.at(weightsName_);
    const MultiArray map = featureMap(inputs.at(featuresName_));
    const auto& shape = map.shape();
    const auto rank = static_cast<int64_t>(shape.size());
    if (rank < 3 || (timeAxis_ >= 0 && timeAxis_ != rank - 1))
      fail("the pooled feature map has shape " + map.shapeString() + ", not batch x values x frames");
    const int64_t batch = shape[0];
    const int64_t frames = shape.back();
    const int64_t values = map.count() / std::max<int64_t>(1, batch * frames);
    if (frames < 1 || 2 * values != columns_)
      fail("the pooled feature map " + map.shapeString() + " does not fit the linear layer of " +
           std::to_string(columns_) + " statistics");
    const int64_t weightFrames = weights.shape().empty() ? 0 : weights.shape().back();
    const int64_t weightRows = weightFrames > 0 ? weights.count() / weightFrames : 0;
    if (weightFrames < 1 || (weightRows != 1 && weightRows != batch))
      fail("the weights " + weights.shapeString() + " do not fit a batch of " + std::to_string(batch));

    const std::vector<float> x = map.toFloatVector();
    const std::vector<float> w = weights.toFloatVector();
    MultiArray embedding({batch, rows_}, MultiArrayDataType::float32);
    float* out = embedding.data<float>();
    for (int64_t b = 0; b < batch; ++b) {
      const float* itemWeights = w.data() + (weightRows == 1 ? 0 : b * weightFrames);
      const auto stats = weightedStatistics(x.data() + b * values * frames, values, frames,
                                            resampleLinear(itemWeights, weightFrames, frames));
      for (int64_t r = 0; r < rows_; ++r) {
        const float* row = weight_.data() + r * columns_;
        double sum = bias_[r];
        for (int64_t c = 0; c < columns_; ++c) sum += row[c] * stats[c];
        out[b * rows_ + r] = static_cast<float>(sum);
      }
    }
    return {embedding};
  }

 private:
  // Callers pool every speaker of a window over the same features, one prediction each: the
  // graph (nearly all the work) runs once for them, and again only when the values change.
  MultiArray featureMap(const MultiArray& features) const {
    std::vector<float> values = features.toFloatVector();
    {
      std::lock_guard lock(cacheMutex_);
      if (cachedShape_ == features.shape() && cachedFeatures_ == values) return cachedMap_;
    }
    const auto result = graph_->prediction(DictionaryFeatureProvider{{innerInput_, features}});
    MultiArray map = *result.multiArray(featureMap_);
    std::lock_guard lock(cacheMutex_);
    cachedShape_ = features.shape();
    cachedFeatures_ = std::move(values);
    cachedMap_ = map;
    return map;
  }

  [[noreturn]] void fail(const std::string& detail) const {
    throw ModelError(ModelErrc::kRunFailed, bundleName_ + ": " + detail);
  }

  std::string bundleName_;
  ModelDescription description_;
  std::string weightsName_, featuresName_, outputName_, innerInput_, featureMap_;
  std::optional<Model> graph_;
  int64_t timeAxis_ = -1, rows_ = 0, columns_ = 0;
  std::vector<float> weight_, bias_;
  mutable std::mutex cacheMutex_;
  mutable std::vector<int64_t> cachedShape_;
  mutable std::vector<float> cachedFeatures_;
  mutable MultiArray cachedMap_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeWeightedPoolingAdapter(const AdapterContext& context) {
  return std::make_unique<WeightedPoolingAdapter>(context);
}

}  // namespace detail
}  // namespace platform::nn
