// The neural runtime against real graphs from Tests/Fixtures/fixtures_neuralruntime.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace nn = platform::nn;

namespace {

std::filesystem::path bundle(const std::string& name) { return testsupport::fixturesDir() / "neuralruntime" / name; }

// A row-padded [rows, cols] Float32 array (row stride 32) whose padding holds a sentinel.
nn::MultiArray paddedMatrix(int64_t rows, int64_t cols, float sentinel) {
  const int64_t stride = 32;
  auto* memory = static_cast<float*>(std::aligned_alloc(64, static_cast<std::size_t>(rows * stride) * sizeof(float)));
  for (int64_t i = 0; i < rows * stride; ++i) memory[i] = sentinel;
  return nn::MultiArray(memory, {rows, cols}, nn::MultiArrayDataType::float32, {stride, 1}, [](void* p) { std::free(p); });
}

template <class F>
nn::ModelErrc errorOf(F&& f) {
  try {
    f();
  } catch (const nn::ModelError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no ModelError thrown";
  return nn::ModelErrc::kBadArray;
}

}  // namespace

TEST(NeuralRuntime, PaddedInputsAndBackingsGoThroughStrides) {
  auto model = nn::Model::load(bundle("affine.mlmodelc"), {.computeUnits = nn::ComputeUnits::cpuOnly});
  EXPECT_EQ(model.configuration().computeUnits, nn::ComputeUnits::cpuOnly);
  EXPECT_EQ(model.modelDescription().outputNames, (std::vector<std::string>{"y", "total"}));

  nn::MultiArray x = paddedMatrix(3, 20, -1000.0f);
  for (int64_t i = 0; i < 60; ++i) x.set(i, static_cast<double>(i));
  nn::MultiArray y = paddedMatrix(3, 20, 777.0f);
  nn::PredictionOptions options;
  options.outputBackings["y"] = y;
  // "junk" is not declared by the model and must not reach the graph.
  nn::DictionaryFeatureProvider input{{"x", x}, {"junk", nn::MultiArray({7}, nn::MultiArrayDataType::int32)}};

  auto out = model.prediction(input, options);

  EXPECT_EQ(out.featureNames(), (std::vector<std::string>{"y", "total"}));
  ASSERT_TRUE(out.multiArray("y"));
  EXPECT_TRUE(out.multiArray("y")->isSameObject(y));
  const float* raw = y.data<float>();
  for (int64_t r = 0; r < 3; ++r)
    for (int64_t c = 0; c < 32; ++c) {
      const float want = c < 20 ? 2.0f * static_cast<float>(r * 20 + c) + 1.0f : 777.0f;  // padding untouched
      ASSERT_EQ(raw[r * 32 + c], want) << r << "," << c;
    }
  // The padding of the input (-1000) must not have been read: sum of 0..59.
  EXPECT_EQ(out.multiArray("total")->at(0), 1770.0);
}

TEST(NeuralRuntime, Float16InAndOut) {
  auto model = nn::Model::load(bundle("half.mlmodelc"));
  nn::MultiArray h({1, 8}, nn::MultiArrayDataType::float16);
  const std::vector<float> values{0.5f, -1.25f, 3.0f, 1024.0f, -0.0625f, 7.5f, 0.0f, 65504.0f / 4};
  h.assign(values);
  auto out = model.prediction(nn::DictionaryFeatureProvider{{"h", h}});
  auto twice = *out.multiArray("twice");
  auto asFloat = *out.multiArray("as_float");
  EXPECT_EQ(twice.dataType(), nn::MultiArrayDataType::float16);
  EXPECT_EQ(asFloat.dataType(), nn::MultiArrayDataType::float32);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(twice.data<nn::Float16>()[i], static_cast<nn::Float16>(2 * values[i])) << i;
    EXPECT_EQ(asFloat.toFloatVector()[i], values[i]) << i;
  }
}

