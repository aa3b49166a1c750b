#include "Platform/NeuralAdapters/PoolingGraphCut.hpp"

#include <onnx/onnx_pb.h>

#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/NeuralAdapters/OnnxTensors.hpp"

namespace platform::nn {
namespace {

// Bounds what a hostile graph's constants can make us read (2^26 values).
constexpr int64_t kMaxConstantValues = int64_t{1} << 26;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

class Graph {
 public:
  explicit Graph(const onnx::GraphProto& graph) : graph_(graph) {
    for (int i = 0; i < graph.node_size(); ++i)
      for (const auto& out : graph.node(i).output()) producer_.emplace(out, i);
    for (const auto& t : graph.initializer()) initializers_.emplace(t.name(), &t);
    for (const auto& in : graph.input())
      if (!initializers_.count(in.name())) inputs_.insert(in.name());
  }

  const onnx::NodeProto* producer(const std::string& tensor) const {
    auto it = producer_.find(tensor);
    return it == producer_.end() ? nullptr : &graph_.node(it->second);
  }
  int producerIndex(const std::string& tensor) const {
    auto it = producer_.find(tensor);
    return it == producer_.end() ? -1 : it->second;
  }
  bool isGraphInput(const std::string& tensor) const { return inputs_.count(tensor) > 0; }

  // A constant tensor: an initializer or the value of a Constant node.
  const onnx::TensorProto* constant(const std::string& tensor) const {
    if (auto it = initializers_.find(tensor); it != initializers_.end()) return it->second;
    const onnx::NodeProto* node = producer(tensor);
    if (!node || node->op_type() != "Constant") return nullptr;
    for (const auto& a : node->attribute())
      if (a.name() == "value" && a.has_t()) return &a.t();
    return nullptr;
  }

  // Back from `tensor` through nodes that only reshape their first input.
  std::string throughReshapes(std::string tensor) const {
    static const std::set<std::string> reshapes = {"Flatten", "Reshape", "Squeeze", "Unsqueeze", "Identity"};
    for (int steps = 0; steps < graph_.node_size(); ++steps) {
      const onnx::NodeProto* node = producer(tensor);
      if (!node || !reshapes.count(node->op_type()) || node->input_size() < 1) break;
      tensor = node->input(0);
    }
    return tensor;
  }

