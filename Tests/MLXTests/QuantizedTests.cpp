// Quantization: formats byte for byte (bit streams, E2M1/E4M3/E8M0), round-trip error bounds for
// every mode, and the quantized products against dequantize-then-matmul in plain operations.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "MLX/Random.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/nn/Layers.hpp"
#include "MLX/kernels/Kernels.hpp"
#include "MLX/kernels/QuantKernels.hpp"

namespace {

using namespace mlx;

struct Case {
  QuantizationMode mode;
  int bits;
  int group;
};

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (int b : {2, 3, 4, 5, 6, 8})
    for (int g : {32, 64, 128}) cases.push_back({QuantizationMode::Affine, b, g});
  cases.push_back({QuantizationMode::Mxfp4, 4, 32});
  cases.push_back({QuantizationMode::Mxfp8, 8, 32});
  cases.push_back({QuantizationMode::Nvfp4, 4, 16});
  return cases;
}

std::string label(const Case& c) {
  return std::string(toString(c.mode)) + " bits " + std::to_string(c.bits) + " group " + std::to_string(c.group);
}

TEST(Quantize, RoundTripErrorIsBoundedByTheGroupStep) {
  Array w = random::normal({6, 256}, float32, random::key(3));
  for (const Case& c : allCases()) {
    SCOPED_TRACE(label(c));
    QuantizedMatrix q = quantize(w, c.group, c.bits, c.mode);
    ASSERT_EQ(q.weight.shape(), (Shape{6, 256 * c.bits / 32}));
    ASSERT_EQ(q.scales.shape(), (Shape{6, 256 / c.group}));
    Array back = dequantize(q.weight, q.scales, q.biases, c.group, c.bits, c.mode, std::nullopt, float32);
    auto got = back.toVector<float>();
    auto want = w.toVector<float>();
    auto groups = reshape(w, {6, 256 / c.group, c.group});
    auto amax = max(abs(groups), -1).toVector<float>();
    auto scales = c.mode == QuantizationMode::Affine ? astype(q.scales, float32).toVector<float>() : std::vector<float>();
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t g = i / c.group;
      // Affine: one step (the endpoint away from the anchor may be clipped). fp modes: a fraction
      // of the group's largest magnitude: the power-of-two scale is rounded, not floored, so the
      // largest element may saturate by up to 1 - 1/sqrt(2) of itself; E2M1's widest gap is a
      // third of its range.
      double bound = c.mode == QuantizationMode::Affine ? std::fabs(scales[g]) + 1e-6
                     : c.bits == 4                      ? amax[g] / 3.0 + 1e-6
                                                        : amax[g] * 0.3 + 1e-6;
      ASSERT_LE(std::fabs(got[i] - want[i]), bound) << "element " << i;
    }
  }
}

TEST(Quantize, AffineChoosesTheAnchorAndKeepsZeroExact) {
  // A group whose largest magnitude is positive gets a negative scale; zero and the anchor survive.
  std::vector<float> v(32, 0.0f);
  v[0] = -1.0f;
  v[2] = 0.5f;
  v[3] = 2.0f;
  Array w = Array::fromVector(v, {1, 32});
  QuantizedMatrix q = quantize(w, 32, 4);
  EXPECT_NEAR(q.scales.item<float>(), -0.2f, 1e-6);
  EXPECT_EQ(q.biases->item<float>(), 2.0f);
  auto back = dequantize(q.weight, q.scales, q.biases, 32, 4).toVector<float>();
  EXPECT_NEAR(back[0], -1.0f, 1e-6);
  EXPECT_NEAR(back[1], 0.0f, 1e-6);
  EXPECT_NEAR(back[2], 0.4f, 1e-6);
  EXPECT_EQ(back[3], 2.0f);
  // All-zero and constant groups come back exactly.
  for (float c : {0.0f, 0.75f, -3.0f}) {
    Array k = full({2, 64}, Array(c));
    QuantizedMatrix qk = quantize(k, 64, 3);
    EXPECT_TRUE(arrayEqual(dequantize(qk.weight, qk.scales, qk.biases, 64, 3), k)) << c;
  }
}