TEST(NeuralRuntime, BatchOf32GivesOneResultPerInputInOrder) {
  auto model = nn::Model::load(bundle("energy.mlmodelc"));
  std::vector<nn::DictionaryFeatureProvider> batch;
  for (int b = 0; b < 32; ++b) {
    nn::MultiArray audio({1, 1, 16}, nn::MultiArrayDataType::float32);
    audio.fill(0.25 * b);
    batch.push_back({{"audio", audio}});
  }
  auto results = model.predictions(batch);
  ASSERT_EQ(results.size(), 32u);
  for (int b = 0; b < 32; ++b) EXPECT_FLOAT_EQ(results[b].multiArray("energy")->at(0), 16 * 0.0625f * b * b) << b;

  // The asynchronous form runs the same graph on another thread; the provider may go first.
  std::future<nn::DictionaryFeatureProvider> pending;
  {
    nn::DictionaryFeatureProvider scoped = batch[3];
    pending = model.predictionAsync(scoped);
  }
  EXPECT_FLOAT_EQ(pending.get().multiArray("energy")->at(0), 16 * 0.0625f * 9);
}

TEST(NeuralRuntime, StateIsKeptAcrossCallsAndPerSequence) {
  auto model = nn::Model::load(bundle("counter.mlmodelc"));
  nn::MultiArray x({1, 4}, nn::MultiArrayDataType::float32);
  x.assign(std::vector<float>{1, 2, 3, 4});
  nn::DictionaryFeatureProvider input{{"x", x}};

  auto first = model.makeState();
  auto second = model.makeState();
  for (int call = 1; call <= 3; ++call) {
    auto out = model.prediction(input, first);
    EXPECT_EQ(out.featureNames(), std::vector<std::string>{"y"});  // the state is not an output
    EXPECT_EQ(out.multiArray("y")->toFloatVector(), (std::vector<float>{10.f * call, 20.f * call, 30.f * call, 40.f * call}));
  }
  EXPECT_EQ(first.multiArray("acc").toFloatVector(), (std::vector<float>{3, 6, 9, 12}));
  model.prediction(input, second);
  EXPECT_EQ(second.multiArray("acc").toFloatVector(), (std::vector<float>{1, 2, 3, 4}));

  EXPECT_EQ(errorOf([&] { model.prediction(input); }), nn::ModelErrc::kMissingInput);
  auto other = nn::Model::load(bundle("counter.mlmodelc")).makeState();
  EXPECT_EQ(errorOf([&] { model.prediction(input, other); }), nn::ModelErrc::kBadInput);
}

TEST(NeuralRuntime, BackingsMayAliasTheirInputs) {
  auto model = nn::Model::load(bundle("decoder.mlmodelc"));
  EXPECT_EQ(model.modelDescription().outputNames, (std::vector<std::string>{"decoder", "h_out", "token_id"}));
  // h is padded ([2,1,4] with rows of 16) and is both the input h_in and the backing of h_out.
  auto* memory = static_cast<float*>(std::aligned_alloc(64, 32 * sizeof(float)));
  for (int i = 0; i < 32; ++i) memory[i] = -5.0f;
  nn::MultiArray h(memory, {2, 1, 4}, nn::MultiArrayDataType::float32, {16, 16, 1}, [](void* p) { std::free(p); });
  h.assign(std::vector<float>{1, 9, 3, 4, 10, 20, 30, 40});
  nn::MultiArray targets({1, 1}, nn::MultiArrayDataType::int32);
  targets.set(0, 3);
  nn::MultiArray tokenId({1}, nn::MultiArrayDataType::int32);
  nn::PredictionOptions options;
  options.outputBackings = {{"h_out", h}, {"token_id", tokenId}, {"not_an_output", targets}};

  auto out = model.prediction(nn::DictionaryFeatureProvider{{"targets", targets}, {"h_in", h}}, options);

  EXPECT_EQ(h.toFloatVector(), (std::vector<float>{3.5f, 7.5f, 4.5f, 5, 8, 13, 18, 23}));
  EXPECT_EQ(memory[4], -5.0f);  // padding after the first row
  EXPECT_EQ(out.multiArray("decoder")->toFloatVector(), h.toFloatVector());
  EXPECT_EQ(tokenId.data<int32_t>()[0], 1);  // argmax of {1, 9, 3, 4}, int64 in the graph
  EXPECT_TRUE(out.multiArray("token_id")->isSameObject(tokenId));

  // A second call reads the state it wrote in place.
  model.prediction(nn::DictionaryFeatureProvider{{"targets", targets}, {"h_in", h}}, options);
  EXPECT_EQ(h.at(0), 0.5 * 3.5 + 3);
}

