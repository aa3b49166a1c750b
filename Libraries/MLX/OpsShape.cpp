// Creation, shape manipulation, slicing, joining and indexing.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "MLX/Autograd.hpp"
#include "MLX/Ops.hpp"
#include "MLX/kernels/Loops.hpp"

namespace mlx {

using detail::dispatch;
using detail::NdLoop;
using detail::store;
using detail::Val;

namespace {
[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kInvalidArgument, text); }

// A view or layout change of `a` whose cotangent goes back through `back`.
template <class Back>
Array viewGrad(Array out, const Array& a, Back back) {
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&a}, [back](const Array& g) { return autograd::Cotangents{back(g)}; });
}
}  // namespace

int normalizeAxis(int axis, int ndim, const char* op) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim)
    fail(std::string("[") + op + "] Invalid axis " + std::to_string(axis) + " for array with " +
         std::to_string(ndim) + " dimensions.");
  return a;
}

// ---------------------------------------------------------------- creation

Array full(const Shape& shape, const Array& value, Dtype dtype) {
  Array out = Array::empty(shape, dtype);
  copyInto(out, value);
  return out;
}
Array full(const Shape& shape, const Array& value) { return full(shape, value, value.dtype()); }
Array zeros(const Shape& shape, Dtype dtype) {
  Array out = Array::empty(shape, dtype);
  if (out.nbytes()) std::memset(out.rawData(), 0, out.nbytes());
  return out;
}
Array ones(const Shape& shape, Dtype dtype) { return full(shape, Array(1.0f), dtype); }
Array zerosLike(const Array& a) { return zeros(a.shape(), a.dtype()); }
Array onesLike(const Array& a) { return ones(a.shape(), a.dtype()); }

Array arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0) fail("[arange] Cannot compute length.");
  double len = std::ceil((stop - start) / step);
  int64_t n = len > 0 ? static_cast<int64_t>(len) : 0;
  Array out = Array::empty({n}, dtype);
  dispatch(dtype, [&](auto tag) {
    using T = decltype(tag);
    T* p = out.data<T>();
    for (int64_t i = 0; i < n; ++i) p[i] = store<T>(static_cast<Val<T>>(start + static_cast<double>(i) * step));
  });
  return out;
}
Array arange(int64_t stop, Dtype dtype) { return arange(0.0, static_cast<double>(stop), 1.0, dtype); }

Array linspace(double start, double stop, int64_t num, Dtype dtype) {
  Array out = Array::empty({num}, Dtype::Float32);
  float* p = out.data<float>();
  for (int64_t i = 0; i < num; ++i)
    p[i] = static_cast<float>(num == 1 ? start : start + (stop - start) * static_cast<double>(i) / (num - 1));
  return astype(out, dtype);
}

Array tri(int64_t n, int64_t m, int64_t k, Dtype dtype) {
  Array out = Array::empty({n, m}, Dtype::Float32);
  float* p = out.data<float>();
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < m; ++j) p[i * m + j] = j <= i + k ? 1.0f : 0.0f;
  return astype(out, dtype);
}
Array eye(int64_t n, Dtype dtype) {
  Array out = zeros({n, n}, Dtype::Float32);
  for (int64_t i = 0; i < n; ++i) out.data<float>()[i * n + i] = 1.0f;
  return astype(out, dtype);
}

// ---------------------------------------------------------------- shape

Shape broadcastShapes(const Shape& a, const Shape& b) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      fail("[broadcast_shapes] Shapes " + toString(a) + " and " + toString(b) + " cannot be broadcast.");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Array broadcastTo(const Array& a, const Shape& shape) {
  if (a.shape() == shape) return a;
  Shape s = broadcastShapes(a.shape(), shape);
  if (s != shape) fail("[broadcast_to] Shape " + toString(a.shape()) + " cannot be broadcast to " + toString(shape));
  return viewGrad(Array::view(a.storage(), shape, detail::broadcastStrides(a, shape), a.offset(), a.dtype()), a,
                  [in = a.shape()](const Array& g) { return autograd::unbroadcast(g, in); });
}

std::vector<Array> broadcastArrays(const std::vector<Array>& arrays) {
  Shape s;
  for (const Array& a : arrays) s = broadcastShapes(s, a.shape());
  std::vector<Array> out;
  for (const Array& a : arrays) out.push_back(broadcastTo(a, s));
  return out;
}