TEST(Quantize, BitStreamsMatchTheCheckpointLayout) {
  struct Layout {
    int bits;
    std::vector<uint8_t> pattern;  // bytes of the codes below, repeated over the row
    std::vector<uint32_t> codes;
  };
  const Layout layouts[] = {
      {2, {0x39}, {1, 2, 3, 0}},
      {3, {0xD1, 0x58, 0x1F}, {1, 2, 3, 4, 5, 6, 7, 0}},
      {4, {0x21, 0x43, 0x65, 0x87}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {5, {0x41, 0x0C, 0x52, 0xCC, 0xF9}, {1, 2, 3, 4, 5, 6, 7, 31}},
      {6, {0x81, 0x30, 0xFC}, {1, 2, 3, 63}},
      {8, {0x11, 0x22, 0x33, 0x44}, {0x11, 0x22, 0x33, 0x44}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.bits);
    const int K = 64;
    std::vector<uint8_t> bytes(K * l.bits / 8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = l.pattern[i % l.pattern.size()];
    Array words = Array::fromBytes(bytes.data(), {1, K * l.bits / 32}, uint32);
    Array ones = full({1, 2}, Array(1.0f));
    Array zero = zeros({1, 2});
    auto codes = dequantize(words, ones, zero, 32, l.bits).toVector<float>();
    for (int i = 0; i < K; ++i) ASSERT_EQ(codes[i], static_cast<float>(l.codes[i % l.codes.size()])) << "element " << i;
  }
}

TEST(Quantize, FloatFormatsFollowTheirTables) {
  const float e2m1[] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  for (int c = 0; c < 16; ++c) EXPECT_EQ(decodeE2M1(static_cast<uint8_t>(c)), (c & 8 ? -1 : 1) * e2m1[c & 7]);
  const std::pair<float, uint8_t> e4m3[] = {{0.3f, 0x2A}, {0.5f, 0x30}, {1.0f, 0x38}, {-2.5f, 0xC2},
                                            {6.0f, 0x4C}, {0.001f, 0x01}, {500.0f, 0x7E}, {INFINITY, 0x7E}};
  for (auto [v, code] : e4m3) EXPECT_EQ(encodeE4M3(v), code) << v;
  EXPECT_EQ(decodeE4M3(0x7E), 448.0f);
  EXPECT_EQ(decodeE4M3(0x01), std::ldexp(1.0f, -9));
  for (int c = 0; c < 256; ++c) {
    if ((c & 0x7F) == 0x7F) continue;  // never produced by the encoder
    EXPECT_EQ(encodeE4M3(decodeE4M3(static_cast<uint8_t>(c))), c == 0x80 ? 0x80 : c) << c;
  }
  EXPECT_EQ(decodeE8M0(127), 1.0f);
  EXPECT_EQ(decodeE8M0(0), std::ldexp(1.0f, -127));

  // A group with largest magnitude 3: mxfp4 scale 2^-1; 3.0 -> 6 (code 7), -1.2 -> -2 (code C),
  // 0.3 -> 0.5 (code 1), then zeros.
  std::vector<float> v(32, 0.0f);
  v[0] = 3.0f;
  v[1] = -1.2f;
  v[2] = 0.3f;
  QuantizedMatrix mx = quantize(Array::fromVector(v, {1, 32}), std::nullopt, std::nullopt, QuantizationMode::Mxfp4);
  EXPECT_EQ(mx.scales.toVector<uint8_t>()[0], 126);
  EXPECT_EQ(mx.weight.toVector<uint32_t>()[0], 0x000001C7u);
  EXPECT_FALSE(mx.biases.has_value());
  QuantizedMatrix nv = quantize(Array::fromVector(v, {1, 32}), std::nullopt, std::nullopt, QuantizationMode::Nvfp4);
  EXPECT_EQ(nv.scales.toVector<uint8_t>()[0], 0x30);
  Array back = dequantize(mx.weight, mx.scales, std::nullopt, std::nullopt, std::nullopt, QuantizationMode::Mxfp4);
  EXPECT_EQ(back.dtype(), bfloat16);
  auto b = astype(back, float32).toVector<float>();
  EXPECT_EQ(b[0], 3.0f);
  EXPECT_EQ(b[1], -1.0f);
  EXPECT_EQ(b[2], 0.25f);
}

// Reference: dequantize to float32, then a plain matrix product.
Array reference(const Array& x, const QuantizedMatrix& q, const Case& c, bool transpose) {
  Array w = dequantize(q.weight, q.scales, q.biases, c.group, c.bits, c.mode, std::nullopt, float32);
  return matmul(astype(x, float32), transpose ? swapaxes(w, -1, -2) : w);
}

// The kernel sets a test can pick on this machine: integer dot products, AVX-512 floats, AVX2.
struct Isa {
  bool avx512, vnni;
  const char* name;
};
constexpr Isa kIsas[] = {{true, true, " vnni"}, {true, false, " avx512"}, {false, false, " avx2"}};

class IsaScope {
 public:
  explicit IsaScope(const Isa& isa) : avx512_(kernels::allowAvx512(isa.avx512)), vnni_(kernels::allowVnni(isa.vnni)) {}
  ~IsaScope() {
    kernels::allowAvx512(avx512_);
    kernels::allowVnni(vnni_);
  }

 private:
  bool avx512_, vnni_;
};

// The integer kernels split x into byte levels with one scale per block (d = max|x| / 127 of the
// block; blocks of one weight group in products of more than 16 rows, of 128 below): three levels for float32 x,
// each element off by at most d / 2^15, so y by at most sum_k |scale * code| * d / 2^15; two for
// 16-bit x, d / 2^8. Checks got against the reference within that bound, the float rounding of
// both sums and a 16-bit result's own rounding.
bool withinIntegerRounding(const Array& got, const Array& x, const QuantizedMatrix& q, int group, int64_t block = 0) {
  if (block == 0) block = group;
  const int64_t K = x.shape(-1), M = x.size() / K, padded = (K + block - 1) / block * block;
  Array xf = reshape(astype(x, float32), {M, K});
  Array xPadded = concatenate({xf, zeros({M, padded - K}, float32)}, 1);
  Array d = max(abs(reshape(xPadded, {M, padded / block, block})), -1, true) / Array(127.0f);
  Array dPerElement = slice(reshape(broadcastTo(d, {M, padded / block, block}), {M, padded}), {0, 0}, {M, K});
  const float unit = x.dtype() == float32 ? 1.0f / 32768.0f : 1.0f / 256.0f;
  Array dq = dequantize(q.weight, q.scales, q.biases, group, 4, QuantizationMode::Affine, std::nullopt, float32);
  const int64_t N = dq.shape(0);
  Array bias = reshape(broadcastTo(reshape(astype(*q.biases, float32), {N, K / group, 1}), {N, K / group, group}), {N, K});
  Array bound = matmul(dPerElement, swapaxes(abs(dq - bias), 0, 1)) * Array(unit);
  Array magnitude = matmul(abs(xf), swapaxes(abs(dq), 0, 1));
  Array want = matmul(xf, swapaxes(dq, 0, 1));
  const float rounding = got.dtype() == bfloat16 ? 1.0f / 256.0f : got.dtype() == float16 ? 1.0f / 2048.0f : 0.0f;
  Array err = abs(reshape(astype(got, float32), {M, N}) - want);
  return all(err <= bound + magnitude * Array(5e-6f) + abs(want) * Array(rounding) + Array(1e-6f)).item<bool>();
}

TEST(QuantizedMatmul, EqualsDequantizeThenMatmulInEveryMode) {
  for (const Isa& isa : kIsas) {
    IsaScope scope(isa);
    for (const Case& c : allCases()) {
      for (int64_t M : {1, 3, 40}) {
        SCOPED_TRACE(label(c) + " M " + std::to_string(M) + isa.name);
        Array w = random::normal({48, 256}, float32, random::key(11));
        QuantizedMatrix q = quantize(w, c.group, c.bits, c.mode);
        Array x = random::normal({2, M, 256}, float32, random::key(12));
        Array got = quantizedMatmul(x, q.weight, q.scales, q.biases, true, c.group, c.bits, c.mode);
        ASSERT_EQ(got.shape(), (Shape{2, M, 48}));
        if (c.mode == QuantizationMode::Affine && c.bits == 4 && M > 16) EXPECT_TRUE(withinIntegerRounding(got, x, q, c.group));
        else EXPECT_TRUE(allClose(got, reference(x, q, c, true), 1e-4, 1e-3));
        // A [K, N] matrix (groups along N), the layout of quantized cache values.
        Array xt = random::normal({M, 48}, float32, random::key(13));
        Array gotT = quantizedMatmul(xt, q.weight, q.scales, q.biases, false, c.group, c.bits, c.mode);
        EXPECT_TRUE(allClose(gotT, reference(xt, q, c, false), 1e-4, 1e-3));
      }
    }
  }
}

// The 4-bit vector kernel reads 128 columns at a time: widths that end in a half block, every
// group size, x with a large common offset (the kernel removes a constant from its products, which
// must not cancel across the row), and 16-bit scales as checkpoints store them.
TEST(QuantizedMatmul, FourBitVectorKernelHandlesPartialBlocksAndOffsets) {
  for (const Isa& isa : kIsas) {
    IsaScope scope(isa);
    for (int group : {32, 64, 128})
      for (int64_t K : {32, 64, 96, 128, 160, 192, 224, 320, 384})
        for (Dtype st : {float32, bfloat16, float16}) {
          if (K % group != 0) continue;
          SCOPED_TRACE("group " + std::to_string(group) + " K " + std::to_string(K) + isa.name);
          Array w = random::normal({37, K}, st, random::key(31));
          QuantizedMatrix q = quantize(w, group, 4);
          Array x = random::normal({2, K}, float32, random::key(32)) + Array(3.0f);
          Array got = quantizedMatmul(x, q.weight, q.scales, q.biases, true, group, 4);
          Array dq = dequantize(q.weight, q.scales, q.biases, group, 4, QuantizationMode::Affine, std::nullopt, float32);
          Array want = matmul(x, swapaxes(dq, -1, -2));
          // Outputs reach ~160 from terms of ~1000 in sum: absolute error of float sums, not relative.
          EXPECT_TRUE(allClose(got, want, 1e-4, 1e-3));
          // 16-bit x takes two byte levels per element.
          for (Dtype xt : {bfloat16, float16}) {
            Array x16 = astype(x, xt);
            Array got16 = quantizedMatmul(x16, q.weight, q.scales, q.biases, true, group, 4);
            EXPECT_TRUE(withinIntegerRounding(got16, x16, q, group, 128)) << name(xt);
            // A 16-bit result is the float32 one rounded once, alone or beside another product.
            if (got16.dtype() != xt) continue;
            const Array s32 = astype(q.scales, float32), b32 = astype(*q.biases, float32);
            const Array exact = astype(quantizedMatmul(x16, q.weight, s32, b32, true, group, 4), got16.dtype());
            EXPECT_TRUE(arrayEqual(got16, exact)) << name(xt);
            auto pair = quantizedMatmuls(x16, {{q.weight, q.scales, q.biases}, {q.weight, s32, b32}}, group, 4);
            EXPECT_TRUE(arrayEqual(pair[0], exact)) << name(xt);
            EXPECT_EQ(pair[1].dtype(), float32);
          }
        }
  }
}

// The prefill kernel: weight panels of 16 or 8 rows with a ragged last panel, widths that end in
// part of 8 words (the AVX2 panels transpose 8 at a time), tiles of 4 or 2 rows of x with ragged
// tails, blocks of 64 rows of x, every group size, bfloat16 scales, x with a large common offset;
// and several matrices in one call (as a layer's q, k, v).
TEST(QuantizedMatmul, PrefillKernelStaysWithinItsRoundingOfX) {
  for (const Isa& isa : kIsas) {
    IsaScope scope(isa);
    for (int group : {32, 64, 128})
      for (int64_t K : {128, 160, 384})
        for (int64_t M : {17, 67, 130})
          for (Dtype st : {float32, bfloat16}) {
            if (K % group != 0) continue;
            SCOPED_TRACE("group " + std::to_string(group) + " K " + std::to_string(K) + " M " + std::to_string(M) + isa.name);
            Array w = random::normal({37, K}, st, random::key(51));
            QuantizedMatrix q = quantize(w, group, 4);
            for (Dtype xt : {float32, bfloat16}) {
              Array x = astype(random::normal({M, K}, float32, random::key(52)) + Array(2.0f), xt);
              EXPECT_TRUE(withinIntegerRounding(quantizedMatmul(x, q.weight, q.scales, q.biases, true, group, 4), x, q, group)) << name(xt);
            }
          }
    Array x = random::normal({1, 40, 128}, float32, random::key(53));
    std::vector<QuantizedMatrix> qs;
    std::vector<QuantizedOperand> operands;
    for (int64_t rows : {24, 8, 45}) {
      qs.push_back(quantize(random::normal({rows, 128}, float32, random::key(54 + rows)), 64, 4));
      operands.push_back({qs.back().weight, qs.back().scales, qs.back().biases});
    }
    std::vector<Array> got = quantizedMatmuls(x, operands, 64, 4);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < qs.size(); ++i) {
      SCOPED_TRACE("together " + std::to_string(i) + isa.name);
      EXPECT_TRUE(arrayEqual(got[i], quantizedMatmul(x, qs[i].weight, qs[i].scales, qs[i].biases, true, 64, 4)));
      EXPECT_TRUE(withinIntegerRounding(got[i], x, qs[i], 64));
    }
    // On one thread a product is one chunk of 19 panels, laid out a few panels at a time.
    const int threads = threadCount();
    setThreadCount(1);
    QuantizedMatrix tall = quantize(random::normal({300, 128}, float32, random::key(57)), 64, 4);
    for (Dtype xt : {float32, bfloat16}) {
      Array xt17 = astype(random::normal({17, 128}, float32, random::key(58)), xt);
      EXPECT_TRUE(withinIntegerRounding(quantizedMatmul(xt17, tall.weight, tall.scales, tall.biases, true, 64, 4), xt17, tall, 64))
          << "one thread " << name(xt) << isa.name;
    }
    setThreadCount(threads);
  }
}

// Rows of tiny, huge and zero values keep their exact products in every kernel set (the integer
// kernels scale x per block), and a NaN reaches every product of its row and no other; the same
// rows four times over take the prefill kernel.
TEST(QuantizedMatmul, ExtremeRowsKeepTheirProducts) {
  Array w = random::normal({16, 256}, float32, random::key(41));
  QuantizedMatrix q = quantize(w, 64, 4);
  Array base = random::normal({1, 256}, float32, random::key(42));
  Array rows = concatenate({base * Array(1e-38f), base * Array(1e-30f), base * Array(1e36f), zeros({1, 256}), base}, 0);
  Array dq = dequantize(q.weight, q.scales, q.biases, 64, 4, QuantizationMode::Affine, std::nullopt, float32);
  auto want = matmul(base, swapaxes(dq, -1, -2)).toVector<float>();
  const float factor[] = {1e-38f, 1e-30f, 1e36f, 0.0f, 1.0f};
  for (int copies : {1, 4}) {
    Array x = concatenate(std::vector<Array>(copies, rows), 0);
    std::vector<float> xn = x.toVector<float>();
    xn[4 * 256 + 9] = std::nanf("");
    Array withNan = Array::fromVector(xn, {5 * copies, 256});
    for (const Isa& isa : kIsas) {
      IsaScope scope(isa);
      SCOPED_TRACE(std::string(isa.name) + " copies " + std::to_string(copies));
      Array gotArray = quantizedMatmul(x, q.weight, q.scales, q.biases, true, 64, 4);
      auto got = gotArray.toVector<float>();
      if (copies == 1) {
        for (int row = 0; row < 5; ++row)
          for (int n = 0; n < 16; ++n) {
            const float expected = want[n] * factor[row];
            // Below the normal range the last digits go; a block under 2^-120 may count as zero.
            const float slack = row == 0 ? 1e-35f : 0.0f;
            EXPECT_NEAR(got[row * 16 + n], expected, 1e-3f * std::abs(expected) + slack) << "row " << row << " n " << n;
          }
      } else {
        EXPECT_TRUE(withinIntegerRounding(gotArray, x, q, 64));
        for (int n = 0; n < 16; ++n) EXPECT_EQ(got[3 * 16 + n], 0.0f);
      }
      auto nan = quantizedMatmul(withNan, q.weight, q.scales, q.biases, true, 64, 4).toVector<float>();
      for (int row = 0; row < 5 * copies; ++row)
        for (int n = 0; n < 16; ++n) {
          if (row == 4) EXPECT_TRUE(std::isnan(nan[row * 16 + n])) << n;
          else EXPECT_EQ(nan[row * 16 + n], got[row * 16 + n]) << "row " << row << " n " << n;
        }
    }
  }
}

TEST(QuantizedMatmul, KeepsDtypesAndBroadcastsBatches) {
  Array w = random::normal({4, 16, 64}, bfloat16, random::key(5));
  QuantizedMatrix q = quantize(w, 32, 4);
  EXPECT_EQ(q.scales.dtype(), bfloat16);
  Array x = random::normal({3, 1, 2, 64}, bfloat16, random::key(6));
  Array got = quantizedMatmul(x, q.weight, q.scales, q.biases, true, 32, 4);
  EXPECT_EQ(got.dtype(), bfloat16);
  ASSERT_EQ(got.shape(), (Shape{3, 4, 2, 16}));
  Array want = matmul(astype(x, float32), swapaxes(dequantize(q.weight, q.scales, q.biases, 32, 4, QuantizationMode::Affine,
                                                                std::nullopt, float32), -1, -2));
  EXPECT_TRUE(allClose(got, want, 2e-2, 2e-2));
  // float32 x with bfloat16 scales gives float32; 1-D x gives a vector.
  Array v = random::normal({64}, float32, random::key(7));
  Array w2 = slice(q.weight, 0, 0, 1);
  Array y = quantizedMatmul(v, reshape(w2, {16, -1}), reshape(slice(q.scales, 0, 0, 1), {16, -1}),
                            reshape(slice(*q.biases, 0, 0, 1), {16, -1}), true, 32, 4);
  EXPECT_EQ(y.dtype(), float32);
  EXPECT_EQ(y.shape(), (Shape{16}));
}

// Every mode, bit width and group size on every instruction set, and every way the pairs reach
// the product: a decoding step (one row per pair, k experts), rows of several pairs per expert
// (grouped into one product per expert), experts with more than 16 rows in all (the
// matrix-product path), pairs of many rows, and explicit row indices sorted by expert as the
// expert layer passes them.
TEST(GatherQMM, EqualsAPerExpertLoop) {
  struct Shape_ {
    std::string name;
    int64_t tokens, k, M;
    bool sortedRows;
  };
  const Shape_ shapes[] = {{"decode", 1, 4, 1, false}, {"few", 6, 2, 1, false}, {"manyRowsPerExpert", 40, 2, 1, false},
                           {"longPairs", 3, 2, 20, false}, {"sortedRows", 30, 2, 1, true}};
  std::vector<std::pair<Isa, Case>> runs;
  for (const Isa& isa : kIsas)
    for (const Case& c : allCases()) runs.emplace_back(isa, c);
  for (const auto& run : runs) {
    const Case& c = run.second;
    IsaScope scope(run.first);
    SCOPED_TRACE(label(c) + run.first.name);
    Array experts = random::normal({5, 24, 128}, float32, random::key(21));
    QuantizedMatrix q = quantize(experts, c.group, c.bits, c.mode);
    auto expert = [&](int e) {
      return std::tuple{reshape(slice(q.weight, 0, e, e + 1), {24, -1}), reshape(slice(q.scales, 0, e, e + 1), {24, -1}),
                        q.biases ? std::optional<Array>(reshape(slice(*q.biases, 0, e, e + 1), {24, -1})) : std::nullopt};
    };
    for (const Shape_& sh : shapes) {
      SCOPED_TRACE(sh.name);
      const int64_t pairs = sh.tokens * sh.k;
      Array ids = astype(random::randint(0, 5, {sh.tokens, sh.k}, int32, random::key(24)), uint32);
      Array x = random::normal({sh.tokens, 1, sh.M, 128}, float32, random::key(23));
      Array got, rows = x;
      std::vector<int64_t> rowOf(static_cast<size_t>(pairs));
      for (int64_t s = 0; s < pairs; ++s) rowOf[s] = s / sh.k;
      std::vector<uint32_t> idv = ids.toVector<uint32_t>();
      if (sh.sortedRows) {
        std::vector<int64_t> order(static_cast<size_t>(pairs));
        for (int64_t s = 0; s < pairs; ++s) order[s] = s;
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return idv[a] < idv[b]; });
        std::vector<uint32_t> lhs, rhs;
        std::vector<int64_t> sortedRow;
        for (int64_t s : order) {
          lhs.push_back(static_cast<uint32_t>(s / sh.k));
          rhs.push_back(idv[s]);
          sortedRow.push_back(s / sh.k);
        }
        got = gatherQMM(reshape(x, {sh.tokens, sh.M, 128}), q.weight, q.scales, q.biases,
                        Array::fromVector(lhs, {pairs}), Array::fromVector(rhs, {pairs}), true, c.group, c.bits, c.mode, true);
        ASSERT_EQ(got.shape(), (Shape{pairs, sh.M, 24}));
        idv = rhs;
        rowOf = sortedRow;
      } else {
        got = gatherQMM(x, q.weight, q.scales, q.biases, std::nullopt, ids, true, c.group, c.bits, c.mode);
        ASSERT_EQ(got.shape(), (Shape{sh.tokens, sh.k, sh.M, 24}));
      }
      Array flat = reshape(got, {pairs, sh.M, 24});
      for (int64_t s = 0; s < pairs; ++s) {
        auto [w, scales, biases] = expert(static_cast<int>(idv[s]));
        Array one = quantizedMatmul(reshape(slice(x, 0, rowOf[s], rowOf[s] + 1), {sh.M, 128}), w, scales, biases, true,
                                    c.group, c.bits, c.mode);
        // An expert with more than 16 rows in all takes the prefill kernel, whose rounding differs
        // from the vector kernel's by as much as either differs from the exact product.
        Array part = reshape(slice(flat, 0, s, s + 1), {sh.M, 24});
        ASSERT_TRUE(allClose(part, one, 1e-4, 1e-4)) << "pair " << s << " differs by " << max(abs(part - one)).item<float>();
      }
    }
  }
}