TEST(NeuralRuntime, RejectsBadBundlesAndInputsByName) {
  struct Case {
    const char* bundle;
    nn::ModelErrc code;
  };
  const Case cases[] = {
      {"broken/foreign.mlmodelc", nn::ModelErrc::kBadDescriptor},
      {"broken/nograph.mlmodelc", nn::ModelErrc::kGraphMissing},
      {"broken/mismatch.mlmodelc", nn::ModelErrc::kGraphMismatch},
      {"broken/undeclared.mlmodelc", nn::ModelErrc::kGraphMismatch},
      {"broken/wrongshape.mlmodelc", nn::ModelErrc::kGraphMismatch},
      {"broken/wideoutput.mlmodelc", nn::ModelErrc::kGraphMismatch},
      {"broken/garbage.mlmodelc", nn::ModelErrc::kSessionFailed},
      {"broken/nodefault.mlmodelc", nn::ModelErrc::kGraphMismatch},
      {"broken/absent.mlmodelc", nn::ModelErrc::kBundleMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    try {
      nn::Model::load(bundle(c.bundle));
      ADD_FAILURE() << "loaded";
    } catch (const nn::ModelError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::filesystem::path(c.bundle).filename().string()), std::string::npos)
          << e.what();
    }
  }

  auto model = nn::Model::load(bundle("affine.mlmodelc"));
  const nn::MultiArray fiveRows({5, 20}, nn::MultiArrayDataType::float32);
  const nn::MultiArray ints({1, 20}, nn::MultiArrayDataType::int32);
  const nn::MultiArray good({2, 20}, nn::MultiArrayDataType::float32);
  EXPECT_EQ(errorOf([&] { model.prediction(nn::DictionaryFeatureProvider{{"x", fiveRows}}); }), nn::ModelErrc::kBadInput);
  EXPECT_EQ(errorOf([&] { model.prediction(nn::DictionaryFeatureProvider{{"x", ints}}); }), nn::ModelErrc::kBadInput);
  EXPECT_EQ(errorOf([&] { model.prediction(nn::DictionaryFeatureProvider{{"y", good}}); }), nn::ModelErrc::kMissingInput);
  // A backing of the wrong size fails and is left as it was.
  nn::MultiArray small({1, 20}, nn::MultiArrayDataType::float32);
  small.fill(4);
  nn::PredictionOptions options;
  options.outputBackings["y"] = small;
  EXPECT_EQ(errorOf([&] { model.prediction(nn::DictionaryFeatureProvider{{"x", good}}, options); }),
            nn::ModelErrc::kBadOutput);
  EXPECT_EQ(small.toFloatVector(), std::vector<float>(20, 4.0f));
}