Array reshape(const Array& a, Shape shape) {
  int64_t known = 1;
  int infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("[reshape] Reshape can only infer one dimension.");
      infer = static_cast<int>(i);
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) {
    if (known == 0 || a.size() % known != 0)
      fail("[reshape] Cannot infer the shape of an array of size " + std::to_string(a.size()) +
           " into shape " + toString(shape) + ".");
    shape[infer] = a.size() / known;
  }
  if (shapeSize(shape) != a.size())
    fail("[reshape] Cannot reshape array of size " + std::to_string(a.size()) + " into shape " + toString(shape) + ".");
  if (!a.isAllocated()) return Array::unallocated(shape, a.dtype());
  Array c = contiguous(a);
  return viewGrad(Array::view(c.storage(), shape, rowMajorStrides(shape), c.offset(), c.dtype()), a,
                  [in = a.shape()](const Array& g) { return reshape(g, in); });
}

Array flatten(const Array& a, int startAxis, int endAxis) {
  if (a.ndim() == 0) return reshape(a, {1});
  int s = normalizeAxis(startAxis, a.ndim(), "flatten");
  int e = normalizeAxis(endAxis, a.ndim(), "flatten");
  if (s > e) return a;
  Shape shape(a.shape().begin(), a.shape().begin() + s);
  int64_t m = 1;
  for (int i = s; i <= e; ++i) m *= a.shape()[i];
  shape.push_back(m);
  shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, shape);
}

Array unflatten(const Array& a, int axis, const Shape& shape) {
  int ax = normalizeAxis(axis, a.ndim(), "unflatten");
  Shape s(a.shape().begin(), a.shape().begin() + ax);
  s.insert(s.end(), shape.begin(), shape.end());
  s.insert(s.end(), a.shape().begin() + ax + 1, a.shape().end());
  return reshape(a, s);
}

Array transpose(const Array& a, const Axes& axes) {
  if (static_cast<int>(axes.size()) != a.ndim())
    fail("[transpose] Recived " + std::to_string(axes.size()) + " axes for array with " + std::to_string(a.ndim()) +
         " dimensions.");
  Shape shape(a.ndim());
  Strides strides(a.ndim());
  std::vector<bool> seen(a.ndim(), false);
  for (int i = 0; i < a.ndim(); ++i) {
    int ax = normalizeAxis(axes[i], a.ndim(), "transpose");
    if (seen[ax]) fail("[transpose] Repeat axes not allowed in transpose.");
    seen[ax] = true;
    shape[i] = a.shape()[ax];
    strides[i] = a.strides()[ax];
  }
  if (!a.isAllocated()) return Array::unallocated(shape, a.dtype());
  Axes inverse(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) inverse[normalizeAxis(axes[i], a.ndim(), "transpose")] = i;
  return viewGrad(Array::view(a.storage(), shape, strides, a.offset(), a.dtype()), a,
                  [inverse](const Array& g) { return transpose(g, inverse); });
}

Array transpose(const Array& a) {
  Axes axes(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) axes[i] = a.ndim() - 1 - i;
  return transpose(a, axes);
}

Array swapaxes(const Array& a, int axis1, int axis2) {
  Axes axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[normalizeAxis(axis1, a.ndim(), "swapaxes")], axes[normalizeAxis(axis2, a.ndim(), "swapaxes")]);
  return transpose(a, axes);
}

Array moveaxis(const Array& a, int source, int destination) {
  int s = normalizeAxis(source, a.ndim(), "moveaxis");
  int d = normalizeAxis(destination, a.ndim(), "moveaxis");
  Axes axes;
  for (int i = 0; i < a.ndim(); ++i)
    if (i != s) axes.push_back(i);
  axes.insert(axes.begin() + d, s);
  return transpose(a, axes);
}

Array expandDims(const Array& a, const Axes& axes) {
  int n = a.ndim() + static_cast<int>(axes.size());
  std::vector<bool> isNew(n, false);
  for (int ax : axes) {
    int x = normalizeAxis(ax, n, "expand_dims");
    if (isNew[x]) fail("[expand_dims] Received duplicate axes.");
    isNew[x] = true;
  }
  Shape shape;
  Strides strides;
  int j = 0;
  for (int i = 0; i < n; ++i) {
    if (isNew[i]) {
      shape.push_back(1);
      strides.push_back(0);
    } else {
      shape.push_back(a.shape()[j]);
      strides.push_back(a.strides()[j]);
      ++j;
    }
  }
  if (!a.isAllocated()) return Array::unallocated(shape, a.dtype());
  return viewGrad(Array::view(a.storage(), shape, strides, a.offset(), a.dtype()), a,
                  [in = a.shape()](const Array& g) { return reshape(g, in); });
}
Array expandDims(const Array& a, int axis) { return expandDims(a, Axes{axis}); }

