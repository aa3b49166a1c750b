// Bundle descriptors, adapter kinds and multi-arrays, without running a graph.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/HostInfo/HostInfo.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/NeuralRuntime/ModelAdapter.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace nn = platform::nn;

namespace {

std::string descriptorWith(const std::string& inputs, const std::string& extra = "") {
  return R"({"format": "onnx-bundle", "version": 1, "inputs": [)" + inputs +
         R"(], "outputs": [{"name": "y", "dataType": "float32"}])" + extra + "}";
}

}  // namespace

TEST(BundleDescriptor, ReadsFeaturesConstraintsAndNames) {
  const auto d = nn::parseBundleDescriptor(
      R"({"format": "onnx-bundle", "version": 1, "graph": "g.onnx",
          "inputs": [{"name": "audio", "dataType": "float32", "shape": [1, 1, 160000],
                      "sizeRanges": [[1, 32], [1, 1], [16000, -1]], "graphName": "audio_in"},
                     {"name": "len", "dataType": "int32", "shape": [1], "enumeratedShapes": [[1], [2]], "optional": true}],
          "outputs": [{"name": "z", "dataType": "float16"}, {"name": "a", "dataType": "int32", "shape": [1]}],
          "states": [{"name": "kv", "dataType": "float32", "shape": [2, 4]}],
          "metadata": {"author": "tests"}})",
      "X.mlmodelc");
  EXPECT_EQ(d.graphFileName, "g.onnx");
  EXPECT_EQ(d.description.outputNames, (std::vector<std::string>{"z", "a"}));
  const auto& audio = d.description.inputDescriptionsByName.at("audio");
  EXPECT_EQ(audio.graphName, "audio_in");
  EXPECT_EQ(audio.multiArrayConstraint.shapeConstraint.type, nn::ShapeConstraintType::range);
  EXPECT_TRUE(audio.allowsShape({32, 1, 999999}));
  EXPECT_FALSE(audio.allowsShape({33, 1, 160000}));
  EXPECT_FALSE(audio.allowsShape({1, 160000}));
  const auto& len = d.description.inputDescriptionsByName.at("len");
  EXPECT_TRUE(len.isOptional);
  EXPECT_TRUE(len.allowsShape({2}));
  EXPECT_FALSE(len.allowsShape({3}));
  const auto& kv = d.description.stateDescriptionsByName.at("kv");
  EXPECT_EQ(kv.graphName, "kv");
  EXPECT_EQ(kv.graphOutputName, "kv_out");
  EXPECT_EQ(d.description.outputDescriptionsByName.at("z").multiArrayConstraint.dataType, nn::MultiArrayDataType::float16);
  EXPECT_EQ(d.description.metadata.at("author"), "tests");
}

