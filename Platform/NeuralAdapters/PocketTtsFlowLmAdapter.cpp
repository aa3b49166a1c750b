// The published flow-LM graph behind the synthesiser's two single-step models.
//
// Our caller primes a cache one token at a time through `cond_step` ("conditioning" [1, 1, 1024]:
// a voice-prompt frame or a text token's embedding) and then advances it one frame at a time
// through `flowlm_step` ("sequence" [1, 1, 32], the last latent or NaN for the first frame, and
// "bos_emb" [32]), threading six cache and six position tensors from each step's outputs into the
// next step's inputs; a new cache starts at position 0.
//
// The export is one graph for both: `sequence` [1, S, 32] and `text_embeddings` [1, T, 1024] are
// appended to its states "state_<i>" (the attention caches of its 1000 positions and their step
// counters) and it returns `conditioning` and `eos_logit` for the last position with the states'
// next values as "out_state_<i>". So the two bundles share one session, and the real states stay
// here: a cache the caller passes is a small handle to them (each step returns new handles, and
// a sequence lives as long as its handles), and the positions we return count what it holds. A
// step at position 0 starts a new sequence; any other must pass the handles and position of the
// step before. A conditioning step feeds the token as the graph's `text_embeddings` (and no
// sequence), a frame step the latent as its `sequence` (and no text), with NaN values replaced by
// "bos_emb" (the graph's own start latent, which the export also puts there itself). Steps past
// the graph's positions are refused.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "Platform/NeuralAdapters/GraphStates.hpp"
#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"

namespace platform::nn::detail {
namespace {

using namespace pockettts;
constexpr int64_t kLayers = 6;
constexpr int64_t kLatentWidth = 32;
constexpr int64_t kTokenWidth = 1024;
// The handle shape our callers' caches start as (their own layout); handles are [1, 1, 1, 1, 1].
const std::vector<int64_t> kCallerCacheShape = {2, 1, 512, 16, 64};

// The graph, opened once for both steps (their bundles hold the same file).
struct FlowGraph {
  std::unique_ptr<Ort::Session> session;
  std::string bundleName;
  std::vector<GraphState> states;
  std::vector<std::string> inputNames;   // sequence, text_embeddings, then the states
  std::vector<std::string> outputNames;  // conditioning, eos_logit, then the states
  int64_t positions = 0;

  bool sameStates(const FlowGraph& other) const {
    if (states.size() != other.states.size()) return false;
    for (std::size_t i = 0; i < states.size(); ++i)
      if (states[i].element != other.states[i].element || states[i].dims != other.states[i].dims) return false;
    return true;
  }
};

// One cache of a caller: the graph's states after `length` positions.
struct Sequence {
  std::mutex mutex;
  std::shared_ptr<const FlowGraph> graph;
  std::vector<Ort::Value> states;
  int64_t length = 0;
};

// Every live sequence of the process, found by the first cache handle its last step returned.
class Sequences {
 public:
  std::shared_ptr<Sequence> find(const MultiArray& handle) {
    std::lock_guard lock(mutex_);
    std::erase_if(live_, [](const Entry& e) { return e.sequence.expired(); });
    const auto identity = handle.lifetime();
    for (const auto& entry : live_)
      if (MultiArray::sameLifetime(entry.handle, identity)) return entry.sequence.lock();
    return nullptr;
  }
  void bind(const std::shared_ptr<Sequence>& sequence, const MultiArray& handle) {
    std::lock_guard lock(mutex_);
    for (auto& entry : live_)
      if (!entry.sequence.owner_before(sequence) && !sequence.owner_before(entry.sequence)) {
        entry.handle = handle.lifetime();
        return;
      }
    live_.push_back({sequence, handle.lifetime()});
  }