Array squeeze(const Array& a, const Axes& axes) {
  std::vector<bool> drop(a.ndim(), false);
  for (int ax : axes) {
    int x = normalizeAxis(ax, a.ndim(), "squeeze");
    if (a.shape()[x] != 1) fail("[squeeze] Cannot squeeze axis with size != 1.");
    drop[x] = true;
  }
  Shape shape;
  Strides strides;
  for (int i = 0; i < a.ndim(); ++i) {
    if (drop[i]) continue;
    shape.push_back(a.shape()[i]);
    strides.push_back(a.strides()[i]);
  }
  if (!a.isAllocated()) return Array::unallocated(shape, a.dtype());
  return viewGrad(Array::view(a.storage(), shape, strides, a.offset(), a.dtype()), a,
                  [in = a.shape()](const Array& g) { return reshape(g, in); });
}
Array squeeze(const Array& a, int axis) { return squeeze(a, Axes{axis}); }
Array squeeze(const Array& a) {
  Axes axes;
  for (int i = 0; i < a.ndim(); ++i)
    if (a.shape()[i] == 1) axes.push_back(i);
  return squeeze(a, axes);
}

Array atleast2d(const Array& a) {
  if (a.ndim() == 0) return reshape(a, {1, 1});
  if (a.ndim() == 1) return expandDims(a, 0);
  return a;
}

// ---------------------------------------------------------------- slicing

Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& stridesIn) {
  const int n = a.ndim();
  if (static_cast<int>(start.size()) != n || static_cast<int>(stop.size()) != n ||
      (!stridesIn.empty() && static_cast<int>(stridesIn.size()) != n))
    fail("[slice] Invalid number of start/stop/strides for array with " + std::to_string(n) + " dimensions.");
  Shape shape(n);
  Strides strides(n);
  int64_t offset = a.offset();
  for (int i = 0; i < n; ++i) {
    int64_t dim = a.shape()[i];
    int64_t step = stridesIn.empty() ? 1 : stridesIn[i];
    if (step == 0) fail("[slice] Slice step cannot be zero.");
    int64_t s = start[i], e = stop[i];
    if (step > 0) {
      if (s < 0) s += dim;
      if (e < 0) e += dim;
      s = std::clamp<int64_t>(s, 0, dim);
      e = std::clamp<int64_t>(e, 0, dim);
      shape[i] = e > s ? (e - s + step - 1) / step : 0;
    } else {
      if (s < 0) s += dim;
      if (e < -dim) e = -1;
      else if (e < 0) e += dim;
      s = std::clamp<int64_t>(s, -1, dim - 1);
      e = std::clamp<int64_t>(e, -1, dim - 1);
      shape[i] = s > e ? (s - e + (-step) - 1) / (-step) : 0;
    }
    strides[i] = a.strides()[i] * step;
    if (shape[i] > 0) offset += s * a.strides()[i];
  }
  if (!a.isAllocated()) return Array::unallocated(shape, a.dtype());
  return viewGrad(Array::view(a.storage(), shape, strides, offset, a.dtype()), a,
                  [in = a.shape(), dt = a.dtype(), start, stop, stridesIn](const Array& g) {
                    return sliceUpdate(zeros(in, dt), g, start, stop, stridesIn);
                  });
}

Array slice(const Array& a, int axis, int64_t start, int64_t stop, int64_t step) {
  int ax = normalizeAxis(axis, a.ndim(), "slice");
  Shape s(a.ndim(), 0), e(a.shape()), st(a.ndim(), 1);
  s[ax] = start;
  e[ax] = stop;
  st[ax] = step;
  return slice(a, s, e, st);
}

Array sliceUpdate(const Array& a, const Array& update, const Shape& start, const Shape& stop, const Shape& strides) {
  Array out = copy(a);
  Array target = slice(out, start, stop, strides);
  copyInto(target, update);
  return out;
}

