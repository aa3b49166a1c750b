// Arrays: MLX's type promotion and weak scalars, views sharing storage, broadcasting errors,
// in-place assignment into cache buffers, memory statistics, and the safetensors reader's checks
// on untrusted files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "MLX/Fast.hpp"
#include "MLX/kernels/Kernels.hpp"
#include "MLX/Memory.hpp"
#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "MLX/Safetensors.hpp"
#include "MLX/ThreadPool.hpp"

namespace {

using namespace mlx;

TEST(Promotion, FollowsTheTable) {
  struct Case {
    Dtype a, b, want;
  };
  const Case cases[] = {
      {float16, bfloat16, float32}, {float16, float32, float32},  {bfloat16, float32, float32},
      {int32, float16, float16},    {int64, bfloat16, bfloat16},  {bool_, int32, int32},
      {bool_, bfloat16, bfloat16},  {uint8, int32, int32},        {uint32, int32, int64},
      {uint8, uint32, uint32},      {int32, int64, int64},        {uint32, float32, float32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(promoteTypes(c.a, c.b), c.want) << name(c.a) << " + " << name(c.b);
    EXPECT_EQ(promoteTypes(c.b, c.a), c.want);
    EXPECT_EQ((zeros({2}, c.a) + zeros({2}, c.b)).dtype(), c.want);
  }
}

TEST(Promotion, WeakScalarsKeepTheArrayType) {
  struct Case {
    Array array;
    Array scalar;
    Dtype want;
  };
  const Case cases[] = {
      {zeros({2}, bfloat16), Array(2.0f), bfloat16}, {zeros({2}, float16), Array(1), float16},
      {zeros({2}, uint8), Array(1), uint8},          {zeros({2}, int32), Array(1.5f), float32},
      {zeros({2}, bool_), Array(1), int32},          {zeros({2}, bool_), Array(true), bool_},
      {zeros({2}, uint32), Array(7), uint32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((c.array * c.scalar).dtype(), c.want) << name(c.array.dtype());
    EXPECT_EQ((c.scalar + c.array).dtype(), c.want) << name(c.array.dtype());
  }
  try {
    (void)(zeros({2}, uint8) + Array(300));
    ADD_FAILURE() << "no overflow error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Converting 300 to uint8 would result in overflow"), std::string::npos);
  }
  // Integers divide as float32, comparisons give bool, bf16 rounds to nearest even.
  EXPECT_EQ((Array({3, 4}, Shape{2}) / Array({2, 2}, Shape{2})).dtype(), float32);
  EXPECT_EQ((Array({1.0f}, Shape{1}) < Array(2.0f)).dtype(), bool_);
  EXPECT_EQ(BFloat16(1.00390625f).bits, 0x3F80);   // halfway: rounds to even
  EXPECT_EQ(BFloat16(1.01171875f).bits, 0x3F82);   // halfway: rounds up to even
  EXPECT_EQ(BFloat16(NAN).bits, 0x7FC0);
}

TEST(ArrayViews, ShareStorageAndCopyOnlyWhenNeeded) {
  Array a = reshape(arange(24, float32), {2, 3, 4});
  Array t = transpose(a, {2, 0, 1});
  EXPECT_EQ(t.storage(), a.storage());
  EXPECT_FALSE(t.isContiguous());
  Array s = slice(a, {0, 1, 0}, {2, 3, 4}, {1, 1, 2});
  EXPECT_EQ(s.storage(), a.storage());
  EXPECT_EQ(s.toVector<float>(), (std::vector<float>{4, 6, 8, 10, 16, 18, 20, 22}));
  EXPECT_EQ(reshape(a, {6, -1}).storage(), a.storage());
  EXPECT_NE(reshape(t, {-1}).storage(), a.storage());  // a transposed view must be copied
  EXPECT_EQ(reshape(t, {-1}).toVector<float>()[1], 4.0f);
  EXPECT_EQ(broadcastTo(Array({1.0f, 2.0f}, Shape{2}), {3, 2}).strides(), (Strides{0, 1}));
  EXPECT_THROW(reshape(a, {5, -1}), Error);
  EXPECT_THROW(add(zeros({2, 3}), zeros({3, 2})), Error);
  EXPECT_THROW(a.shape(3), Error);
  EXPECT_THROW(Array::unallocated({2}, float32).toVector<float>(), Error);
}

TEST(ArrayViews, GathersNeverReadOutsideTheArray) {
  // Negative indices count from the end; one outside [-size, size) is an error naming it, never a
  // read of unrelated memory nor a quiet read of another row.
  Array table = reshape(arange(12, float32), {4, 3});
  Array rows = take(table, Array({3, -1, -4, 1}, Shape{4}), 0);
  EXPECT_EQ(rows.toVector<float>(), (std::vector<float>{9, 10, 11, 9, 10, 11, 0, 1, 2, 3, 4, 5}));
  Array along = takeAlongAxis(table, Array({-1, 0, 2, 1}, Shape{4, 1}), 1);
  EXPECT_EQ(along.toVector<float>(), (std::vector<float>{2, 3, 8, 10}));
  struct Case {
    std::function<Array()> gather;
    std::string message;
  };
  const std::vector<Case> outside = {
      {[&] { return take(table, Array({1, 4}, Shape{2}), 0); }, "[take] Index 4 is out of bounds for an axis of size 4."},
      {[&] { return take(table, Array({-5}, Shape{1}), 0); }, "[take] Index -5 is out of bounds for an axis of size 4."},
      {[&] { return take(table, Array({12}, Shape{1})); }, "[take] Index 12 is out of bounds for an axis of size 12."},
      {[&] { return takeAlongAxis(table, Array({7, 0, 2, 1}, Shape{4, 1}), 1); },
       "[take_along_axis] Index 7 is out of bounds for an axis of size 3."},
      {[&] { return putAlongAxis(table, Array({0, 3, 0, 0}, Shape{4, 1}), Array(1.0f), 1); },
       "[put_along_axis] Index 3 is out of bounds for an axis of size 3."},
  };
  for (const auto& c : outside) {
    SCOPED_TRACE(c.message);
    try {
      c.gather();
      ADD_FAILURE() << "gathered";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).ends_with(c.message)) << e.what();
    }
  }
  Array x = ones({2, 1, 3});
  Array experts = reshape(arange(2 * 3 * 2, float32), {2, 3, 2});
  Array far = gatherMM(x, experts, std::nullopt, Array({1, 99}, Shape{2}));
  EXPECT_TRUE(arrayEqual(slice(far, 0, 0, 1), slice(far, 0, 1, 2)));
}

