#include "MLX/Autograd.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "MLX/Ops.hpp"

namespace mlx::autograd {

namespace detail {
thread_local int recordingDepth = 0;
}

namespace {

std::atomic<uint64_t> nextOrder{1};

std::shared_ptr<Node> makeNode(const Array& result, std::vector<std::shared_ptr<Node>> inputs, Vjp vjp) {
  auto node = std::make_shared<Node>();
  node->inputs = std::move(inputs);
  node->vjp = std::move(vjp);
  node->shape = result.shape();
  node->dtype = result.dtype();
  node->order = nextOrder.fetch_add(1, std::memory_order_relaxed);
  return node;
}

Array attach(Array result, std::vector<std::shared_ptr<Node>> inputs, Vjp vjp) {
  if (std::none_of(inputs.begin(), inputs.end(), [](const auto& n) { return n != nullptr; })) return result;
  // Integer and boolean results (indices, masks, comparisons) carry no gradient.
  if (!isFloating(result.dtype())) {
    result.setGradNode(nullptr);
    return result;
  }
  result.setGradNode(makeNode(result, std::move(inputs), std::move(vjp)));
  return result;
}

// Every node the root depends on, newest first.
std::vector<Node*> topologicalOrder(Node* root) {
  std::vector<Node*> nodes;
  std::unordered_set<Node*> seen{root};
  std::vector<Node*> stack{root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    nodes.push_back(n);
    for (const auto& in : n->inputs)
      if (in && seen.insert(in.get()).second) stack.push_back(in.get());
  }
  std::sort(nodes.begin(), nodes.end(), [](Node* a, Node* b) { return a->order > b->order; });
  return nodes;
}

}  // namespace

Array record(Array result, std::initializer_list<const Array*> inputs, Vjp vjp) {
  if (!isRecording()) return result;
  std::vector<std::shared_ptr<Node>> nodes;
  nodes.reserve(inputs.size());
  for (const Array* a : inputs) nodes.push_back(a ? a->gradNode() : nullptr);
  return attach(std::move(result), std::move(nodes), std::move(vjp));
}

Array record(Array result, const std::vector<Array>& inputs, Vjp vjp) {
  if (!isRecording()) return result;
  std::vector<std::shared_ptr<Node>> nodes;
  nodes.reserve(inputs.size());
  for (const Array& a : inputs) nodes.push_back(a.gradNode());
  return attach(std::move(result), std::move(nodes), std::move(vjp));
}

void refuseGradient(const char* op, std::initializer_list<const Array*> inputs) {
  if (!isRecording()) return;
  for (const Array* a : inputs)
    if (a && a->gradNode())
      throw Error(MlxErrc::kInvalidArgument, std::string("[") + op + "] Gradients through this operation are not available.");
}

Array detached(const Array& a) {
  Array d = a;
  d.setGradNode(nullptr);
  return d;
}

Array unbroadcast(const Array& g, const Shape& shape) {
  if (g.shape() == shape) return g;
  const int extra = g.ndim() - static_cast<int>(shape.size());
  Axes axes;
  for (int i = 0; i < g.ndim(); ++i)
    if (i < extra || (shape[i - extra] == 1 && g.shape()[i] != 1)) axes.push_back(i);
  Array s = axes.empty() ? g : sum(g, axes, true);
  return reshape(s, shape);
}

NoGrad::NoGrad() : saved_(detail::recordingDepth) { detail::recordingDepth = 0; }
NoGrad::~NoGrad() { detail::recordingDepth = saved_; }

namespace {

struct RecordingScope {
  RecordingScope() { ++detail::recordingDepth; }
  ~RecordingScope() { --detail::recordingDepth; }
};

std::vector<Array> backward(const Array& output, const std::vector<std::shared_ptr<Node>>& leaves) {
  NoGrad pause;
  std::unordered_map<Node*, Array> cotangents;
  Node* root = output.gradNode().get();
  cotangents.emplace(root, onesLike(detached(output)));
  for (Node* node : topologicalOrder(root)) {
    if (!node->vjp) continue;  // a parameter: its cotangent is the answer
    auto it = cotangents.find(node);
    if (it == cotangents.end()) continue;
    Array g = std::move(it->second);
    cotangents.erase(it);
    Cotangents parts = node->vjp(g);
    if (parts.size() != node->inputs.size())
      throw Error(MlxErrc::kInvalidArgument, "[value_and_grad] An operation returned the wrong number of cotangents.");
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto& in = node->inputs[i];
      if (!in || !parts[i]) continue;
      Array c = *parts[i];
      if (c.shape() != in->shape) c = unbroadcast(c, in->shape);
      c = astype(c, in->dtype);
      auto [at, fresh] = cotangents.try_emplace(in.get(), c);
      if (!fresh) at->second = add(at->second, c);
    }
  }
  std::vector<Array> grads;
  for (const auto& leaf : leaves) {
    auto it = cotangents.find(leaf.get());
    grads.push_back(it != cotangents.end() ? detached(it->second) : zeros(leaf->shape, leaf->dtype));
  }
  return grads;
}

}  // namespace

ValueAndGradient valueAndGrad(const std::vector<Array>& parameters,
                              const std::function<std::vector<Array>(const std::vector<Array>&)>& f) {
  std::vector<Array> leaves;
  std::vector<std::shared_ptr<Node>> leafNodes;
  for (const Array& p : parameters) {
    Array leaf = detached(p);
    leaf.setGradNode(makeNode(leaf, {}, {}));
    leafNodes.push_back(leaf.gradNode());
    leaves.push_back(std::move(leaf));
  }
  std::vector<Array> values;
  {
    RecordingScope scope;
    values = f(leaves);
  }
  leaves.clear();
  if (values.empty() || values[0].size() != 1)
    throw Error(MlxErrc::kInvalidArgument, "[value_and_grad] The function must return a one-element loss first.");
  if (!values[0].gradNode())
    throw Error(MlxErrc::kInvalidArgument, "[value_and_grad] The loss does not depend on any of the parameters.");
  ValueAndGradient out;
  out.gradients = backward(values[0], leafNodes);
  for (const Array& v : values) out.values.push_back(detached(v));
  return out;
}

}  // namespace mlx::autograd