 private:
  struct Entry {
    std::weak_ptr<Sequence> sequence;
    std::weak_ptr<const void> handle;
  };
  std::mutex mutex_;
  std::vector<Entry> live_;
};

Sequences& sequences() {
  static Sequences instance;
  return instance;
}

std::shared_ptr<const FlowGraph> openFlowGraph(const AdapterContext& context, int64_t positions) {
  auto graph = std::make_shared<FlowGraph>();
  graph->session = context.openGraph();
  graph->bundleName = context.bundleName;
  const GraphCheck check(*graph->session, context.bundleName);
  check.input("sequence", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, -1, kLatentWidth});
  check.input("text_embeddings", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, -1, kTokenWidth});
  for (const char* output : {"conditioning", "eos_logit"}) {
    const auto it = std::find_if(check.outputs().begin(), check.outputs().end(),
                                 [&](const GraphTensorInfo& t) { return t.name == output; });
    if (it == check.outputs().end() || !it->isTensor || it->element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      check.mismatch(std::string("the graph has no float32 output \"") + output + "\"");
  }
  graph->states = readNumberedStates(check, "state_");
  if (graph->states.empty()) check.mismatch("the graph has no states \"state_0\", ... (not the streaming flow model)");
  check.onlyInputs([&](const std::string& name) {
    return name == "sequence" || name == "text_embeddings" ||
           std::any_of(graph->states.begin(), graph->states.end(), [&](const GraphState& s) { return s.input == name; });
  });
  const bool holds = std::any_of(graph->states.begin(), graph->states.end(), [&](const GraphState& s) {
    return isFloatingState(s) && std::find(s.dims.begin(), s.dims.end(), positions) != s.dims.end();
  });
  if (!holds) {
    std::string layout;
    for (const auto& s : graph->states) layout += (layout.empty() ? "" : ", ") + describeState(s);
    check.mismatch("no state of the graph holds " + std::to_string(positions) + " positions (its states are " + layout + ")");
  }
  graph->positions = positions;
  graph->inputNames = {"sequence", "text_embeddings"};
  graph->outputNames = {"conditioning", "eos_logit"};
  for (const auto& s : graph->states) {
    graph->inputNames.push_back(s.input);
    graph->outputNames.push_back(s.output);
  }
  return graph;
}

// The graph of a bundle, shared by the bundles that hold the same file (hard links of one).
std::shared_ptr<const FlowGraph> sharedFlowGraph(const AdapterContext& context, int64_t positions) {
  struct stat info{};
  const auto path = context.graph();
  if (::stat(path.c_str(), &info) != 0) return openFlowGraph(context, positions);
  using Key = std::tuple<dev_t, ino_t, off_t, int64_t, int, int>;
  const Key key{info.st_dev, info.st_ino, info.st_size, positions, context.configuration.intraOpThreads,
                static_cast<int>(context.configuration.computeUnits)};
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<const FlowGraph>> open;
  std::lock_guard lock(mutex);
  if (auto graph = open[key].lock()) return graph;
  auto graph = openFlowGraph(context, positions);
  open[key] = graph;
  return graph;
}

class FlowLm final : public ModelAdapter {
 public:
  FlowLm(std::shared_ptr<const FlowGraph> graph, bool latentStep)
      : graph_(std::move(graph)), latentStep_(latentStep) {
    if (latentStep_) {
      declareFeature(description_, true, "sequence", MultiArrayDataType::float32, {1, 1, kLatentWidth});
      declareFeature(description_, true, "bos_emb", MultiArrayDataType::float32, {kLatentWidth});
    } else {
      declareFeature(description_, true, "conditioning", MultiArrayDataType::float32, {1, 1, kTokenWidth});
    }
    for (int64_t i = 0; i < kLayers; ++i) {
      const std::string cache = "cache" + std::to_string(i);
      declareFeature(description_, true, cache, MultiArrayDataType::float32, kCallerCacheShape);
      auto& constraint = description_.inputDescriptionsByName.at(cache).multiArrayConstraint.shapeConstraint;
      constraint.type = ShapeConstraintType::range;
      for (const int64_t d : kCallerCacheShape) constraint.sizeRangeForDimension.push_back({1, d});
      declareFeature(description_, true, "position" + std::to_string(i), MultiArrayDataType::float32, {1});
    }
    if (latentStep_) {
      declareFeature(description_, false, "input", MultiArrayDataType::float32, {1, kTokenWidth});
      declareFeature(description_, false, "var_2582", MultiArrayDataType::float32, {1});
    }
    const auto& positionOutputs = latentStep_ ? kFlowStepPositionOutputs : kCondStepPositionOutputs;
    for (int64_t i = 0; i < kLayers; ++i) {
      declareFeature(description_, false, std::string(kCacheOutputs[i]), MultiArrayDataType::float32, {1, 1, 1, 1, 1});
      declareFeature(description_, false, std::string(positionOutputs[i]), MultiArrayDataType::float32, {1});
    }
    description_.metadata[kCachePositionsMetadata] = std::to_string(graph_->positions);
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const int64_t position = positionOf(inputs);
    std::shared_ptr<Sequence> sequence;
    if (position == 0) {
      sequence = std::make_shared<Sequence>();
      sequence->graph = graph_;
      for (const auto& s : graph_->states) sequence->states.push_back(initialState(s));
    } else {
      sequence = sequences().find(inputs.at("cache0"));
      if (!sequence)
        fail(ModelErrc::kBadInput, "cache0 is not the cache this model returned at the step before (each step takes "
                                   "the caches and positions of the one before, and a new cache starts at position 0)");
    }

    std::lock_guard lock(sequence->mutex);
    if (sequence->length != position)
      fail(ModelErrc::kBadInput, "position " + std::to_string(position) + " does not follow the " +
                                     std::to_string(sequence->length) + " positions this cache holds");
    if (!sequence->graph->sameStates(*graph_))
      fail(ModelErrc::kBadInput, "the cache was made by a flow model whose states differ from this one's");
    if (position >= graph_->positions)
      fail(ModelErrc::kBadInput, "the flow model's cache holds " + std::to_string(graph_->positions) +
                                     " positions, which a voice prompt, the text of a chunk and its frames take "
                                     "together: this step would need one more");

    std::vector<Ort::Value> outputs = run(inputs, *sequence);
    std::vector<MultiArray> out;
    if (latentStep_) {
      out.push_back(lastRow(outputs[0], kTokenWidth, "conditioning"));
      out.push_back(lastRow(outputs[1], 1, "eos_logit"));
    }
    for (std::size_t i = 0; i < graph_->states.size(); ++i)
      checkReturnedState(outputs[2 + i], graph_->states[i], graph_->bundleName + ": " + graph_->states[i].output);
    std::vector<Ort::Value> next;
    for (std::size_t i = 0; i < graph_->states.size(); ++i) next.push_back(std::move(outputs[2 + i]));
    sequence->states = std::move(next);
    sequence->length = position + 1;

    std::vector<MultiArray> handles;
    for (int64_t i = 0; i < kLayers; ++i) {
      // A handle owns its sequence, so the states go with the caller's last handle.
      auto* cell = new float(0.0f);
      MultiArray handle(cell, {1, 1, 1, 1, 1}, MultiArrayDataType::float32, {1, 1, 1, 1, 1},
                        [sequence](void* data) { delete static_cast<float*>(data); });
      MultiArray count({1}, MultiArrayDataType::float32);
      count.set(0, static_cast<double>(sequence->length));
      out.push_back(handle);
      out.push_back(count);
      handles.push_back(handle);
    }
    sequences().bind(sequence, handles.front());
    return out;
  }