TEST(ArrayViews, AssignWritesIntoACacheBuffer) {
  Array cache = zeros({1, 2, 8, 4});
  Array step = ones({1, 2, 3, 4});
  Array window = slice(cache, 2, 2, 5);
  window.assign(step * 2.0f);
  auto v = cache.toVector<float>();
  for (int h = 0; h < 2; ++h)
    for (int t = 0; t < 8; ++t)
      EXPECT_EQ(v[(h * 8 + t) * 4], (t >= 2 && t < 5) ? 2.0f : 0.0f) << h << " " << t;
  // sliceUpdate is the functional form: the input stays as it was.
  Array b = sliceUpdate(cache, zeros({1, 2, 3, 4}), {0, 0, 2, 0}, {1, 2, 5, 4});
  EXPECT_EQ(sum(b).item<float>(), 0.0f);
  EXPECT_EQ(sum(cache).item<float>(), 48.0f);
}

TEST(Memory, CountsActiveAndCachedBytes) {
  memory::clearCache();
  const size_t before = memory::activeMemory();
  {
    Array big = zeros({1 << 20});
    EXPECT_GE(memory::activeMemory(), before + (4u << 20));
    EXPECT_GE(memory::peakMemory(), memory::activeMemory());
  }
  EXPECT_LT(memory::activeMemory(), before + (4u << 20));
  EXPECT_GE(memory::cacheMemory(), 4u << 20);
  memory::clearCache();
  EXPECT_EQ(memory::cacheMemory(), 0u);
  const size_t old = memory::setWiredLimit(123);
  EXPECT_EQ(memory::setWiredLimit(old), 123u);
}