TEST(BundleDescriptor, RejectsMalformedDescriptorsNamingTheBundle) {
  const std::string x = R"({"name": "x", "dataType": "float32", "shape": [2, 3]})";
  const std::pair<const char*, std::string> cases[] = {
      {"binary", std::string("\x00\x01\xfe\xff", 4)},
      {"array root", "[]"},
      {"no format", R"({"inputs": []})"},
      {"foreign format", R"({"format": "other"})"},
      {"format not text", R"({"format": 1})"},
      {"version not a number", R"({"format": "onnx-bundle", "version": "1"})"},
      {"state of 2^40 elements",
       descriptorWith(x, R"(, "states": [{"name": "s", "dataType": "float32", "shape": [1048576, 1048576]}])")},
      {"size beyond int64", descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [18446744073709551615]})")},
      {"version 2", R"({"format": "onnx-bundle", "version": 2})"},
      {"graph outside", descriptorWith(x, R"(, "graph": "../model.onnx")")},
      {"graph in folder", descriptorWith(x, R"(, "graph": "sub/model.onnx")")},
      {"graph dotdot", descriptorWith(x, R"(, "graph": "..")")},
      {"unknown type", descriptorWith(R"({"name": "x", "dataType": "uint8", "shape": [1]})")},
      {"negative size", descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [1, -3]})")},
      {"zero size", descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [0]})")},
      {"fraction", descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [1.5]})")},
      {"overflow", descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [4294967296, 4294967296]})")},
      {"rank 17", descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})")},
      {"no shape", descriptorWith(R"({"name": "x", "dataType": "float32"})")},
      {"no name", descriptorWith(R"({"dataType": "float32", "shape": [1]})")},
      {"twice", descriptorWith(x + "," + x)},
      {"same graph name",
       descriptorWith(x + R"(, {"name": "w", "dataType": "float32", "shape": [1], "graphName": "x"})")},
      {"ranges wrong rank", descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [2, 3], "sizeRanges": [[1, 4]]})")},
      {"empty range", descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [2], "sizeRanges": [[4, 2]]})")},
      {"default outside ranges",
       descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [8], "sizeRanges": [[1, 4]]})")},
      {"default not enumerated",
       descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [8], "enumeratedShapes": [[1], [2]]})")},
      {"state named like input", descriptorWith(x, R"(, "states": [{"name": "x", "dataType": "float32", "shape": [1]}])")},
      {"metadata not strings", descriptorWith(x, R"(, "metadata": {"a": 1})")},
      {"absent value not a number",
       descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [1], "absentValue": "0"})")},
      {"absent value of an optional input",
       descriptorWith(R"({"name": "x", "dataType": "float32", "shape": [1], "optional": true, "absentValue": 0})")},
      {"absent value of an output",
       descriptorWith(x, R"(, "outputs": [{"name": "y", "dataType": "float32", "absentValue": 0}])")},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    try {
      nn::parseBundleDescriptor(text, "Broken.mlmodelc");
      ADD_FAILURE() << "accepted";
    } catch (const nn::ModelError& e) {
      EXPECT_EQ(e.code(), nn::ModelErrc::kBadDescriptor);
      EXPECT_NE(std::string(e.what()).find("Broken.mlmodelc"), std::string::npos) << e.what();
    }
  }
}

// A program that links the adapters has every kind a published bundle names before main runs,
// though it refers to none of the adapters' code itself.
TEST(AdapterKinds, EveryKindThePublishedBundlesNameIsRegistered) {
  const std::vector<std::string> kinds = nn::detail::adapterKinds();
  std::size_t named = 0;
  for (const auto& row : platform::modelhub::publishedSourceTable())
    for (const auto& bundle : row.bundles) {
      const auto descriptor = nlohmann::json::parse(bundle.descriptor);
      if (!descriptor.contains("adapter")) continue;
      ++named;
      const std::string kind = descriptor["adapter"]["kind"];
      EXPECT_THAT(kinds, testing::Contains(kind)) << row.key << " " << bundle.name;
    }
  EXPECT_GT(named, 10u);
}