 private:
  [[noreturn]] void fail(ModelErrc code, const std::string& detail) const {
    throw ModelError(code, graph_->bundleName + ": " + detail);
  }

  // The position our caller passes: the same whole number in every layer.
  int64_t positionOf(const Arrays& inputs) const {
    const double first = inputs.at("position0").at(0);
    if (!std::isfinite(first) || first < 0 || first != std::floor(first) || first > 1e9)
      fail(ModelErrc::kBadInput, "position0 holds " + std::to_string(first) + ", not a position");
    for (int64_t i = 1; i < kLayers; ++i)
      if (inputs.at("position" + std::to_string(i)).at(0) != first)
        fail(ModelErrc::kBadInput, "the layers' positions differ (position0 " + std::to_string(first) + ", position" +
                                       std::to_string(i) + " " + std::to_string(inputs.at("position" + std::to_string(i)).at(0)) +
                                       "): they come from one step");
    return static_cast<int64_t>(first);
  }

  std::vector<Ort::Value> run(const Arrays& inputs, Sequence& sequence) const {
    Ort::AllocatorWithDefaultOptions allocator;
    const std::vector<int64_t> sequenceShape = {1, latentStep_ ? 1 : 0, kLatentWidth};
    const std::vector<int64_t> textShape = {1, latentStep_ ? 0 : 1, kTokenWidth};
    std::vector<Ort::Value> values;
    values.push_back(Ort::Value::CreateTensor<float>(allocator, sequenceShape.data(), sequenceShape.size()));
    values.push_back(Ort::Value::CreateTensor<float>(allocator, textShape.data(), textShape.size()));
    if (latentStep_) {
      const std::vector<float> latent = inputs.at("sequence").toFloatVector();
      const std::vector<float> start = inputs.at("bos_emb").toFloatVector();
      float* to = values[0].GetTensorMutableData<float>();
      for (int64_t j = 0; j < kLatentWidth; ++j) to[j] = std::isnan(latent[j]) ? start[j] : latent[j];
    } else {
      const std::vector<float> token = inputs.at("conditioning").toFloatVector();
      std::memcpy(values[1].GetTensorMutableData<float>(), token.data(), token.size() * sizeof(float));
    }
    // The states are fed as views: the graph's outputs are new tensors, and the states are
    // replaced by them only once the step has succeeded.
    for (auto& state : sequence.states) values.push_back(viewOf(state));
    std::vector<const char*> inputNames;
    for (const auto& n : graph_->inputNames) inputNames.push_back(n.c_str());
    std::vector<const char*> outputNames;
    for (const auto& n : graph_->outputNames) outputNames.push_back(n.c_str());
    return runSession(*graph_->session, inputNames.data(), values.data(), values.size(), outputNames.data(),
                      outputNames.size(), graph_->bundleName);
  }