TEST(Random, KeysAreReproducibleAndSamplersHaveTheirShapes) {
  Array k = random::key(42);
  EXPECT_EQ(k.toVector<uint32_t>(), (std::vector<uint32_t>{0, 42}));
  EXPECT_TRUE(arrayEqual(random::uniform({5}, float32, k), random::uniform({5}, float32, k)));
  auto [k1, k2] = random::split(k);
  EXPECT_FALSE(arrayEqual(random::uniform({5}, float32, k1), random::uniform({5}, float32, k2)));
  EXPECT_EQ(random::split(k, 3).shape(), (Shape{3, 2}));
  Array u = random::uniform(Array(-2.0f), Array(3.0f), {1000}, float32, k);
  EXPECT_GE(min(u).item<float>(), -2.0f);
  EXPECT_LT(max(u).item<float>(), 3.0f);
  // A logit far above the rest is always drawn; shapes follow the options.
  Array logits = Array({0.0f, 30.0f, 0.0f, 0.0f, 0.0f, 0.0f, 30.0f, 0.0f}, Shape{2, 4});
  Array draw = random::categorical(logits, -1, std::nullopt, std::nullopt, k);
  EXPECT_EQ(draw.dtype(), uint32);
  EXPECT_EQ(draw.toVector<uint32_t>(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(random::categorical(logits, -1, std::nullopt, 5, k).shape(), (Shape{2, 5}));
  // Frequencies follow softmax(logits).
  Array two = Array({0.0f, std::log(3.0f)}, Shape{2});
  Array many = random::categorical(two, -1, std::nullopt, 20000, k);
  const float share = mean(astype(many, float32)).item<float>();
  EXPECT_NEAR(share, 0.75f, 0.02f);
}

TEST(FastOps, MatchTheWorkedExamples) {
  // Attention: scores [0, 1] -> weights [0.2689, 0.7311] -> 17.31; a bool mask keeps key 0 only.
  Array q = reshape(Array({1.0f}, Shape{1}), {1, 1, 1, 1});
  Array k = reshape(Array({0.0f, 1.0f}, Shape{2}), {1, 1, 2, 1});
  Array v = reshape(Array({10.0f, 20.0f}, Shape{2}), {1, 1, 2, 1});
  EXPECT_NEAR(fast::scaledDotProductAttention(q, k, v, 1.0f).item<float>(), 17.31f, 1e-2);
  EXPECT_NEAR(fast::scaledDotProductAttention(q, k, v, 1.0f, "", Array({true, false}, Shape{2})).item<float>(), 10.0f, 1e-5);
  EXPECT_THROW(fast::scaledDotProductAttention(q, k, v, 1.0f, "upper"), Error);
  // An f32 additive mask cannot join bfloat16 attention.
  EXPECT_THROW(fast::scaledDotProductAttention(astype(q, bfloat16), astype(k, bfloat16), astype(v, bfloat16), 1.0f, "",
                                               zeros({2})),
               Error);
  // Lower-right causal alignment: with Lq = 2, Lk = 4, query 0 sees keys 0-2 only.
  Array kk = reshape(Array({0.0f, 0.0f, 0.0f, 0.0f}, Shape{4}), {1, 1, 4, 1});
  Array vv = reshape(Array({1.0f, 2.0f, 3.0f, 100.0f}, Shape{4}), {1, 1, 4, 1});
  Array qq = zeros({1, 1, 2, 1});
  auto out = fast::scaledDotProductAttention(qq, kk, vv, 1.0f, "causal").toVector<float>();
  EXPECT_NEAR(out[0], 2.0f, 1e-5);
  EXPECT_NEAR(out[1], 26.5f, 1e-4);
  // Norms and rotary embedding.
  auto rms = fast::rmsNorm(Array({3.0f, 4.0f}, Shape{2}), Array({1.0f, 2.0f}, Shape{2}), 1e-5f).toVector<float>();
  EXPECT_NEAR(rms[0], 0.8485f, 1e-4);
  EXPECT_NEAR(rms[1], 2.2627f, 1e-4);
  Array x = reshape(Array({0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f}, Shape{8}), {1, 1, 2, 4});
  auto r = fast::rope(x, 4, false, 10000.0f, 1.0f, 0).toVector<float>();
  EXPECT_NEAR(r[4], 0.5403f, 1e-4);
  EXPECT_NEAR(r[6], 0.8415f, 1e-4);
  auto rt = fast::rope(x, 4, true, 10000.0f, 1.0f, 0).toVector<float>();
  EXPECT_NEAR(rt[5], 0.8415f, 1e-4);
}

// ---------------------------------------------------------------- safetensors

std::vector<uint8_t> file(const std::string& header, size_t dataBytes) {
  std::vector<uint8_t> out(8 + header.size() + dataBytes, 0);
  uint64_t h = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  std::memcpy(out.data() + 8, header.data(), header.size());
  return out;
}

TEST(FastOps, RopeAnglesFollowEveryArgumentAcrossCalls) {
  // Calls alternate between positions, scales and bases (decoding reuses angles between calls):
  // each result must be the rotation of its own arguments. x = (1, 0 | 0, 0) on both heads, so
  // the output is (cos a0, cos a1 | sin a0, sin a1) with a_i = (t + offset) * scale * base^(-2i/4).
  Array x = reshape(Array({1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f}, Shape{8}), {1, 2, 1, 4});
  x = x + reshape(Array({0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, Shape{8}), {1, 2, 1, 4});
  struct Call {
    int offset;
    float scale, base;
  };
  const Call calls[] = {{3, 1.0f, 100.0f}, {4, 1.0f, 100.0f}, {3, 1.0f, 100.0f},
                        {3, 0.5f, 100.0f}, {3, 0.5f, 10.0f},  {3, 1.0f, 100.0f}};
  for (const Call& c : calls) {
    const auto out = fast::rope(x, 4, false, c.base, c.scale, c.offset).toVector<float>();
    for (int head = 0; head < 2; ++head)
      for (int i = 0; i < 2; ++i) {
        const double a = c.offset * c.scale * std::pow(c.base, -2.0 * i / 4.0);
        EXPECT_NEAR(out[head * 4 + i], std::cos(a), 1e-5) << c.offset << " " << c.scale << " " << c.base;
        EXPECT_NEAR(out[head * 4 + 2 + i], std::sin(a), 1e-5) << c.offset << " " << c.scale << " " << c.base;
      }
  }
}

// A 16-bit input is normed and rotated in its own type, rounding once where its float32 form
// converted back would: the same bits, for whole and partial rotations, positions per batch row,
// and a transposed (strided) input.
TEST(FastOps, SixteenBitNormsAndRotationsGiveTheBitsOfTheirFloat32Forms) {
  for (Dtype t : {bfloat16, float16}) {
    SCOPED_TRACE(name(t));
    const Array x32 = random::normal({2, 3, 5, 64}, float32, random::key(7));
    const Array x = astype(x32, t), w = astype(random::normal({64}, float32, random::key(8)), t);
    const Array strided = transpose(astype(random::normal({2, 5, 3, 64}, float32, random::key(9)), t), {0, 2, 1, 3});
    for (const Array& in : {x, strided}) {
      const Array f = astype(in, float32);
      EXPECT_TRUE(arrayEqual(fast::rmsNorm(in, w, 1e-5f), multiply(astype(fast::rmsNorm(f, std::nullopt, 1e-5f), t), w)));
      EXPECT_TRUE(arrayEqual(fast::rmsNorm(in, std::nullopt, 1e-5f), astype(fast::rmsNorm(f, std::nullopt, 1e-5f), t)));
      EXPECT_TRUE(arrayEqual(fast::rope(in, 64, false, 10000.0f, 1.0f, 5), astype(fast::rope(f, 64, false, 10000.0f, 1.0f, 5), t)));
      EXPECT_TRUE(arrayEqual(fast::rope(in, 24, true, 500.0f, 0.5f, Array({3, 9}, Shape{2})),
                             astype(fast::rope(f, 24, true, 500.0f, 0.5f, Array({3, 9}, Shape{2})), t)));
      EXPECT_EQ(fast::rmsNorm(in, w, 1e-5f).dtype(), t);
      EXPECT_EQ(fast::rope(in, 64, false, 10000.0f, 1.0f, 5).dtype(), t);
    }
  }
}

// An empty axis (a prompt of no tokens, no heads, no batch) gives an empty result, not a division
// by zero.
TEST(FastOps, RopeOfAnEmptyAxisIsEmpty) {
  for (const Shape& shape : {Shape{1, 2, 0, 8}, Shape{0, 2, 3, 8}, Shape{1, 0, 3, 8}}) {
    SCOPED_TRACE(toString(shape));
    EXPECT_EQ(fast::rope(zeros(shape), 8, false, 10000.0f, 1.0f, 0).shape(), shape);
    EXPECT_EQ(fast::rope(zeros(shape), 8, true, 10000.0f, 1.0f, Array({2}, Shape{1})).shape(), shape);
  }
}

TEST(UnaryMaps, ExpSigmoidAndSiluMatchLibmOverTheWholeFloatRange) {
  // Large enough to be split across the pool, with a tail that is not a whole vector, and the
  // values where exp overflows, turns denormal, underflows or meets inf and NaN.
  std::vector<float> xs;
  for (int i = 0; i < 40001; ++i) xs.push_back(-120.0f + 215.0f * static_cast<float>(i) / 40000.0f);
  for (float v : {0.0f, -0.0f, 88.72f, 88.73f, -87.4f, -100.0f, -103.9f, -150.0f, 1e-30f, INFINITY, -INFINITY, NAN})
    xs.push_back(v);
  Array a = Array::empty({static_cast<int64_t>(xs.size())}, float32);
  std::copy(xs.begin(), xs.end(), a.data<float>());
  const auto e = exp(a).toVector<float>(), sg = sigmoid(a).toVector<float>(), sl = silu(a).toVector<float>();
  auto expectClose = [](float got, float want, float x, const char* what) {
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << what << " at " << x;
    } else if (std::isinf(want)) {
      EXPECT_EQ(got, want) << what << " at " << x;
    } else if (std::fabs(want) < 1e-37f) {
      EXPECT_NEAR(got, want, 1e-38f) << what << " at " << x;
    } else {
      EXPECT_NEAR(got, want, 4e-7f * std::fabs(want)) << what << " at " << x;
    }
  };
  for (size_t i = 0; i < xs.size(); ++i) {
    const float x = xs[i];
    if (std::isinf(std::exp(x))) {
      EXPECT_EQ(e[i], INFINITY) << x;
    } else {
      expectClose(e[i], std::exp(x), x, "exp");
    }
    expectClose(sg[i], 1.0f / (1.0f + std::exp(-x)), x, "sigmoid");
    expectClose(sl[i], x / (1.0f + std::exp(-x)), x, "silu");
  }
  // 16-bit inputs keep their type and are rounded once.
  Array h = astype(Array({-3.0f, 0.5f, 2.0f}, Shape{3}), bfloat16);
  EXPECT_EQ(silu(h).dtype(), bfloat16);
  EXPECT_NEAR(silu(h).toVector<float>()[2], 1.7616f, 1e-2);
}

// Attention straight from its definition, in double: a bool mask sets a score to the lowest float,
// a row that may see no key averages every value row, and a sink joins the softmax denominator.
std::vector<double> naiveAttention(const Array& q, const Array& k, const Array& v, float scale, bool causal,
                                   const std::optional<Array>& mask, const std::optional<Array>& sinks) {
  const int64_t B = q.shape(0), Nq = q.shape(1), Lq = q.shape(2), D = q.shape(3);
  const int64_t Nkv = k.shape(1), Lk = k.shape(2), Dv = v.shape(3);
  auto qv = contiguous(q).toVector<float>(), kv = contiguous(k).toVector<float>(), vv = contiguous(v).toVector<float>();
  std::vector<float> mv, sv;
  std::vector<bool> mb;
  Array m;
  if (mask) {
    m = contiguous(broadcastTo(*mask, {B, Nq, Lq, Lk}));
    if (m.dtype() == bool_) {
      for (auto x : m.toVector<uint8_t>()) mb.push_back(x != 0);
    } else {
      mv = m.toVector<float>();
    }
  }
  if (sinks) sv = sinks->toVector<float>();
  const double lowest = std::numeric_limits<float>::lowest();
  std::vector<double> out;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < Nq; ++h)
      for (int64_t i = 0; i < Lq; ++i) {
        const int64_t hk = h / (Nq / Nkv);
        const int64_t limit = causal ? std::clamp<int64_t>(i + Lk - Lq + 1, 0, Lk) : Lk;
        auto vrow = [&](int64_t j) { return vv.data() + ((b * Nkv + hk) * Lk + j) * Dv; };
        std::vector<double> o(Dv, 0.0);
        if (limit == 0) {
          for (int64_t j = 0; j < Lk; ++j)
            for (int64_t d = 0; d < Dv; ++d) o[d] += vrow(j)[d] / static_cast<double>(Lk);
        } else {
          std::vector<double> s(limit);
          double mx = lowest;
          for (int64_t j = 0; j < limit; ++j) {
            double x = 0;
            for (int64_t d = 0; d < D; ++d)
              x += double(qv[((b * Nq + h) * Lq + i) * D + d]) * kv[((b * Nkv + hk) * Lk + j) * D + d];
            x *= scale;
            const int64_t mo = ((b * Nq + h) * Lq + i) * Lk + j;
            if (!mb.empty() && !mb[mo]) x = lowest;
            if (!mv.empty()) x += mv[mo];
            s[j] = x;
            mx = std::max(mx, x);
          }
          if (sinks) mx = std::max(mx, double(sv[h]));
          double total = sinks ? std::exp(sv[h] - mx) : 0.0;
          for (int64_t j = 0; j < limit; ++j) {
            const double w = std::exp(s[j] - mx);
            total += w;
            for (int64_t d = 0; d < Dv; ++d) o[d] += w * vrow(j)[d];
          }
          for (auto& x : o) x /= total;
        }
        out.insert(out.end(), o.begin(), o.end());
      }
  return out;
}

// Picks the kernel build for the life of the scope.
struct WideKernels {
  explicit WideKernels(bool on) : previous(kernels::allowAvx512(on)) {}
  ~WideKernels() { kernels::allowAvx512(previous); }
  bool previous;
};

TEST(FastOps, AttentionOverLongKeysMatchesTheDefinition) {
  // Eight threads make the long cases split their keys into chunks that are merged afterwards;
  // rows of one kv head beyond 16 (64 in prefill tiles) fall in a second block.
  const int before = threadCount();
  setThreadCount(8);
  struct Case {
    const char* name;
    int64_t B, Nq, Nkv, Lq, Lk, D, Dv;
    bool causal;
    const char* mask;  // "", "bool" ([Lq, Lk], one row all false) or "add" ([B, 1, Lq, Lk])
    bool sinks;
    bool cacheView;  // keys and values are a window of a larger cache buffer
  };
  const Case cases[] = {
      {"decode_gqa_sinks", 1, 8, 2, 1, 700, 64, 64, false, "", true, true},
      {"decode_odd_dims", 2, 4, 4, 1, 333, 130, 20, false, "", false, false},
      {"causal_two_row_blocks", 1, 4, 1, 5, 300, 24, 24, true, "", true, false},
      {"causal_rows_seeing_nothing", 1, 2, 1, 6, 4, 8, 8, true, "", false, false},
      {"bool_mask_all_false_row", 1, 4, 2, 3, 500, 32, 16, false, "bool", false, true},
      {"bool_mask_with_sinks", 1, 4, 2, 3, 500, 32, 16, false, "bool", true, false},
      {"additive_mask", 2, 6, 3, 2, 260, 16, 8, false, "add", false, true},
      // Prefill: 64 and more rows per kv head take the row tiles (a ragged last block, key blocks
      // and tiles with tails, columns past the last full vector, chunks merged, rows that see no
      // key at all).
      {"prefill_causal_sinks_view", 1, 4, 2, 70, 200, 40, 24, true, "", true, true},
      {"prefill_exact_block", 2, 2, 2, 64, 64, 128, 128, true, "", false, false},
      {"prefill_plain_odd_dims", 1, 3, 1, 30, 131, 17, 70, false, "", false, false},
      {"prefill_rows_seeing_nothing", 1, 2, 1, 70, 40, 16, 16, true, "", false, false},
  };
  uint64_t seed = 7;
  // Both kernel builds where the processor has AVX-512; the AVX2 one alone elsewhere.
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "avx512" : "avx2");
    const WideKernels scope(wide);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Array q = random::normal({c.B, c.Nq, c.Lq, c.D}, float32, random::key(++seed));
      Array k, v;
      if (c.cacheView) {
        k = slice(random::normal({c.B, c.Nkv, c.Lk + 50, c.D}, float32, random::key(++seed)), 2, 10, 10 + c.Lk);
        v = slice(random::normal({c.B, c.Nkv, c.Lk + 50, c.Dv}, float32, random::key(++seed)), 2, 10, 10 + c.Lk);
      } else {
        k = random::normal({c.B, c.Nkv, c.Lk, c.D}, float32, random::key(++seed));
        v = random::normal({c.B, c.Nkv, c.Lk, c.Dv}, float32, random::key(++seed));
      }
      std::optional<Array> mask, sinks;
      if (std::string(c.mask) == "bool") {
        Array keep = random::bernoulli(Array(0.7f), {c.Lq, c.Lk}, random::key(++seed));
        mask = concatenate({zeros({1, c.Lk}, bool_), slice(keep, 0, 1, c.Lq)}, 0);
      } else if (std::string(c.mask) == "add") {
        mask = random::normal({c.B, 1, c.Lq, c.Lk}, float32, random::key(++seed), 0.0f, 3.0f);
      }
      if (c.sinks) sinks = random::normal({c.Nq}, float32, random::key(++seed), 2.0f, 1.0f);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
      Array got = fast::scaledDotProductAttention(q, k, v, scale, c.causal ? "causal" : "", mask, sinks);
      ASSERT_EQ(got.shape(), (Shape{c.B, c.Nq, c.Lq, c.Dv}));
      const auto want = naiveAttention(q, k, v, scale, c.causal, mask, sinks);
      const auto have = got.toVector<float>();
      for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(have[i], want[i], 1e-5 + 1e-4 * std::fabs(want[i])) << i;
    }
  }

  setThreadCount(before);
}