// ---------------------------------------------------------------- joining

Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("[concatenate] No arrays provided for concatenation");
  const int n = arrays[0].ndim();
  int ax = normalizeAxis(axis, n, "concatenate");
  Shape shape = arrays[0].shape();
  Dtype t = arrays[0].dtype();
  shape[ax] = 0;
  for (const Array& a : arrays) {
    if (a.ndim() != n) fail("[concatenate] All the input arrays must have the same number of dimensions.");
    for (int i = 0; i < n; ++i)
      if (i != ax && a.shape()[i] != arrays[0].shape()[i])
        fail("[concatenate] All the input array dimensions must match exactly except for the concatenation axis. "
             "However, the provided shapes are " + toString(arrays[0].shape()) + " and " + toString(a.shape()) + ".");
    shape[ax] += a.shape()[ax];
    t = promoteTypes(t, a.dtype());
  }
  Array out = Array::empty(shape, t);
  int64_t at = 0;
  for (const Array& a : arrays) {
    Array dst = slice(out, ax, at, at + a.shape()[ax]);
    copyInto(dst, a);
    at += a.shape()[ax];
  }
  if (!autograd::isRecording()) return out;
  std::vector<int64_t> cuts;
  for (size_t i = 0; i + 1 < arrays.size(); ++i) cuts.push_back((cuts.empty() ? 0 : cuts.back()) + arrays[i].shape()[ax]);
  return autograd::record(out, arrays, [cuts, ax](const Array& g) {
    autograd::Cotangents parts;
    for (Array& p : split(g, cuts, ax)) parts.push_back(std::move(p));
    return parts;
  });
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("[stack] No arrays provided for stacking");
  std::vector<Array> e;
  int ax = normalizeAxis(axis, arrays[0].ndim() + 1, "stack");
  for (const Array& a : arrays) {
    if (a.shape() != arrays[0].shape()) fail("[stack] All arrays must have the same shape");
    e.push_back(expandDims(a, ax));
  }
  return concatenate(e, ax);
}

std::vector<Array> split(const Array& a, const std::vector<int64_t>& indices, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "split");
  std::vector<Array> out;
  int64_t prev = 0;
  const int64_t dim = a.shape()[ax];
  for (size_t i = 0; i <= indices.size(); ++i) {
    int64_t e = i < indices.size() ? indices[i] : dim;
    if (e < 0) e += dim;
    e = std::clamp<int64_t>(e, prev, dim);
    out.push_back(slice(a, ax, prev, e));
    prev = e;
  }
  return out;
}

std::vector<Array> split(const Array& a, int parts, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "split");
  if (parts <= 0 || a.shape()[ax] % parts != 0)
    fail("[split] Array split does not result in sub arrays with equal size.");
  std::vector<int64_t> idx;
  int64_t step = a.shape()[ax] / parts;
  for (int i = 1; i < parts; ++i) idx.push_back(i * step);
  return split(a, idx, ax);
}

Array repeat(const Array& a, int64_t repeats, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "repeat");
  if (repeats < 0) fail("[repeat] Number of repeats cannot be negative");
  // [.., n, ..] -> [.., n, r, ..] by broadcasting, then merge.
  Array e = expandDims(a, ax + 1);
  Shape bs = e.shape();
  bs[ax + 1] = repeats;
  Shape out = a.shape();
  out[ax] *= repeats;
  return reshape(contiguous(broadcastTo(e, bs)), out);
}

Array tile(const Array& a, const Shape& repsIn) {
  Shape reps = repsIn;
  Array x = a;
  while (x.ndim() < static_cast<int>(reps.size())) x = expandDims(x, 0);
  while (static_cast<int>(reps.size()) < x.ndim()) reps.insert(reps.begin(), 1);
  // Interleave a broadcast axis before each axis.
  Shape expanded, bshape, out;
  Strides strides;
  for (int i = 0; i < x.ndim(); ++i) {
    expanded.push_back(1);
    expanded.push_back(x.shape()[i]);
    bshape.push_back(reps[i]);
    bshape.push_back(x.shape()[i]);
    out.push_back(reps[i] * x.shape()[i]);
  }
  Array e = reshape(x, expanded);
  return reshape(contiguous(broadcastTo(e, bshape)), out);
}

