#pragma once
// Array operations with MLX's names and semantics: numpy broadcasting, MLX type promotion (weak
// scalars keep the array's dtype), float32 accumulation for float16/bfloat16, negative axes
// counting from the end. Every function returns a new array or a view; inputs are never changed.
// Errors throw mlx::Error with the operation's name in brackets.

#include <optional>
#include <vector>

#include "MLX/Array.hpp"

namespace mlx {

using Axes = std::vector<int>;

// ---- creation
Array zeros(const Shape& shape, Dtype dtype = float32);
Array ones(const Shape& shape, Dtype dtype = float32);
Array full(const Shape& shape, const Array& value);                  // dtype of value
Array full(const Shape& shape, const Array& value, Dtype dtype);
Array zerosLike(const Array& a);
Array onesLike(const Array& a);
Array arange(double start, double stop, double step = 1.0, Dtype dtype = int32);
Array arange(int64_t stop, Dtype dtype = int32);
Array linspace(double start, double stop, int64_t num, Dtype dtype = float32);
Array eye(int64_t n, Dtype dtype = float32);
Array tri(int64_t n, int64_t m, int64_t k = 0, Dtype dtype = float32);  // ones on and below diagonal k

// ---- conversion and layout
Array astype(const Array& a, Dtype dtype);   // returns `a` itself when the dtype already matches
Array contiguous(const Array& a);            // row-major copy unless already contiguous
Array copy(const Array& a);                  // always a new buffer
void copyInto(Array& dst, const Array& src); // writes src (broadcast, converted) into dst's memory
inline Array stopGradient(const Array& a) { return a; }

// ---- element-wise, unary
Array abs(const Array& a);
Array negative(const Array& a);
Array sign(const Array& a);
Array square(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array reciprocal(const Array& a);
Array exp(const Array& a);
Array expm1(const Array& a);
Array log(const Array& a);
Array log1p(const Array& a);
Array log2(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tanh(const Array& a);
Array erf(const Array& a);
Array sigmoid(const Array& a);
Array silu(const Array& a);
Array gelu(const Array& a);              // exact (erf) form
Array geluApprox(const Array& a);        // tanh form
Array relu(const Array& a);
Array softplus(const Array& a);          // logaddexp(a, 0)
Array floor(const Array& a);
Array ceil(const Array& a);
Array round(const Array& a);             // half to even
Array logicalNot(const Array& a);
Array isnan(const Array& a);
Array isinf(const Array& a);

// ---- element-wise, binary (broadcasting)
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
Array divide(const Array& a, const Array& b);        // integers divide as float32
Array floorDivide(const Array& a, const Array& b);   // integer division rounds toward -inf
Array remainder(const Array& a, const Array& b);     // sign of the divisor, as numpy
Array power(const Array& a, const Array& b);
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
Array logaddexp(const Array& a, const Array& b);
Array equal(const Array& a, const Array& b);
Array notEqual(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array lessEqual(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greaterEqual(const Array& a, const Array& b);
Array logicalAnd(const Array& a, const Array& b);
Array logicalOr(const Array& a, const Array& b);
Array where(const Array& cond, const Array& a, const Array& b);
Array clip(const Array& a, std::optional<Array> lo, std::optional<Array> hi);

inline Array operator+(const Array& a, const Array& b) { return add(a, b); }
inline Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
inline Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
inline Array operator/(const Array& a, const Array& b) { return divide(a, b); }
inline Array operator-(const Array& a) { return negative(a); }
inline Array operator<(const Array& a, const Array& b) { return less(a, b); }
inline Array operator<=(const Array& a, const Array& b) { return lessEqual(a, b); }
inline Array operator>(const Array& a, const Array& b) { return greater(a, b); }
inline Array operator>=(const Array& a, const Array& b) { return greaterEqual(a, b); }
inline Array operator&&(const Array& a, const Array& b) { return logicalAnd(a, b); }
inline Array operator||(const Array& a, const Array& b) { return logicalOr(a, b); }
inline Array operator!(const Array& a) { return logicalNot(a); }

// ---- reductions (empty axes = all axes)
Array sum(const Array& a, const Axes& axes = {}, bool keepdims = false);
Array sum(const Array& a, int axis, bool keepdims = false);
Array mean(const Array& a, const Axes& axes = {}, bool keepdims = false);
Array mean(const Array& a, int axis, bool keepdims = false);
Array var(const Array& a, const Axes& axes = {}, bool keepdims = false, int ddof = 0);
Array prod(const Array& a, const Axes& axes = {}, bool keepdims = false);
Array max(const Array& a, const Axes& axes = {}, bool keepdims = false);
Array max(const Array& a, int axis, bool keepdims = false);
Array min(const Array& a, const Axes& axes = {}, bool keepdims = false);
Array min(const Array& a, int axis, bool keepdims = false);
Array all(const Array& a, const Axes& axes = {}, bool keepdims = false);
Array any(const Array& a, const Axes& axes = {}, bool keepdims = false);
Array logsumexp(const Array& a, const Axes& axes = {}, bool keepdims = false);
Array logsumexp(const Array& a, int axis, bool keepdims = false);
Array argmax(const Array& a, int axis, bool keepdims = false);  // uint32
Array argmin(const Array& a, int axis, bool keepdims = false);  // uint32
// Softmax along the axes; float16/bfloat16 are always accumulated in float32 (`precise` is
// accepted for the API's shape).
Array softmax(const Array& a, const Axes& axes, bool precise = false);
Array softmax(const Array& a, int axis = -1, bool precise = false);
Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cumprod(const Array& a, int axis, bool reverse = false, bool inclusive = true);

// ---- shape
Array reshape(const Array& a, Shape shape);   // one -1 allowed; a view when possible
Array flatten(const Array& a, int startAxis = 0, int endAxis = -1);
Array unflatten(const Array& a, int axis, const Shape& shape);
Array transpose(const Array& a, const Axes& axes);
Array transpose(const Array& a);              // reverses the axes
Array swapaxes(const Array& a, int axis1, int axis2);
Array moveaxis(const Array& a, int source, int destination);
Array expandDims(const Array& a, int axis);
Array expandDims(const Array& a, const Axes& axes);
Array squeeze(const Array& a, const Axes& axes);
Array squeeze(const Array& a, int axis);
Array squeeze(const Array& a);                // every size-1 axis
Array broadcastTo(const Array& a, const Shape& shape);
Shape broadcastShapes(const Shape& a, const Shape& b);
std::vector<Array> broadcastArrays(const std::vector<Array>& arrays);
Array atleast2d(const Array& a);

// ---- slicing and indexing (slices are views; negative starts/stops count from the end and are
// clamped as in Python; a step may be negative)
Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& strides = {});
Array slice(const Array& a, int axis, int64_t start, int64_t stop, int64_t step = 1);
// Copy of `a` with `update` written into the slice (Array::assign writes in place instead).
Array sliceUpdate(const Array& a, const Array& update, const Shape& start, const Shape& stop,
                  const Shape& strides = {});
// Gathers: negative indices count from the end; an index outside [-size, size) of its axis throws
// mlx::Error (never a read outside the array, nor a quiet read of another row).
Array take(const Array& a, const Array& indices, int axis);
Array take(const Array& a, const Array& indices);  // flat indices into the flattened array
Array takeAlongAxis(const Array& a, const Array& indices, int axis);
Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis);
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
Array stack(const std::vector<Array>& arrays, int axis = 0);
std::vector<Array> split(const Array& a, int parts, int axis = 0);                   // equal parts
std::vector<Array> split(const Array& a, const std::vector<int64_t>& indices, int axis = 0);  // at indices
Array repeat(const Array& a, int64_t repeats, int axis);
Array tile(const Array& a, const Shape& reps);
Array tril(const Array& a, int k = 0);
Array triu(const Array& a, int k = 0);
Array pad(const Array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, const Array& value = Array(0.0f));

// ---- sorting (indices are uint32)
Array sort(const Array& a, int axis = -1);
Array argsort(const Array& a, int axis = -1);
// Indices such that the element at position kth is where a full sort would put it, smaller ones
// before it and larger ones after (in no particular order).
Array argpartition(const Array& a, int kth, int axis = -1);
Array partition(const Array& a, int kth, int axis = -1);
Array topk(const Array& a, int k, int axis = -1);  // the k largest, unordered

// ---- linear algebra (floating dtypes; float32 through BLAS)
Array matmul(const Array& a, const Array& b);
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f);
Array outer(const Array& a, const Array& b);
Array inner(const Array& a, const Array& b);
// out[s] = a_flat[lhs[s]] @ b_flat[rhs[s]]; missing indices run over each operand's leading axes.
Array gatherMM(const Array& a, const Array& b, std::optional<Array> lhsIndices = std::nullopt,
               std::optional<Array> rhsIndices = std::nullopt, bool sortedIndices = false);

// ---- convolution: x [N, L, Cin], w [Cout, K, Cin / groups] -> [N, Lout, Cout]
Array conv1d(const Array& x, const Array& w, int stride = 1, int padding = 0, int dilation = 1, int groups = 1);

// ---- losses
// Per-position cross entropy of unnormalised logits against integer class targets.
Array crossEntropy(const Array& logits, const Array& targets, int axis = -1);

// ---- helpers
int normalizeAxis(int axis, int ndim, const char* op);
bool allClose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8);
bool arrayEqual(const Array& a, const Array& b);

}  // namespace mlx