 private:
  const onnx::GraphProto& graph_;
  std::map<std::string, int> producer_;
  std::map<std::string, const onnx::TensorProto*> initializers_;
  std::set<std::string> inputs_;
};

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const std::string& name) {
  for (const auto& a : node.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

bool hasSubgraph(const onnx::NodeProto& node) {
  for (const auto& a : node.attribute())
    if (a.has_g() || a.graphs_size() > 0) return true;
  return false;
}

int64_t elementCount(const onnx::TensorProto& t, const std::string& what) {
  return detail::tensorElementCount(t, what, kMaxConstantValues);
}

// The single axis a ReduceMean averages over (attribute before opset 18, input from 18 on).
std::optional<int64_t> reducedAxis(const Graph& graph, const onnx::NodeProto& node) {
  if (const auto* a = attribute(node, "axes")) {
    if (a->ints_size() != 1) return std::nullopt;
    return a->ints(0);
  }
  if (node.input_size() < 2) return std::nullopt;
  const onnx::TensorProto* axes = graph.constant(node.input(1));
  if (!axes || axes->data_type() != onnx::TensorProto_DataType_INT64 || elementCount(*axes, "axes") != 1)
    return std::nullopt;
  if (axes->int64_data_size() == 1) return axes->int64_data(0);
  if (axes->raw_data().size() != 8) return std::nullopt;
  int64_t axis;
  std::memcpy(&axis, axes->raw_data().data(), 8);
  return axis;
}

// The nodes that compute `targets`, walking back from them and stopping at `boundary` (a tensor
// given from outside); in the graph's order. `onTensor` sees every tensor reached that no node
// makes (inputs and initializers).
template <class OnTensor>
std::set<int> producersOf(const Graph& graph, const onnx::GraphProto& proto, const std::vector<std::string>& targets,
                          const std::string& boundary, OnTensor onTensor) {
  std::set<int> kept;
  std::set<std::string> visited(targets.begin(), targets.end());
  std::deque<std::string> queue(targets.begin(), targets.end());
  while (!queue.empty()) {
    const std::string tensor = queue.front();
    queue.pop_front();
    if (tensor == boundary) continue;
    const int index = graph.producerIndex(tensor);
    if (index < 0) {
      onTensor(tensor);
      continue;
    }
    if (!kept.insert(index).second) continue;
    for (const auto& in : proto.node(index).input())
      if (!in.empty() && visited.insert(in).second) queue.push_back(in);
  }
  return kept;
}

onnx::ValueInfoProto valueInfo(const onnx::GraphProto& graph, const std::string& name) {
  onnx::ValueInfoProto info;
  info.set_name(name);
  for (const auto& v : graph.value_info())
    if (v.name() == name && v.has_type()) *info.mutable_type() = v.type();
  return info;
}

struct Pooling {
  const onnx::NodeProto* concat = nullptr;
  std::string featureMap;
  int64_t timeAxis = -1;
};

// The concatenation of a mean and a standard deviation over time nearest to `output`.
Pooling findPooling(const Graph& graph, const std::string& output) {
  const std::string hint = ": the graph does not end in mean and standard-deviation pooling";
  Pooling pooling;
  std::set<std::string> seen{output};
  std::deque<std::string> pending{output};
  while (!pending.empty() && !pooling.concat) {
    const onnx::NodeProto* node = graph.producer(pending.front());
    pending.pop_front();
    if (!node) continue;
    if (node->op_type() == "Concat" && node->input_size() == 2) {
      const onnx::NodeProto* mean = graph.producer(graph.throughReshapes(node->input(0)));
      if (mean && mean->op_type() == "ReduceMean" && mean->input_size() >= 1) {
        pooling.concat = node;
        const auto axis = reducedAxis(graph, *mean);
        if (!axis || (*axis != -1 && *axis < 2)) fail("the mean is not taken over the last axis alone" + hint);
        pooling.featureMap = mean->input(0);
        pooling.timeAxis = *axis;
        break;
      }
    }
    for (const auto& in : node->input())
      if (!in.empty() && seen.insert(in).second) pending.push_back(in);
  }
  if (!pooling.concat) fail("no mean over time is concatenated with another statistic before \"" + output + "\"" + hint);
  const auto* axis = attribute(*pooling.concat, "axis");
  if (!axis || (axis->i() != 1 && axis->i() >= 0))
    fail("the statistics are not concatenated along the axis after the batch" + hint);

  // The second statistic must come from the same feature map through a square root.
  bool readsFeatureMap = false, takesRoot = false;
  std::set<std::string> visited{pooling.concat->input(1)};
  std::deque<std::string> queue{pooling.concat->input(1)};
  while (!queue.empty()) {
    const std::string tensor = queue.front();
    queue.pop_front();
    if (tensor == pooling.featureMap) {
      readsFeatureMap = true;
      continue;
    }
    if (graph.isGraphInput(tensor)) fail("the standard deviation reads the graph's input" + hint);
    const onnx::NodeProto* node = graph.producer(tensor);
    if (!node) continue;  // an initializer
    takesRoot = takesRoot || node->op_type() == "Sqrt";
    for (const auto& in : node->input())
      if (!in.empty() && visited.insert(in).second) queue.push_back(in);
  }
  if (!readsFeatureMap || !takesRoot) fail("the second statistic is not a standard deviation of the same map" + hint);
  return pooling;
}

// The tail: `statistics` -> `output` through the graph's own nodes after the pooling, with the
// constants they read.
std::string tailModel(const onnx::ModelProto& model, const Graph& graph, const std::string& statistics,
                      const std::string& output) {
  const onnx::GraphProto& g = model.graph();
  std::set<std::string> constants;
  const std::set<int> nodes = producersOf(graph, g, {output}, statistics, [&](const std::string& tensor) {
    if (graph.isGraphInput(tensor))
      fail("what follows the pooling reads the graph's input \"" + tensor + "\" besides the pooled statistics");
    constants.insert(tensor);
  });
  if (nodes.empty()) fail("\"" + output + "\" is the pooled statistics themselves: no layer follows the pooling");

  onnx::ModelProto tail;
  tail.set_ir_version(model.ir_version());
  *tail.mutable_opset_import() = model.opset_import();
  *tail.mutable_functions() = model.functions();
  onnx::GraphProto* t = tail.mutable_graph();
  t->set_name(g.name() + "_after_pooling");
  for (int index : nodes) {
    if (hasSubgraph(g.node(index)))
      fail("what follows the pooling holds a node with a subgraph (" + g.node(index).op_type() + ")");
    *t->add_node() = g.node(index);
  }
  for (const auto& init : g.initializer())
    if (constants.count(init.name())) *t->add_initializer() = init;
  for (const auto& init : g.sparse_initializer())
    if (constants.count(init.values().name())) *t->add_sparse_initializer() = init;
  onnx::ValueInfoProto in;
  in.set_name(statistics);
  in.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto_DataType_FLOAT);
  *t->add_input() = in;
  for (const auto& input : g.input())  // graphs before IR 4 list their initializers as inputs too
    if (constants.count(input.name())) *t->add_input() = input;
  for (const auto& out : g.output())
    if (out.name() == output) *t->add_output() = out;
  std::string bytes;
  if (!tail.SerializeToString(&bytes)) fail("the graph after the pooling cannot be written");
  return bytes;
}

}  // namespace

PoolingGraphCut cutAtPooling(const std::string& graphBytes, const std::string& outputName) {
  if (graphBytes.size() > static_cast<std::size_t>(INT_MAX)) fail("the graph file is too large");
  onnx::ModelProto model;
  if (!model.ParseFromArray(graphBytes.data(), static_cast<int>(graphBytes.size())) || !model.has_graph())
    fail("the file is not an ONNX model");
  const Graph graph(model.graph());
  bool isOutput = false;
  for (const auto& out : model.graph().output()) isOutput = isOutput || out.name() == outputName;
  if (!isOutput) fail("the graph has no output \"" + outputName + "\"");

  const Pooling pooling = findPooling(graph, outputName);
  PoolingGraphCut cut;
  cut.featureMapName = pooling.featureMap;
  cut.timeAxis = pooling.timeAxis;
  cut.statisticsName = pooling.concat->output(0);
  cut.statisticsAxis = attribute(*pooling.concat, "axis")->i();
  cut.outputName = outputName;
  cut.tail = tailModel(model, graph, cut.statisticsName, outputName);

  // The head keeps what computes the feature map and the graph's own statistics, in the graph's order.
  const std::set<int> kept =
      producersOf(graph, model.graph(), {cut.featureMapName, cut.statisticsName}, "", [](const std::string&) {});
  onnx::GraphProto* g = model.mutable_graph();
  bool subgraphs = false;
  std::set<std::string> used;
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  for (int index : kept) {
    const auto& node = g->node(index);
    for (const auto& in : node.input()) used.insert(in);
    subgraphs = subgraphs || hasSubgraph(node);
    *nodes.Add() = node;
  }
  g->mutable_node()->Swap(&nodes);
  if (!subgraphs) {
    // Drop the weights only the tail reads (most of all its linear layer's).
    google::protobuf::RepeatedPtrField<onnx::TensorProto> initializers;
    std::set<std::string> dropped;
    for (auto& t : *g->mutable_initializer()) {
      if (used.count(t.name()))
        initializers.Add()->Swap(&t);
      else
        dropped.insert(t.name());
    }
    g->mutable_initializer()->Swap(&initializers);
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> inputs;
    for (auto& in : *g->mutable_input())
      if (!dropped.count(in.name())) inputs.Add()->Swap(&in);
    g->mutable_input()->Swap(&inputs);
  }
  const onnx::ValueInfoProto mapInfo = valueInfo(*g, cut.featureMapName);
  const onnx::ValueInfoProto statisticsInfo = valueInfo(*g, cut.statisticsName);
  g->clear_output();
  *g->add_output() = mapInfo;
  *g->add_output() = statisticsInfo;
  if (!model.SerializeToString(&cut.head)) fail("the graph before the pooling cannot be written");
  return cut;
}

}  // namespace platform::nn
