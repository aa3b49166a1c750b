#include "Platform/NeuralRuntime/PoolingGraphCut.hpp"

#include <onnx/onnx_pb.h>

#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "Platform/NeuralRuntime/OnnxTensors.hpp"

namespace platform::nn {
namespace {

// The linear layer's weights are copied out of the graph: bound what a hostile graph can make us
// allocate (2^26 floats, 256 MiB; the published layer has 256 x 5120).
constexpr int64_t kMaxLayerValues = int64_t{1} << 26;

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

int64_t intAttribute(const onnx::NodeProto& node, const std::string& name, int64_t fallback) {
  const auto* a = attribute(node, name);
  return a ? a->i() : fallback;
}

float floatAttribute(const onnx::NodeProto& node, const std::string& name, float fallback) {
  const auto* a = attribute(node, name);
  return a ? a->f() : fallback;
}

std::vector<int64_t> dims(const onnx::TensorProto& t) { return {t.dims().begin(), t.dims().end()}; }

int64_t elementCount(const onnx::TensorProto& t, const std::string& what) {
  return detail::tensorElementCount(t, what, kMaxLayerValues);
}

std::vector<float> floats(const onnx::TensorProto& t, const std::string& what) {
  return detail::tensorFloats(t, what, kMaxLayerValues);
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

struct Linear {
  std::string input;  // the pooled statistics
  std::vector<float> weight, bias;
  int64_t rows = 0, columns = 0;
};

// The linear layer that makes `output`: Gemm(stats, B, C) or Add(MatMul(stats, B), bias).
Linear linearLayer(const Graph& graph, const std::string& output) {
  const onnx::NodeProto* node = graph.producer(graph.throughReshapes(output));
  if (!node) fail("no node makes \"" + output + "\"");
  Linear layer;
  if (node->op_type() == "Gemm") {
    if (node->input_size() < 2 || intAttribute(*node, "transA", 0) != 0)
      fail("the Gemm that makes \"" + output + "\" is not a plain linear layer");
    const onnx::TensorProto* b = graph.constant(node->input(1));
    if (!b || b->dims_size() != 2) fail("the Gemm that makes \"" + output + "\" has no constant 2-D weight");
    const bool transposed = intAttribute(*node, "transB", 0) != 0;
    const auto shape = dims(*b);
    layer.rows = transposed ? shape[0] : shape[1];
    layer.columns = transposed ? shape[1] : shape[0];
    std::vector<float> w = floats(*b, "the linear layer's weight");
    const float alpha = floatAttribute(*node, "alpha", 1.0f);
    layer.weight.resize(w.size());
    for (int64_t r = 0; r < layer.rows; ++r)
      for (int64_t c = 0; c < layer.columns; ++c)
        layer.weight[r * layer.columns + c] = alpha * (transposed ? w[r * layer.columns + c] : w[c * layer.rows + r]);
    layer.bias.assign(static_cast<std::size_t>(layer.rows), 0.0f);
    if (node->input_size() > 2 && !node->input(2).empty()) {
      const onnx::TensorProto* c = graph.constant(node->input(2));
      if (!c) fail("the Gemm that makes \"" + output + "\" has no constant bias");
      std::vector<float> bias = floats(*c, "the linear layer's bias");
      if (static_cast<int64_t>(bias.size()) != layer.rows) fail("the linear layer's bias does not fit its weight");
      const float beta = floatAttribute(*node, "beta", 1.0f);
      for (int64_t r = 0; r < layer.rows; ++r) layer.bias[r] = beta * bias[r];
    }
    layer.input = node->input(0);
  } else if (node->op_type() == "Add" && node->input_size() == 2) {
    const int biasSide = graph.constant(node->input(1)) ? 1 : 0;
    const onnx::TensorProto* c = graph.constant(node->input(biasSide));
    const onnx::NodeProto* matmul = graph.producer(node->input(1 - biasSide));
    if (!c || !matmul || matmul->op_type() != "MatMul" || matmul->input_size() != 2)
      fail("the Add that makes \"" + output + "\" does not follow a MatMul by a constant");
    const onnx::TensorProto* b = graph.constant(matmul->input(1));
    if (!b || b->dims_size() != 2) fail("the MatMul before \"" + output + "\" has no constant 2-D weight");
    const auto shape = dims(*b);
    layer.columns = shape[0];
    layer.rows = shape[1];
    std::vector<float> w = floats(*b, "the linear layer's weight");
    layer.weight.resize(w.size());
    for (int64_t r = 0; r < layer.rows; ++r)
      for (int64_t k = 0; k < layer.columns; ++k) layer.weight[r * layer.columns + k] = w[k * layer.rows + r];
    layer.bias = floats(*c, "the linear layer's bias");
    if (static_cast<int64_t>(layer.bias.size()) != layer.rows) fail("the linear layer's bias does not fit its weight");
    layer.input = matmul->input(0);
  } else {
    fail("\"" + output + "\" is not made by a linear layer (Gemm, or MatMul and Add) but by " + node->op_type());
  }
  if (layer.rows < 1 || layer.columns < 2 || layer.columns % 2 != 0)
    fail("the linear layer's weight has an impossible shape");
  return layer;
}

}  // namespace

PoolingGraphCut cutBeforePooling(const std::string& graphBytes, const std::string& outputName) {
  if (graphBytes.size() > static_cast<std::size_t>(INT_MAX)) fail("the graph file is too large");
  onnx::ModelProto model;
  if (!model.ParseFromArray(graphBytes.data(), static_cast<int>(graphBytes.size())) || !model.has_graph())
    fail("the file is not an ONNX model");
  const Graph graph(model.graph());
  bool isOutput = false;
  for (const auto& out : model.graph().output()) isOutput = isOutput || out.name() == outputName;
  if (!isOutput) fail("the graph has no output \"" + outputName + "\"");

  Linear layer = linearLayer(graph, outputName);
  const std::string poolingHint = ": the graph does not end in mean and standard-deviation pooling";
  const onnx::NodeProto* concat = graph.producer(layer.input);
  if (!concat || concat->op_type() != "Concat" || concat->input_size() != 2)
    fail("the linear layer does not read two concatenated statistics" + poolingHint);
  const onnx::NodeProto* mean = graph.producer(graph.throughReshapes(concat->input(0)));
  if (!mean || mean->op_type() != "ReduceMean" || mean->input_size() < 1)
    fail("the first statistic is not a mean" + poolingHint);
  const auto axis = reducedAxis(graph, *mean);
  if (!axis || (*axis != -1 && *axis < 2)) fail("the mean is not taken over the last axis alone" + poolingHint);
  const std::string featureMap = mean->input(0);

  // The second statistic must come from the same feature map through a square root.
  bool readsFeatureMap = false, takesRoot = false;
  std::set<std::string> seen{concat->input(1)};
  std::deque<std::string> pending{concat->input(1)};
  while (!pending.empty()) {
    const std::string tensor = pending.front();
    pending.pop_front();
    if (tensor == featureMap) {
      readsFeatureMap = true;
      continue;
    }
    if (graph.isGraphInput(tensor)) fail("the standard deviation reads the graph's input" + poolingHint);
    const onnx::NodeProto* node = graph.producer(tensor);
    if (!node) continue;  // an initializer
    takesRoot = takesRoot || node->op_type() == "Sqrt";
    for (const auto& in : node->input())
      if (!in.empty() && seen.insert(in).second) pending.push_back(in);
  }
  if (!readsFeatureMap || !takesRoot) fail("the second statistic is not a standard deviation of the same map" + poolingHint);

  // Keep what computes the feature map, in the graph's order.
  std::set<int> kept;
  std::set<std::string> visited{featureMap};
  std::deque<std::string> queue{featureMap};
  while (!queue.empty()) {
    const int index = graph.producerIndex(queue.front());
    queue.pop_front();
    if (index < 0 || !kept.insert(index).second) continue;
    for (const auto& in : model.graph().node(index).input())
      if (!in.empty() && visited.insert(in).second) queue.push_back(in);
  }
  if (kept.empty()) fail("nothing computes the pooled feature map" + poolingHint);

  onnx::GraphProto* g = model.mutable_graph();
  bool hasSubgraphs = false;
  std::set<std::string> used;
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  for (int index : kept) {
    const auto& node = g->node(index);
    for (const auto& in : node.input()) used.insert(in);
    for (const auto& a : node.attribute()) hasSubgraphs = hasSubgraphs || a.has_g() || a.graphs_size() > 0;
    *nodes.Add() = node;
  }
  g->mutable_node()->Swap(&nodes);
  if (!hasSubgraphs) {
    // Drop the weights only the pooling and the linear layer read (most of all the layer's own).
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
  onnx::ValueInfoProto output;
  output.set_name(featureMap);
  for (const auto& info : g->value_info())
    if (info.name() == featureMap && info.has_type()) *output.mutable_type() = info.type();
  g->clear_output();
  *g->add_output() = output;

  PoolingGraphCut cut;
  if (!model.SerializeToString(&cut.graph)) fail("the cut graph cannot be written");
  cut.featureMapName = featureMap;
  cut.timeAxis = *axis;
  cut.embeddingSize = layer.rows;
  cut.statisticsSize = layer.columns;
  cut.weight = std::move(layer.weight);
  cut.bias = std::move(layer.bias);
  return cut;
}

}  // namespace platform::nn
