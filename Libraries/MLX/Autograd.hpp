#pragma once
// Reverse-mode gradients for the eager library. While valueAndGrad runs its function, every
// differentiable operation whose inputs depend on one of the given arrays attaches a node to its
// result: the input nodes and how to carry a cotangent back to them (a vector-Jacobian product).
// The backward pass walks the nodes newest first. Outside valueAndGrad nothing is recorded, so
// inference pays one thread-local test per operation.
//
// An operation records itself like this (captured arrays are detached, so a node never keeps
// itself alive through its own result):
//   Array out = ...;
//   if (!autograd::isRecording()) return out;
//   return autograd::record(out, {&a, &b}, [b = autograd::detached(b)](const Array& g) {
//     return autograd::Cotangents{multiply(g, b), std::nullopt};
//   });
// Differentiable: element-wise arithmetic and activations, reductions (sum, mean, logsumexp,
// softmax, cumsum), shape operations and views, take, take and put along an axis, concatenate,
// matmul, gather matmul, quantized, gathered quantized and ternary matmul (to their input), the
// fused norms, rotary embedding and attention, conv1d, and cross entropy. Integer and comparison
// results carry no gradient.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "MLX/Array.hpp"

namespace mlx::autograd {

// One cotangent per input of an operation, in order; none where no gradient flows.
using Cotangents = std::vector<std::optional<Array>>;
using Vjp = std::function<Cotangents(const Array& cotangent)>;

struct Node {
  std::vector<std::shared_ptr<Node>> inputs;  // null for inputs that do not depend on the parameters
  Vjp vjp;                                    // empty for the parameters themselves
  Shape shape;
  Dtype dtype = Dtype::Float32;
  uint64_t order = 0;  // creation order: a node is newer than each of its inputs
};

namespace detail {
extern thread_local int recordingDepth;
}

inline bool isRecording() { return detail::recordingDepth > 0; }

// `result` carrying a node that leads back to `inputs`, when recording and any input carries one;
// otherwise `result` as it is.
Array record(Array result, std::initializer_list<const Array*> inputs, Vjp vjp);
Array record(Array result, const std::vector<Array>& inputs, Vjp vjp);

// For operations without a backward pass: throws when a gradient is being taken through one of
// `inputs`, rather than let it silently stop there.
void refuseGradient(const char* op, std::initializer_list<const Array*> inputs);

// The same values without a node.
Array detached(const Array& a);

// `g` summed over the axes that broadcasting added or widened, down to `shape`.
Array unbroadcast(const Array& g, const Shape& shape);

// Pauses recording on this thread for its lifetime (the backward pass runs under one).
class NoGrad {
 public:
  NoGrad();
  ~NoGrad();
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  int saved_;
};

struct ValueAndGradient {
  std::vector<Array> values;     // f's results, without nodes
  std::vector<Array> gradients;  // d values[0] / d parameters[i], each in its parameter's shape and dtype
};

// Runs f on `parameters` and differentiates its first result, which must hold one element. A
// parameter the result does not depend on gets zeros; a result that depends on none of them is an
// error (it usually means the parameters never reached the computation).
ValueAndGradient valueAndGrad(const std::vector<Array>& parameters,
                              const std::function<std::vector<Array>(const std::vector<Array>&)>& f);

}  // namespace mlx::autograd