TEST(FastOps, AttentionReadsSixteenBitCachesAsTheirFloat32Values) {
  // 16-bit keys and values are widened as they are read: the result must equal, bit for bit, the
  // one on caches converted to float32 first. Odd dims exercise the kernels' scalar tails.
  const int before = threadCount();
  setThreadCount(8);
  struct Case {
    const char* name;
    Dtype kt, vt;
    int64_t Nq, Nkv, Lq, Lk, D, Dv;
    bool causal, sinks;
    const char* layout;  // "dense", "cache" (a window of a larger buffer) or "transposed" (copied)
  };
  const Case cases[] = {
      {"f16_cache_decode_gqa", float16, float16, 8, 2, 1, 700, 64, 64, false, true, "cache"},
      {"bf16_cache_decode_gqa", bfloat16, bfloat16, 8, 2, 1, 700, 64, 64, false, true, "cache"},
      {"bf16_causal_odd_dims", bfloat16, bfloat16, 6, 2, 5, 300, 37, 21, true, false, "dense"},
      {"f16_keys_bf16_values", float16, bfloat16, 4, 1, 3, 260, 130, 20, true, true, "cache"},
      {"bf16_keys_f32_values", bfloat16, float32, 4, 2, 1, 200, 24, 24, false, false, "cache"},
      {"f16_transposed", float16, float16, 4, 2, 2, 90, 16, 16, false, false, "transposed"},
      {"causal_rows_seeing_nothing", bfloat16, float16, 2, 1, 6, 4, 8, 8, true, false, "dense"},
      {"bf16_prefill_tiles", bfloat16, float16, 4, 2, 40, 150, 37, 21, true, true, "cache"},
  };
  uint64_t seed = 101;
  // Both kernel builds where the processor has AVX-512; the AVX2 one alone elsewhere.
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "avx512" : "avx2");
    const WideKernels scope(wide);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto cache = [&](Dtype t, int64_t dim) {
        const std::string layout = c.layout;
        if (layout == "transposed")
          return swapaxes(astype(random::normal({1, c.Nkv, dim, c.Lk}, float32, random::key(++seed)), t), 2, 3);
        if (layout == "cache")
          return slice(astype(random::normal({1, c.Nkv, c.Lk + 40, dim}, float32, random::key(++seed)), t), 2, 8, 8 + c.Lk);
        return astype(random::normal({1, c.Nkv, c.Lk, dim}, float32, random::key(++seed)), t);
      };
      Array q = random::normal({1, c.Nq, c.Lq, c.D}, float32, random::key(++seed));
      Array k = cache(c.kt, c.D), v = cache(c.vt, c.Dv);
      ASSERT_EQ(k.dtype(), c.kt);
      ASSERT_EQ(v.dtype(), c.vt);
      std::optional<Array> sinks;
      if (c.sinks) sinks = random::normal({c.Nq}, float32, random::key(++seed), 2.0f, 1.0f);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
      const char* mode = c.causal ? "causal" : "";
      Array got = fast::scaledDotProductAttention(q, k, v, scale, mode, std::nullopt, sinks);
      const Array k32 = astype(k, float32), v32 = astype(v, float32);
      Array want = fast::scaledDotProductAttention(q, k32, v32, scale, mode, std::nullopt, sinks);
      ASSERT_EQ(got.dtype(), float32);
      EXPECT_TRUE(arrayEqual(got, want));
      const auto exact = naiveAttention(q, k32, v32, scale, c.causal, std::nullopt, sinks);
      const auto have = got.toVector<float>();
      ASSERT_EQ(have.size(), exact.size());
      for (size_t i = 0; i < exact.size(); ++i) ASSERT_NEAR(have[i], exact[i], 1e-5 + 1e-4 * std::fabs(exact[i])) << i;
    }
  }

  setThreadCount(before);
}