namespace {
Array triangle(const Array& a, int k, bool lower) {
  if (a.ndim() < 2) fail(lower ? "[tril] array must be at least 2-D" : "[triu] array must be at least 2-D");
  Array mask = tri(a.shape(-2), a.shape(-1), lower ? k : k - 1, Dtype::Bool);
  if (!lower) mask = logicalNot(mask);
  return where(mask, a, zeros({}, a.dtype()));
}
}  // namespace
Array tril(const Array& a, int k) { return triangle(a, k, true); }
Array triu(const Array& a, int k) { return triangle(a, k, false); }

Array pad(const Array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, const Array& value) {
  if (static_cast<int>(widths.size()) != a.ndim()) fail("[pad] Invalid number of padding sizes.");
  Shape shape = a.shape(), start(a.ndim()), stop(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) {
    if (widths[i].first < 0 || widths[i].second < 0) fail("[pad] Invalid padding size.");
    shape[i] += widths[i].first + widths[i].second;
    start[i] = widths[i].first;
    stop[i] = widths[i].first + a.shape()[i];
  }
  Array out = full(shape, value, a.dtype());
  Array inner = slice(out, start, stop);
  copyInto(inner, a);
  return viewGrad(out, a, [start, stop](const Array& g) { return slice(g, start, stop); });
}

// ---------------------------------------------------------------- indexing

namespace {
// Gathers along `axis` with indices of any integer type; index arrays broadcast against `a`'s other
// axes for take_along_axis.
int64_t indexAt(const Array& idx, int64_t pos) {
  switch (idx.dtype()) {
    case Dtype::UInt8: return idx.data<uint8_t>()[pos];
    case Dtype::UInt32: return idx.data<uint32_t>()[pos];
    case Dtype::Int32: return idx.data<int32_t>()[pos];
    case Dtype::Int64: return idx.data<int64_t>()[pos];
    default: fail("[take] Indices must be integers, not " + std::string(name(idx.dtype())) + ".");
  }
}

// Index k of an axis of `dim` entries; negative ones count from the end. One outside the axis is
// an error rather than a quiet read of some other row.
int64_t axisIndex(int64_t k, int64_t dim, const char* op) {
  const int64_t at = k < 0 ? k + dim : k;
  if (at < 0 || at >= dim)
    fail(std::string("[") + op + "] Index " + std::to_string(k) + " is out of bounds for an axis of size " +
         std::to_string(dim) + ".");
  return at;
}
}  // namespace

Array take(const Array& a, const Array& indicesIn, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "take");
  if (!isInteger(indicesIn.dtype())) fail("[take] Got indices with invalid dtype. Indices must be integral.");
  Array idx = contiguous(indicesIn);
  const int64_t dim = a.shape()[ax];
  if (dim == 0 && idx.size() > 0) fail("[take] Cannot do a non-empty take from an array with zero elements.");
  Array src = contiguous(a);
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < ax; ++i) outer *= a.shape()[i];
  for (int i = ax + 1; i < a.ndim(); ++i) inner *= a.shape()[i];
  Shape shape(a.shape().begin(), a.shape().begin() + ax);
  shape.insert(shape.end(), idx.shape().begin(), idx.shape().end());
  shape.insert(shape.end(), a.shape().begin() + ax + 1, a.shape().end());
  Array out = Array::empty(shape, a.dtype());
  const int64_t ni = idx.size();
  const size_t rowBytes = static_cast<size_t>(inner) * a.itemsize();
  const char* s = static_cast<const char*>(src.rawData());
  char* d = static_cast<char*>(out.rawData());
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t j = 0; j < ni; ++j) {
      const int64_t k = axisIndex(indexAt(idx, j), dim, "take");
      std::memcpy(d + (o * ni + j) * rowBytes, s + (o * dim + k) * rowBytes, rowBytes);
    }
  }
  if (!autograd::isRecording()) return out;
  // The cotangent rows are added back into the rows they were taken from.
  return autograd::record(out, {&a}, [in = a.shape(), dt = a.dtype(), idx, outer, inner, dim](const Array& g) {
    Array gf = contiguous(astype(g, Dtype::Float32));
    Array acc = zeros(in, Dtype::Float32);
    const float* pg = gf.data<float>();
    float* pa = acc.data<float>();
    const int64_t n = idx.size();
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j = 0; j < n; ++j) {
        const int64_t k = axisIndex(indexAt(idx, j), dim, "take");
        const float* src = pg + (o * n + j) * inner;
        float* dstRow = pa + (o * dim + k) * inner;
        for (int64_t i = 0; i < inner; ++i) dstRow[i] += src[i];
      }
    return autograd::Cotangents{astype(acc, dt)};
  });
}