  // The values of the last position of an output whose rows are `width` wide.
  MultiArray lastRow(const Ort::Value& value, int64_t width, const std::string& what) const {
    floatOutputShape(value, graph_->bundleName, what);
    const auto count = static_cast<int64_t>(value.GetTensorTypeAndShapeInfo().GetElementCount());
    if (count < width || count % width != 0)
      fail(ModelErrc::kBadOutput, what + " holds " + std::to_string(count) + " values, not rows of " + std::to_string(width));
    MultiArray row({1, width}, MultiArrayDataType::float32);
    std::memcpy(row.data<float>(), value.GetTensorData<float>() + (count - width), static_cast<std::size_t>(width) * sizeof(float));
    if (width == 1) return MultiArray::view(row, 0, {1});
    return row;
  }

  std::shared_ptr<const FlowGraph> graph_;
  bool latentStep_;
  ModelDescription description_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makePocketTtsFlowLm(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  const std::string step = context.textOption("step", "");
  if (step != "conditioning" && step != "latent")
    context.fail(ModelErrc::kBadDescriptor, "the adapter's \"step\" must be \"conditioning\" or \"latent\"");
  const int64_t positions = context.integerOption("positions", std::nullopt, 1, int64_t{1} << 20);
  return std::make_unique<FlowLm>(sharedFlowGraph(context, positions), step == "latent");
}

}  // namespace platform::nn::detail