TEST(Safetensors, RejectsEveryMalformedHeaderWithAClearError) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<uint8_t> hugeLength(16, 0);
  hugeLength[7] = 0x80;
  std::vector<uint8_t> shortFile = file("{}", 0);
  shortFile.resize(6);
  std::vector<uint8_t> truncated = file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4);
  truncated.resize(20);
  const Case cases[] = {
      {"too short for a length", shortFile, "no header length"},
      {"zero header", file("", 0), "Invalid json header length 0"},
      {"absurd header length", hugeLength, "Invalid json header length"},
      {"header beyond the file", truncated, "Perhaps an incomplete download or corrupt file?"},
      {"not json", file("{nope", 0), "Invalid json metadata"},
      {"not an object", file("[1,2]", 0), "Invalid json metadata"},
      {"unknown dtype", file(R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", 8), "unsupported dtype F64"},
      {"missing offsets", file(R"({"a":{"dtype":"F32","shape":[1]}})", 4), "needs dtype, shape and data_offsets"},
      {"negative dimension", file(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4), "invalid dimension"},
      {"size does not match", file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 8),
       "Tensor 'a' invalid data offsets (0, 4). Expecting 8 bytes."},
      {"end before begin", file(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", 8), "invalid data offsets"},
      {"past the end", file(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[4,20]}})", 8), "exceeding the size of the file"},
      {"overflowing shape", file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,0]}})", 0),
       "too large"},
      {"metadata not strings", file(R"({"__metadata__":{"k":1}})", 0), "expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      loadSafetensors(std::span<const uint8_t>(c.bytes));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), MlxErrc::kSafetensors);
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(Safetensors, ReadsOffsetsNotKeyOrderAndNullMetadata) {
  // "b" is stored before "a"; the F8 dtype reads as raw bytes; null metadata is empty.
  auto bytes = file(R"({"__metadata__":null,"a":{"dtype":"F32","shape":[2],"data_offsets":[4,12]},)"
                    R"("b":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]}})",
                    12);
  const size_t data = bytes.size() - 12;
  bytes[data] = 0x38;
  bytes[data + 1] = 0x7E;
  float a[2] = {1.5f, -2.0f};
  std::memcpy(bytes.data() + data + 4, a, 8);
  auto c = loadSafetensors(std::span<const uint8_t>(bytes));
  EXPECT_TRUE(c.metadata.empty());
  EXPECT_EQ(c.arrays.at("a").toVector<float>(), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(c.arrays.at("b").dtype(), uint8);
  EXPECT_EQ(c.arrays.at("b").toVector<uint8_t>(), (std::vector<uint8_t>{0x38, 0x7E}));
}

TEST(Safetensors, RoundTripsEveryDtypeThroughAMappedFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("mlx-st-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::map<std::string, Array> arrays;
  for (Dtype t : {float32, float16, bfloat16, int32, int64, uint32, uint8, bool_})
    arrays[std::string(name(t))] = astype(reshape(arange(6, int32), {2, 3}), t);
  arrays["view"] = transpose(reshape(arange(6, float32), {2, 3}));
  saveSafetensors(dir / "w.safetensors", arrays, {{"format", "mlx"}});
  EXPECT_THROW(saveSafetensors(dir / "w.bin", arrays), Error);
  EXPECT_THROW(saveSafetensors(dir / "u.safetensors", {{"x", Array::unallocated({2}, float32)}}), Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "u.safetensors"));
  auto back = loadSafetensors(dir / "w.safetensors");
  EXPECT_EQ(back.metadata.at("format"), "mlx");
  for (const auto& [k, a] : arrays) {
    SCOPED_TRACE(k);
    EXPECT_EQ(back.arrays.at(k).dtype(), a.dtype());
    EXPECT_TRUE(arrayEqual(back.arrays.at(k), a));
  }
  // Writing into a loaded array never changes the file.
  Array loaded = back.arrays.at("float32");
  loaded.assign(zeros({2, 3}));
  EXPECT_EQ(loadSafetensors(dir / "w.safetensors").arrays.at("float32").toVector<float>()[5], 5.0f);
  EXPECT_THROW(loadSafetensors(dir / "missing.safetensors"), Error);
  std::filesystem::remove_all(dir);
}

// An empty strided piece has a zero outer extent; copying it must not divide by that extent.
TEST(Shape, ConcatenatesAnEmptyStridedPiece) {
  const Array empty = mlx::transpose(mlx::zeros({4, 0, 3}), {1, 0, 2});
  const Array full = mlx::ones({2, 4, 3});
  const Array out = mlx::concatenate({empty, full}, 0);
  EXPECT_EQ(out.shape(), (Shape{2, 4, 3}));
  EXPECT_TRUE(mlx::arrayEqual(out, full));
}

// Elementwise work over long rows (a contiguous array is one row) is cut into pieces across the
// pool: every piece must land on its own elements, in plain and broadcast operands alike.
TEST(Shape, ElementwiseOpsOverLongRowsSplitAcrossThreads) {
  const int before = mlx::threadCount();
  mlx::setThreadCount(4);
  const int64_t n = 200003, cols = 70001;
  const std::vector<int32_t> ints = mlx::astype(mlx::arange(n, mlx::float32), mlx::int32).toVector<int32_t>();
  const std::vector<float> sums =
      mlx::add(mlx::reshape(mlx::arange(3 * cols, mlx::float32), {3, cols}), mlx::reshape(mlx::arange(cols, mlx::float32), {1, cols}))
          .toVector<float>();
  mlx::setThreadCount(before);
  ASSERT_EQ(ints.size(), static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(ints[i], i) << i;
  ASSERT_EQ(sums.size(), static_cast<size_t>(3 * cols));
  for (int64_t i = 0; i < 3; ++i)
    for (int64_t j = 0; j < cols; ++j) ASSERT_EQ(sums[i * cols + j], static_cast<float>(i * cols + 2 * j)) << i << " " << j;
}

}  // namespace