Array take(const Array& a, const Array& indices) { return take(reshape(a, {-1}), indices, 0); }

Array takeAlongAxis(const Array& a, const Array& indices, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "take_along_axis");
  if (indices.ndim() != a.ndim())
    fail("[take_along_axis] Indices of dimension " + std::to_string(indices.ndim()) +
         " does not match array of dimension " + std::to_string(a.ndim()) + ".");
  Shape ishape = a.shape();
  ishape[ax] = 1;
  Shape shape = broadcastShapes(ishape, indices.shape());
  shape[ax] = indices.shape()[ax];
  Shape ib = shape;
  Array idx = contiguous(broadcastTo(indices, ib));
  Shape as = shape;
  as[ax] = a.shape()[ax];
  Array src = broadcastTo(a, as);
  Array out = Array::empty(shape, a.dtype());
  const int64_t dim = a.shape()[ax];
  Strides ostr = out.strides();
  dispatch(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* ps = src.data<T>();
    T* po = out.data<T>();
    const int64_t total = out.size();
    std::vector<int64_t> pos(shape.size(), 0);
    for (int64_t flat = 0; flat < total; ++flat) {
      const int64_t k = axisIndex(indexAt(idx, flat), dim, "take_along_axis");
      int64_t so = 0;
      for (size_t d = 0; d < shape.size(); ++d) so += (static_cast<int>(d) == ax ? k : pos[d]) * src.strides()[d];
      po[flat] = ps[so];
      for (size_t d = shape.size(); d-- > 0;) {
        if (++pos[d] < shape[d]) break;
        pos[d] = 0;
      }
    }
  });
  if (!autograd::isRecording()) return out;
  // Each cotangent entry is added back where it was read from (of the broadcast input; the
  // backward pass sums the broadcast axes away).
  return autograd::record(out, {&a}, [idx, shape, as, ax, dim](const Array& g) {
    Array gf = contiguous(astype(g, Dtype::Float32));
    Array acc = zeros(as, Dtype::Float32);
    const float* pg = gf.data<float>();
    float* pa = acc.data<float>();
    const Strides astr = acc.strides();
    std::vector<int64_t> pos(shape.size(), 0);
    for (int64_t flat = 0; flat < gf.size(); ++flat) {
      const int64_t k = axisIndex(indexAt(idx, flat), dim, "take_along_axis");
      int64_t o = 0;
      for (size_t d = 0; d < shape.size(); ++d) o += (static_cast<int>(d) == ax ? k : pos[d]) * astr[d];
      pa[o] += pg[flat];
      for (size_t d = shape.size(); d-- > 0;) {
        if (++pos[d] < shape[d]) break;
        pos[d] = 0;
      }
    }
    return autograd::Cotangents{acc};
  });
}

Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "put_along_axis");
  Array out = copy(a);
  Shape shape = indices.shape();
  Array idx = contiguous(indices);
  Array vals = contiguous(astype(broadcastTo(values, shape), a.dtype()));
  const int64_t dim = a.shape()[ax];
  dispatch(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    T* po = out.data<T>();
    const T* pv = vals.data<T>();
    std::vector<int64_t> pos(shape.size(), 0);
    for (int64_t flat = 0; flat < idx.size(); ++flat) {
      const int64_t k = axisIndex(indexAt(idx, flat), dim, "put_along_axis");
      int64_t o = 0;
      for (size_t d = 0; d < shape.size(); ++d) o += (static_cast<int>(d) == ax ? k : pos[d]) * out.strides()[d];
      po[o] = pv[flat];
      for (size_t d = shape.size(); d-- > 0;) {
        if (++pos[d] < shape[d]) break;
        pos[d] = 0;
      }
    }
  });
  if (!autograd::isRecording()) return out;
  // The entries written over take no gradient from a; the values take the cotangent of their slots.
  return autograd::record(out, {&a, &values}, [idx, ax](const Array& g) {
    return autograd::Cotangents{putAlongAxis(g, idx, zeros({}, g.dtype()), ax), takeAlongAxis(g, idx, ax)};
  });
}

}  // namespace mlx