TEST(NeuralRuntime, OptionalInputsFallBackToTheGraphDefault) {
  auto model = nn::Model::load(bundle("defaults.mlmodelc"));
  nn::MultiArray x({1, 4}, nn::MultiArrayDataType::float32);
  x.assign(std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(model.prediction(nn::DictionaryFeatureProvider{{"x", x}}).multiArray("y")->toFloatVector(),
            (std::vector<float>{101, 102, 103, 104}));
  nn::MultiArray bias({1, 4}, nn::MultiArrayDataType::float32);
  bias.fill(-1);
  EXPECT_EQ(model.prediction(nn::DictionaryFeatureProvider{{"x", x}, {"bias", bias}}).multiArray("y")->toFloatVector(),
            (std::vector<float>{0, 1, 2, 3}));
}

// A fused graph's input that a caller has no use for is fed from the descriptor's value.
TEST(NeuralRuntime, AnAbsentInputIsFedItsDeclaredValue) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "Scale.mlmodelc";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(testsupport::fixturesDir() / "published/tiny/onnx/model_int8.onnx", folder / "model.onnx");
  std::ofstream(folder / "coremldata.bin") << R"({"format": "onnx-bundle", "graph": "model.onnx",
      "inputs": [{"name": "x", "dataType": "float32", "shape": [1, 4], "absentValue": 2}],
      "outputs": [{"name": "y", "dataType": "float32"}]})";
  const auto model = nn::Model::load(folder);
  EXPECT_EQ(model.prediction(nn::DictionaryFeatureProvider{}).multiArray("y")->toFloatVector(),
            (std::vector<float>{1, 2, 3, 4}));
  nn::MultiArray x({1, 4}, nn::MultiArrayDataType::float32);
  x.fill(4);
  EXPECT_EQ(model.prediction(nn::DictionaryFeatureProvider{{"x", x}}).multiArray("y")->toFloatVector(),
            (std::vector<float>{2, 4, 6, 8}));
}

TEST(NeuralRuntime, CompilingAPackageGivesALoadableCopy) {
  const auto compiled = nn::Model::compileModel(bundle("counter.mlpackage"));
  EXPECT_EQ(compiled.filename(), "counter.mlmodelc");
  EXPECT_NE(compiled.parent_path(), bundle("counter.mlpackage").parent_path());
  auto model = nn::Model::load(compiled);
  auto state = model.makeState();
  nn::MultiArray x({1, 4}, nn::MultiArrayDataType::float32);
  x.fill(2);
  EXPECT_EQ(model.prediction(nn::DictionaryFeatureProvider{{"x", x}}, state).multiArray("y")->at(3), 20.0);
  std::filesystem::remove_all(compiled.parent_path());

  EXPECT_EQ(errorOf([] { nn::Model::compileModel(bundle("broken/nograph.mlmodelc")); }), nn::ModelErrc::kGraphMissing);
}

TEST(NeuralRuntime, OutputsOutliveTheirModel) {
  nn::MultiArray y;
  {
    auto model = nn::Model::load(bundle("half.mlmodelc"));
    nn::MultiArray h({1, 8}, nn::MultiArrayDataType::float16);
    h.fill(1.5);
    y = *model.prediction(nn::DictionaryFeatureProvider{{"h", h}}).multiArray("as_float");
  }
  // Churn the allocator so that freed memory would be reused.
  for (int i = 0; i < 3; ++i) {
    auto other = nn::Model::load(bundle("half.mlmodelc"));
    nn::MultiArray h({1, 8}, nn::MultiArrayDataType::float16);
    h.fill(-7);
    other.prediction(nn::DictionaryFeatureProvider{{"h", h}});
  }
  EXPECT_EQ(y.toFloatVector(), std::vector<float>(8, 1.5f));
}

TEST(NeuralRuntime, OutputsPassingAnInputThroughAreTheirOwnArrays) {
  auto model = nn::Model::load(bundle("passthru.mlmodelc"));
  // Dense (fed without a copy) and padded (fed through scratch memory).
  const nn::MultiArray inputs[] = {nn::MultiArray({1, 4}, nn::MultiArrayDataType::float32), paddedMatrix(1, 4, 0.0f)};
  for (const auto& conv : inputs) {
    conv.assign(std::vector<float>{1, 2, 3, 4});
    auto out = model.prediction(nn::DictionaryFeatureProvider{{"conv", conv}});
    auto passed = *out.multiArray("conv");
    EXPECT_NE(passed.dataPointer(), conv.dataPointer());
    conv.fill(9);
    EXPECT_EQ(passed.toFloatVector(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(out.multiArray("copy")->toFloatVector(), (std::vector<float>{1, 2, 3, 4}));
  }
}