TEST(MultiArray, StridedHelpersRespectPaddingAndTypes) {
  struct Case {
    nn::MultiArrayDataType type;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
  const Case cases[] = {
      {nn::MultiArrayDataType::float32, {2, 3}, {16, 1}},
      {nn::MultiArrayDataType::float16, {2, 1, 3}, {32, 16, 1}},
      {nn::MultiArrayDataType::float64, {3, 2}, {1, 3}},  // column-major
      {nn::MultiArrayDataType::int32, {6}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nn::dataTypeName(c.type)));
    void* memory = std::aligned_alloc(64, 256);
    std::memset(memory, 0xAB, 256);
    nn::MultiArray a(memory, c.shape, c.type, c.strides, [](void* p) { std::free(p); });
    EXPECT_EQ(a.count(), 6);
    EXPECT_FALSE(a.isContiguous());
    a.assign(std::vector<float>{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(a.toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(a.at(4), 5.0);
    // Element 4 sits where the strides say, and the bytes between elements were not written.
    const int64_t off = a.elementOffset(4);
    const auto* bytes = static_cast<const unsigned char*>(memory);
    EXPECT_EQ(nn::MultiArray(static_cast<char*>(memory) + off * nn::elementSize(c.type), {1}, c.type, {1}).at(0), 5.0);
    EXPECT_EQ(bytes[255], 0xAB);
    // A dense copy of another type holds the same logical values.
    nn::MultiArray dense(c.shape, nn::MultiArrayDataType::float64);
    dense.copyFrom(a);
    EXPECT_EQ(dense.toFloatVector(), a.toFloatVector());
    EXPECT_THROW(a.at(6), nn::ModelError);
  }
}

TEST(MultiArray, FromFillAndOffsetsFollowTheStrides) {
  const std::vector<int64_t> values = {3, 4, 5};
  const auto flat = nn::MultiArray::from(values);
  EXPECT_EQ(flat.shape(), (std::vector<int64_t>{3}));
  EXPECT_EQ(flat.dataType(), nn::MultiArrayDataType::int32);
  EXPECT_EQ(flat.toInt32Vector(), (std::vector<int32_t>{3, 4, 5}));
  EXPECT_EQ(nn::MultiArray::from(values, 3).shape(), (std::vector<int64_t>{1, 1, 3}));
  EXPECT_THROW(nn::MultiArray::from(values, 0), nn::ModelError);
  EXPECT_THROW(nn::MultiArray::from(std::vector<int64_t>{int64_t{1} << 31}), nn::ModelError);

  // A padded [2, 3] array (rows of 4): tuples go through its strides, a short tuple names a row.
  void* memory = std::aligned_alloc(64, 64);
  std::memset(memory, 0, 64);
  nn::MultiArray padded(memory, {2, 3}, nn::MultiArrayDataType::float32, {4, 1}, [](void* p) { std::free(p); });
  EXPECT_EQ(padded.linearOffset(std::vector<int64_t>{1, 2}), 6);
  EXPECT_EQ(padded.linearOffset(std::vector<int64_t>{}), 0);
  EXPECT_EQ(padded.linearOffset(std::vector<int64_t>{1, 2}, std::vector<int64_t>{10, 100}), 210);
  EXPECT_THROW(padded.linearOffset(std::vector<int64_t>{2, 0}), nn::ModelError);
  EXPECT_THROW(padded.linearOffset(std::vector<int64_t>{0, 0, 0}), nn::ModelError);
  padded.fill({{0, 1}, {1, 2}, {1}}, 7.0f);
  EXPECT_EQ(padded.toFloatVector(), (std::vector<float>{0, 7, 0, 7, 0, 7}));
  EXPECT_THROW(padded.fill({{0, 0}}, 1.0), nn::ModelError);  // a double into a float array

  nn::MultiArray mask({1, 1, 6}, nn::MultiArrayDataType::float16);
  mask.fillLastDimension(2, 4, nn::Float16(1.0f));
  EXPECT_EQ(mask.toFloatVector(), (std::vector<float>{0, 0, 1, 1, 0, 0}));
  EXPECT_THROW(mask.fillLastDimension(5, 7, nn::Float16(1.0f)), nn::ModelError);
  EXPECT_THROW(nn::MultiArray({1, 6}, nn::MultiArrayDataType::float16).fillLastDimension(0, 1, nn::Float16(1.0f)),
               nn::ModelError);
}

TEST(MultiArray, AnInitialValueFillsOnlyArraysOfItsOwnType) {
  using Type = nn::MultiArrayDataType;
  EXPECT_EQ(static_cast<int32_t>(Type::float16), 65552);
  EXPECT_EQ(static_cast<int32_t>(Type::float32), 65568);
  EXPECT_EQ(static_cast<int32_t>(Type::float64), 65600);
  EXPECT_EQ(static_cast<int32_t>(Type::int32), 131104);
  struct Case {
    const char* name;
    nn::MultiArray array;
    double want;  // every element
  };
  const Case cases[] = {
      {"half float", nn::MultiArray({1, 1, 5}, Type::float16, nn::Float16(-10000.0f)), -10000.0},
      {"float", nn::MultiArray({2, 3}, Type::float32, 2.5f), 2.5},
      {"double", nn::MultiArray({4}, Type::float64, 0.125), 0.125},
      {"int32", nn::MultiArray({1, 3}, Type::int32, int32_t{7}), 7.0},
      {"a double for floats", nn::MultiArray({2, 3}, Type::float32, 2.5), 0.0},
      {"a float for half floats", nn::MultiArray({1, 1, 5}, Type::float16, 1.0f), 0.0},
      {"a float for doubles", nn::MultiArray({4}, Type::float64, 0.5f), 0.0},
      {"an int64 for int32", nn::MultiArray({3}, Type::int32, int64_t{7}), 0.0},
      {"a text", nn::MultiArray({3}, Type::float32, std::string("1")), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (double v : c.array.toDoubleVector()) EXPECT_EQ(v, c.want);
  }
  for (int32_t code : {0, 65553, 131136}) {
    SCOPED_TRACE(code);
    try {
      nn::MultiArray({2}, static_cast<Type>(code), 1.0f);
      ADD_FAILURE() << "made";
    } catch (const nn::ModelError& e) {
      EXPECT_EQ(e.code(), nn::ModelErrc::kBadArray);
      EXPECT_NE(std::string(e.what()).find("Unsupported data type"), std::string::npos) << e.what();
    }
  }
}

TEST(MultiArray, OwnershipAndBounds) {
  int freed = 0;
  static int marker;
  {
    nn::MultiArray a(&marker, {1}, nn::MultiArrayDataType::int32, {1}, [&](void* p) {
      EXPECT_EQ(p, &marker);
      ++freed;
    });
    nn::MultiArray copy = a;
    auto view = nn::MultiArray::view(a, 0, {1});
    a = nn::MultiArray();
    copy = nn::MultiArray();
    EXPECT_EQ(freed, 0);  // the view keeps the memory
  }
  EXPECT_EQ(freed, 1);
  // Refused shapes still hand the memory back.
  EXPECT_THROW(nn::MultiArray(&marker, {2, 2}, nn::MultiArrayDataType::int32, {2}, [&](void*) { ++freed; }),
               nn::ModelError);
  EXPECT_THROW(nn::MultiArray(&marker, {2, -1}, nn::MultiArrayDataType::int32, {1, 1}, [&](void*) { ++freed; }),
               nn::ModelError);
  EXPECT_THROW(nn::MultiArray(&marker, {int64_t{1} << 40, int64_t{1} << 20}, nn::MultiArrayDataType::int32,
                              {int64_t{1} << 20, 1}, [&](void*) { ++freed; }),
               nn::ModelError);
  EXPECT_EQ(freed, 4);
  // Shapes whose stride products overflow are refused before any stride is computed.
  const int64_t big = int64_t{1} << 32;
  EXPECT_THROW(nn::MultiArray({big, big, big}, nn::MultiArrayDataType::float32), nn::ModelError);
  EXPECT_THROW(nn::MultiArray::view(nn::MultiArray({4}, nn::MultiArrayDataType::float32), 0, {big, big, big}),
               nn::ModelError);
  // Borrowed memory is never freed by the array.
  { nn::MultiArray borrowed(&marker, {1}, nn::MultiArrayDataType::int32, {1}); }

  nn::MultiArray base({4, 4}, nn::MultiArrayDataType::float32);
  EXPECT_NO_THROW(nn::MultiArray::view(base, 12, {4}));
  EXPECT_THROW(nn::MultiArray::view(base, 13, {4}), nn::ModelError);
  EXPECT_THROW(nn::MultiArray::view(base, -1, {4}), nn::ModelError);
  EXPECT_THROW(nn::MultiArray::view(base, 0, {2, 4}, {16, 1}), nn::ModelError);
  EXPECT_EQ(base.data<float>(), base.dataPointer());
  EXPECT_THROW(base.data<int32_t>(), nn::ModelError);
}

TEST(ModelConfiguration, NamesUnitsAndPicksThreads) {
  EXPECT_EQ(nn::computeUnitsName(nn::ComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
  EXPECT_EQ(nn::computeUnitsName(static_cast<nn::ComputeUnits>(7)), "unknown(7)");
  // Never 0 (ONNX Runtime's own default: a worker per core of the machine, pinned), never more
  // than the usable cores.
  const int cores = platform::usableCoreCount();
  EXPECT_EQ(nn::intraOpThreadCount({.computeUnits = nn::ComputeUnits::all}), cores);
  EXPECT_EQ(nn::intraOpThreadCount({.computeUnits = nn::ComputeUnits::cpuOnly}), std::min(4, cores));
  EXPECT_EQ(nn::intraOpThreadCount({.computeUnits = nn::ComputeUnits::cpuOnly, .intraOpThreads = 1}), 1);
  EXPECT_EQ(nn::intraOpThreadCount({.computeUnits = nn::ComputeUnits::all, .intraOpThreads = 1000}), cores);
}
