#pragma once
// What the tests of the neural runtime's adapters over published exports share.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"

namespace platform::nn::adaptertests {

// A file of little-endian float32 values, as the fixtures write their references.
inline std::vector<float> readFloats(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

inline Model loadOnCpu(const std::filesystem::path& bundle) {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  return Model::load(bundle, configuration);
}

// The message of what `call` throws, which must be a ModelError of `code`.
inline std::string failure(const std::function<void()>& call, ModelErrc code) {
  try {
    call();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace platform::nn::adaptertests
