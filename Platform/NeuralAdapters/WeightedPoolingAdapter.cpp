#include "Platform/NeuralAdapters/WeightedPoolingAdapter.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralAdapters/PoolingGraphCut.hpp"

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
      cut = cutAtPooling(context.readGraph(kMaxGraphBytes), output.graphName);
    } catch (const std::runtime_error& e) {
      context.fail(ModelErrc::kGraphMismatch, context.graphFileName + ": " + e.what());
    }
    innerInput_ = features.graphName;
    featureMap_ = cut.featureMapName;
    timeAxis_ = cut.timeAxis;
    statistics_ = cut.statisticsName;
    statisticsAxis_ = cut.statisticsAxis;
    tailOutput_ = cut.outputName;

    ModelDescription head;
    FeatureDescription in = features;
    in.name = innerInput_;
    head.inputNames = {in.name};
    head.inputDescriptionsByName.emplace(in.name, in);
    declareFeature(head, false, featureMap_, MultiArrayDataType::float32, {});  // of any shape
    declareFeature(head, false, statistics_, MultiArrayDataType::float32, {});
    head_ = loadGraphFromBytes(cut.head, context.bundle, context.bundleName, std::move(head), context.configuration);

    // One pass over features of the declared shape shows how the graph lays out its statistics
    // (the tail takes them in that shape), and that the graph after the pooling runs on them: a
    // graph that does not fit fails here, at load, not at its first use.
    const MultiArray probe(features.multiArrayConstraint.shape, features.multiArrayConstraint.dataType);
    try {
      const Pooled pooled = runHead(probe);
      (void)layout(pooled);
      ModelDescription tail;
      declareFeature(tail, true, statistics_, MultiArrayDataType::float32, {});
      auto& constraint = tail.inputDescriptionsByName.at(statistics_).multiArrayConstraint.shapeConstraint;
      constraint.type = ShapeConstraintType::range;
      constraint.sizeRangeForDimension.assign(pooled.statistics.shape().size(), SizeRange{1, -1});
      declareFeature(tail, false, tailOutput_, MultiArrayDataType::float32, {});
      tail_ = loadGraphFromBytes(cut.tail, context.bundle, context.bundleName, std::move(tail), context.configuration);
      (void)runTail(pooled.statistics);
    } catch (const ModelError& e) {
      if (e.code() != ModelErrc::kRunFailed) throw;
      context.fail(ModelErrc::kGraphMismatch, context.graphFileName + " does not run as a pooled embedding: " + e.what());
    }
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const MultiArray& weights = inputs.at(weightsName_);
    const Pooled pooled = featureMap(inputs.at(featuresName_));
    const Layout l = layout(pooled);
    const int64_t weightFrames = weights.shape().empty() ? 0 : weights.shape().back();
    const int64_t weightRows = weightFrames > 0 ? weights.count() / weightFrames : 0;
    if (weightFrames < 1 || (weightRows != 1 && weightRows != l.batch))
      fail("the weights " + weights.shapeString() + " do not fit a batch of " + std::to_string(l.batch));

    const std::vector<float> x = pooled.map.toFloatVector();
    const std::vector<float> w = weights.toFloatVector();
    MultiArray statistics(pooled.statistics.shape(), MultiArrayDataType::float32);
    float* out = statistics.data<float>();
    for (int64_t b = 0; b < l.batch; ++b) {
      const float* itemWeights = w.data() + (weightRows == 1 ? 0 : b * weightFrames);
      const auto stats = weightedStatistics(x.data() + b * l.values * l.frames, l.values, l.frames,
                                            resampleLinear(itemWeights, weightFrames, l.frames));
      std::copy(stats.begin(), stats.end(), out + b * 2 * l.values);
    }
    return {runTail(statistics)};
  }

 private:
  struct Pooled {
    MultiArray map;
    MultiArray statistics;  // the graph's own, unweighted: their shape is the tail's input's
  };
  struct Layout {
    int64_t batch = 0, values = 0, frames = 0;
  };

  // The map's sizes, after checking that the graph's own statistics are laid out as ours will be:
  // per item the means, then the standard deviations, each in the map's order, whatever reshapes
  // lie around the concatenation.
  Layout layout(const Pooled& pooled) const {
    const auto& shape = pooled.map.shape();
    const auto rank = static_cast<int64_t>(shape.size());
    if (rank < 3 || (timeAxis_ >= 0 && timeAxis_ != rank - 1))
      fail("the pooled feature map has shape " + pooled.map.shapeString() + ", not batch x values x frames");
    Layout l{shape[0], 0, shape.back()};
    l.values = pooled.map.count() / std::max<int64_t>(1, l.batch * l.frames);
    const auto& statistics = pooled.statistics.shape();
    const auto statisticsRank = static_cast<int64_t>(statistics.size());
    if (l.frames < 1 || statisticsRank < 2 || statistics[0] != l.batch ||
        (statisticsAxis_ < 0 ? statisticsAxis_ + statisticsRank : statisticsAxis_) != 1 ||
        pooled.statistics.count() != l.batch * 2 * l.values)
      fail("the graph's pooled statistics " + pooled.statistics.shapeString() +
           " are not the mean and standard deviation of its feature map " + pooled.map.shapeString());
    return l;
  }

  Pooled runHead(const MultiArray& features) const {
    const auto result = head_->prediction(DictionaryFeatureProvider{{innerInput_, features}});
    return {*result.multiArray(featureMap_), *result.multiArray(statistics_)};
  }

  MultiArray runTail(const MultiArray& statistics) const {
    return *tail_->prediction(DictionaryFeatureProvider{{statistics_, statistics}}).multiArray(tailOutput_);
  }

  // Callers pool every speaker of a window over the same features, one prediction each: the
  // head (nearly all the work) runs once for them, and again only when the values change.
  Pooled featureMap(const MultiArray& features) const {
    std::vector<float> values = features.toFloatVector();
    {
      std::lock_guard lock(cacheMutex_);
      if (cachedShape_ == features.shape() && cachedFeatures_ == values) return cached_;
    }
    Pooled pooled = runHead(features);
    std::lock_guard lock(cacheMutex_);
    cachedShape_ = features.shape();
    cachedFeatures_ = std::move(values);
    cached_ = pooled;
    return pooled;
  }

  [[noreturn]] void fail(const std::string& detail) const {
    throw ModelError(ModelErrc::kRunFailed, bundleName_ + ": " + detail);
  }

  std::string bundleName_;
  ModelDescription description_;
  std::string weightsName_, featuresName_, outputName_, innerInput_, featureMap_, statistics_, tailOutput_;
  std::optional<Model> head_, tail_;
  int64_t timeAxis_ = -1, statisticsAxis_ = 1;
  mutable std::mutex cacheMutex_;
  mutable std::vector<int64_t> cachedShape_;
  mutable std::vector<float> cachedFeatures_;
  mutable Pooled cached_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeWeightedPoolingAdapter(const AdapterContext& context) {
  return std::make_unique<WeightedPoolingAdapter>(context);
}

}  // namespace detail
}  // namespace platform::nn
