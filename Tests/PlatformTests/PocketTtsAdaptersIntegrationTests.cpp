// The adapters over the published PocketTTS export (Tests/Fixtures/fixtures_pockettts_published.py),
// in bundles with the published source's own descriptors: what they read from the graphs, what
// they refuse, and the flow model's cache kept per sequence within its positions.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace platform::nn {
namespace {

namespace fs = std::filesystem;
namespace hub = platform::modelhub;

const fs::path kFixture = testsupport::fixturesDir() / "pockettts_published";
const fs::path kGraphs = kFixture / "hub" / "KevinAHM" / "pocket-tts-onnx" / "onnx";

template <class Body>
std::string errorText(Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class PocketTtsAdapters : public ::testing::Test {
 protected:
  // The published row's bundle `name` around `graph`.
  fs::path bundle(const std::string& name, const fs::path& graph) const {
    const auto source = hub::publishedSource("CorvaneInference/pocket-tts-coreml");
    for (const auto& b : source->bundles) {
      if (b.name != name) continue;
      const fs::path folder = dir.path() / graph.stem() / name;
      fs::create_directories(folder);
      fs::copy_file(graph, folder / graph.filename(), fs::copy_options::overwrite_existing);
      std::ofstream(folder / "coremldata.bin") << hub::generatedDescriptor(b, graph.filename().string());
      return folder;
    }
    ADD_FAILURE() << "no bundle " << name;
    return {};
  }

  testsupport::TempDir dir;
};

// One step's inputs as our callers give them: the caches and positions of the step before.
DictionaryFeatureProvider stepInputs(const std::vector<MultiArray>& caches, double position) {
  DictionaryFeatureProvider inputs;
  for (std::size_t i = 0; i < 6; ++i) {
    inputs.set("cache" + std::to_string(i), caches[i]);
    MultiArray p({1}, MultiArrayDataType::float32);
    p.set(0, position);
    inputs.set("position" + std::to_string(i), p);
  }
  return inputs;
}

std::vector<MultiArray> freshCaches() {
  std::vector<MultiArray> caches;
  for (int i = 0; i < 6; ++i) caches.emplace_back(std::vector<int64_t>{2, 1, 512, 16, 64}, MultiArrayDataType::float32);
  return caches;
}

std::vector<MultiArray> cachesOf(const DictionaryFeatureProvider& outputs) {
  std::vector<MultiArray> caches;
  for (const auto name : pockettts::kCacheOutputs) caches.push_back(*outputs.multiArray(std::string(name)));
  return caches;
}

TEST_F(PocketTtsAdapters, TheMimiDecoderTakesTheNamedStatesInTheGraphsShapesAndRefusesStatesItCannotName) {
  const Model decoder = Model::load(bundle("mimi_decoder_v2.mlmodelc", kGraphs / "mimi_decoder_int8.onnx"));
  const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
  EXPECT_EQ(inputs.size(), 27u);
  EXPECT_EQ(inputs.at("upsample_partial").multiArrayConstraint.shape, (std::vector<int64_t>{1, 4, 0}));
  EXPECT_TRUE(inputs.at("upsample_partial").allowsShape({1, 4, 2})) << "a size the graph leaves open grows";
  EXPECT_FALSE(inputs.at("attn0_cache").allowsShape({2, 1, 5, 1, 2}));
  EXPECT_EQ(decoder.modelDescription().outputNames.front(), "var_821");

  const struct {
    const char* graph;
    std::string message;
  } refused[] = {
      {"mimi_decoder_25_states.onnx", "the graph has 25 states besides \"latent\", the decoder 26 (upsample_partial ... "
                                      "conv_final_first)"},
      {"mimi_decoder_reordered.onnx", "\"state_1\" is int64 [1], which cannot be attn0_cache (a floating-point buffer "
                                      "of two or more dimensions): the graph's states are not in the order "
                                      "upsample_partial, attn0_cache, ..."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.graph);
    const fs::path path = bundle("mimi_decoder_v2.mlmodelc", kFixture / "variants" / c.graph);
    EXPECT_EQ(errorText([&] { Model::load(path); }),
              "The model graph does not match its descriptor: mimi_decoder_v2.mlmodelc: " + c.message);
  }
}

TEST_F(PocketTtsAdapters, TheFlowModelKeepsEachCacheAcrossBothStepsWithinItsPositions) {
  const fs::path graph = kGraphs / "flow_lm_main_int8.onnx";
  const Model cond = Model::load(bundle("cond_step.mlmodelc", graph));
  const fs::path flowBundle = dir.path() / "flow" / "flowlm_step.mlmodelc";
  fs::create_directories(flowBundle);
  fs::create_hard_link(cond.bundlePath() / graph.filename(), flowBundle / graph.filename());
  fs::copy_file(bundle("flowlm_step.mlmodelc", graph) / "coremldata.bin", flowBundle / "coremldata.bin");
  const Model flow = Model::load(flowBundle);
  EXPECT_EQ(cond.modelDescription().metadata.at(pockettts::kCachePositionsMetadata), "1000");

  MultiArray token({1, 1, 1024}, MultiArrayDataType::float32);
  token.set(0, 42.0);
  token.set(1, 1.0);  // a text token
  MultiArray nan({1, 1, 32}, MultiArrayDataType::float32);
  nan.fill(std::nan(""));
  MultiArray bos({32}, MultiArrayDataType::float32);
  bos.fill(0.5);
  const auto condInputs = [&](const std::vector<MultiArray>& caches, double position) {
    auto in = stepInputs(caches, position);
    in.set("conditioning", token);
    return in;
  };
  const auto flowInputs = [&](const std::vector<MultiArray>& caches, double position) {
    auto in = stepInputs(caches, position);
    in.set("sequence", nan);
    in.set("bos_emb", bos);
    return in;
  };

  // A token, then a frame of the other model on the same cache: it sees the token (the id of text
  // entry 0, one latent entry).
  const auto primed = cond.prediction(condInputs(freshCaches(), 0));
  EXPECT_EQ(primed.multiArray("var_445")->at(0), 1.0);
  const auto frame = flow.prediction(flowInputs(cachesOf(primed), 1));
  EXPECT_EQ(frame.multiArray("input")->at(0), 42.0);
  EXPECT_FLOAT_EQ(static_cast<float>(frame.multiArray("input")->at(2)), 0.5f) << "NaN starts from bos_emb";
  EXPECT_FLOAT_EQ(static_cast<float>(frame.multiArray("input")->at(3)), 0.01f);
  EXPECT_FLOAT_EQ(static_cast<float>(frame.multiArray("var_2582")->at(0)), 1 - 1 - 4.5f);
  EXPECT_EQ(frame.multiArray("var_458")->at(0), 2.0);

  // Another sequence started meanwhile has a cache of its own.
  const auto other = flow.prediction(flowInputs(freshCaches(), 0));
  EXPECT_FLOAT_EQ(static_cast<float>(other.multiArray("input")->at(0)), 0.5f) << "a fresh cache holds its own frame alone";
  EXPECT_FLOAT_EQ(static_cast<float>(other.multiArray("input")->at(3)), 0.01f);
  const auto next = flow.prediction(flowInputs(cachesOf(frame), 2));
  EXPECT_FLOAT_EQ(static_cast<float>(next.multiArray("input")->at(3)), 0.02f);

  // A cache must come from the step before, at its position.
  EXPECT_NE(errorText([&] { flow.prediction(flowInputs(cachesOf(primed), 1)); })
                .find("cache0 is not the cache this model returned at the step before"),
            std::string::npos);
  EXPECT_NE(errorText([&] { flow.prediction(flowInputs(cachesOf(next), 7)); })
                .find("position 7 does not follow the 3 positions this cache holds"),
            std::string::npos);

  // The 1000 positions fill up, and a step past them is refused.
  std::vector<MultiArray> caches = cachesOf(next);
  for (int p = 3; p < 1000; ++p) caches = cachesOf(cond.prediction(condInputs(caches, p)));
  EXPECT_NE(errorText([&] { cond.prediction(condInputs(caches, 1000)); }).find("the flow model's cache holds 1000 positions"),
            std::string::npos);

  const fs::path small = bundle("cond_step.mlmodelc", kFixture / "variants" / "flow_lm_main_512.onnx");
  EXPECT_NE(errorText([&] { Model::load(small); }).find("no state of the graph holds 1000 positions (its states are "
                                                        "float32 [2, 1, 512, 1, 4], int64 [1]"),
            std::string::npos);
}

TEST(PocketTtsStartLatent, IsReadFromWhereTheGraphReplacesANaNSequence) {
  const auto latent = pockettts::readStartLatent(kGraphs / "flow_lm_main.onnx", "sequence", 32);
  EXPECT_TRUE(latent.replacesNaN);
  ASSERT_EQ(latent.values.size(), 32u);
  EXPECT_FLOAT_EQ(latent.values[0], 0.5f);
  EXPECT_FLOAT_EQ(latent.values[31], 0.81f);
  EXPECT_EQ(errorText([&] { pockettts::readStartLatent(kGraphs / "text_conditioner.onnx", "sequence", 32); }),
            "the graph has no input \"sequence\"");
  EXPECT_EQ(errorText([&] { pockettts::readStartLatent(std::string_view("\x0a\xff\xff\xff", 4), "sequence", 32); }),
            "the file is not an ONNX model");
  EXPECT_EQ(errorText([&] { pockettts::readStartLatent(kGraphs / "flow_lm_main.onnx", "sequence", 16); }),
            "the start latent \"bos_emb\" holds 32 values, not the 16 of a latent");
  // A graph whose IsNaN of the sequence has no output: {graph {node {input "sequence" op_type
  // "IsNaN"} input {name "sequence"}}}, written out field by field.
  const std::string node = std::string("\x0a\x08sequence\x22\x05IsNaN", 17);
  const std::string input = std::string("\x0a\x08sequence", 10);
  const std::string graph = "\x0a" + std::string(1, char(node.size())) + node + "\x5a" +
                            std::string(1, char(input.size())) + input;
  const std::string model = "\x3a" + std::string(1, char(graph.size())) + graph;
  EXPECT_EQ(errorText([&] { pockettts::readStartLatent(std::string_view(model), "sequence", 32); }),
            "the graph neither puts a constant where \"sequence\" is NaN nor holds an initializer \"bos_emb\"");
}

}  // namespace
}  // namespace platform::nn