TEST(GatherQMM, ClampsExpertIndicesPastTheEnd) {
  Array experts = random::normal({3, 8, 64}, float32, random::key(31));
  QuantizedMatrix q = quantize(experts, 64, 4);
  Array x = random::normal({2, 1, 1, 64}, float32, random::key(32));
  Array last = gatherQMM(x, q.weight, q.scales, q.biases, std::nullopt, Array({2, 2}, Shape{2, 1}), true, 64, 4);
  Array far = gatherQMM(x, q.weight, q.scales, q.biases, std::nullopt, Array({2, 1000}, Shape{2, 1}), true, 64, 4);
  EXPECT_TRUE(arrayEqual(last, far));
}

TEST(Quantize, RejectsBadParametersWithTheirMessages) {
  Array w = ones({4, 64});
  Array wi = ones({4, 64}, int32);
  QuantizedMatrix q = quantize(w);
  QuantizedMatrix mx = quantize(w, std::nullopt, std::nullopt, QuantizationMode::Mxfp4);
  struct Bad {
    std::function<void()> call;
    std::string text;
  };
  const Bad cases[] = {
      {[&] { quantizationMode("xyz"); }, "Invalid quantization mode 'xyz'"},
      {[&] { quantize(w, 16); }, "The requested group size 16 is not supported"},
      {[&] { quantize(w, 64, 7); }, "The requested number of bits 7 is not supported"},
      {[&] { quantize(w, 64, 4, QuantizationMode::Mxfp4); }, "mxfp4 quantization requires group size 32 but got 64"},
      {[&] { quantize(w, 32, 4, QuantizationMode::Mxfp8); }, "mxfp8 quantization requires bits to be 8 but got 4"},
      {[&] { quantize(wi); }, "Only real floating types can be quantized but w has type int32"},
      {[&] { quantize(ones({64})); }, "must have at least 2 dimension"},
      {[&] { quantize(ones({4, 96})); }, "needs to be divisible by the quantization group size"},
      // Layers whose weights a checkpoint fills later are packed by shape alone, with the same checks.
      {[&] { nn::QuantizedLinear(64, 64, false, {0, 4}); }, "The requested group size 0 is not supported"},
      {[&] { nn::QuantizedEmbedding(10, 64, {-64, 4}); }, "The requested group size -64 is not supported"},
      {[&] { nn::QuantizedLinear(64, 64, false, {64, 7}); }, "The requested number of bits 7 is not supported"},
      {[&] { nn::QuantizedLinear(96, 8, false, {64, 4}); }, "needs to be divisible by the quantization group size"},
      {[&] { dequantize(q.weight, q.scales, std::nullopt); }, "Biases must be provided for affine quantization"},
      {[&] { dequantize(mx.weight, mx.scales, mx.scales, std::nullopt, std::nullopt, QuantizationMode::Mxfp4); },
       "Biases must be null for quantization mode 'mxfp4'"},
      {[&] { dequantize(mx.weight, astype(mx.scales, float16), std::nullopt, std::nullopt, std::nullopt, QuantizationMode::Mxfp4); },
       "Scale type must be uint8 but received type float16"},
      {[&] { dequantize(astype(q.weight, int32), q.scales, q.biases); }, "The matrix should be given as a uint32"},
      {[&] { quantizedMatmul(ones({2, 32}), q.weight, q.scales, q.biases); }, "does not match the expanded quantized matrix"},
      {[&] { quantizedMatmul(ones({2, 64}), q.weight, slice(q.scales, 0, 0, 2), q.biases); }, "does not match"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.text);
    try {
      b.call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(b.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
