// Proves on every run that the ONNX Runtime build from .deps/ loads and runs a graph.
#include <onnxruntime_cxx_api.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "Tests/Support/TestPaths.hpp"

TEST(OnnxRuntime, RunsAGeneratedGraph) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  const auto path = testsupport::fixturesDir() / "smoke" / "matmul_add.onnx";
  Ort::Session session(env, path.c_str(), options);

  std::array<float, 6> x{1, 0, 0, 0, 1, 1};  // two rows
  std::array<int64_t, 2> shape{2, 3};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
  const char* inputNames[] = {"x"};
  const char* outputNames[] = {"y"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, inputNames, &input, 1, outputNames, 1);

  ASSERT_EQ(outputs.size(), 1u);
  auto info = outputs[0].GetTensorTypeAndShapeInfo();
  EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{2, 2}));
  const float* y = outputs[0].GetTensorData<float>();
  // Row 1 picks W's first row, row 2 sums its last two rows.
  EXPECT_FLOAT_EQ(y[0], 1.5f);
  EXPECT_FLOAT_EQ(y[1], 1.5f);
  EXPECT_FLOAT_EQ(y[2], 8.5f);
  EXPECT_FLOAT_EQ(y[3], 9.5f);
}
