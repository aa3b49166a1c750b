// The Qwen3 adapters of the neural runtime over the published export's layout, tiny and scripted
// (Tests/Fixtures/fixtures_qwen3_published.py): the decoder shim driven as the recognizer drives
// it, in both cache forms; the per-second encoder against a float64 numpy reference; the table of
// a token-embedding graph, plain and int8.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralAdapters/TokenEmbeddingTable.hpp"
#include "Tests/PlatformTests/AdapterTestSupport.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace platform::nn {
namespace {

namespace fs = std::filesystem;
using adaptertests::failure;
using adaptertests::readFloats;
const auto& load = adaptertests::loadOnCpu;

constexpr int64_t kHidden = 1024;
constexpr int64_t kVocabulary = 151936;
constexpr int64_t kPromptEnd = 198;

fs::path fixture() { return testsupport::fixturesDir() / "qwen3_published"; }

// The fixture decoder's script: what it answers once it holds n positions, fed right.
int64_t script(int64_t n) {
  if (n == 0) return 0;
  return n % 50 == 49 ? 151645 : n % 50 == 30 ? 151704 : 200 + n % 50;
}

// One call's inputs as the recognizer makes them: S positions ending at `end`, the last one's
// embedding the row of `lastToken` (the fixture's table holds t in column 0 of row t), and a
// causal mask.
DictionaryFeatureProvider positions(int64_t count, int64_t end, int64_t lastToken) {
  MultiArray hidden({1, count, kHidden}, MultiArrayDataType::float32);
  hidden.set({0, count - 1, 0}, lastToken < 1000 ? static_cast<double>(lastToken) : 0.0);
  MultiArray cos({1, count, 128}, MultiArrayDataType::float32);
  MultiArray sin({1, count, 128}, MultiArrayDataType::float32);
  MultiArray mask({1, 1, count, end}, MultiArrayDataType::float32);
  const int64_t start = end - count;
  for (int64_t i = 0; i < count; ++i)
    for (int64_t j = 0; j < end; ++j) mask.set({0, 0, i, j}, j <= start + i ? 0.0 : -1e9);
  return {{"hidden_states", hidden}, {"position_cos", cos}, {"position_sin", sin}, {"attention_mask", mask}};
}

int64_t argmax(const DictionaryFeatureProvider& out) {
  const auto logits = out.multiArray("logits");
  EXPECT_EQ(logits->shape(), (std::vector<int64_t>{1, 1, kVocabulary}));
  const float* v = logits->data<float>();
  return std::max_element(v, v + kVocabulary) - v;
}

// A prompt of `length` positions, then greedy steps until the end token: the tokens chosen.
std::vector<int64_t> decode(const Model& decoder, ModelState& state, int64_t length) {
  std::vector<int64_t> tokens = {argmax(decoder.prediction(positions(length, length, kPromptEnd), state))};
  for (int64_t end = length + 1; tokens.back() != 151645 && end < 200; ++end)
    tokens.push_back(argmax(decoder.prediction(positions(1, end, tokens.back()), state)));
  return tokens;
}

std::vector<int64_t> scripted(int64_t length) {
  std::vector<int64_t> tokens;
  for (int64_t n = length; tokens.empty() || tokens.back() != 151645; ++n) tokens.push_back(script(n));
  return tokens;
}

TEST(Qwen3Adapters, TheDecoderCarriesItsCacheInEitherFormAndAFreshStateStartsOver) {
  for (const char* bundle : {"Decoder.mlmodelc", "PackedDecoder.mlmodelc"}) {
    SCOPED_TRACE(bundle);
    const Model decoder = load(fixture() / "bundles" / bundle);
    const auto& d = decoder.modelDescription();
    EXPECT_EQ(d.inputNames, (std::vector<std::string>{"hidden_states", "position_cos", "position_sin", "attention_mask"}));
    EXPECT_EQ(d.outputNames, (std::vector<std::string>{"logits"}));

    ModelState state = decoder.makeState();
    EXPECT_EQ(decode(decoder, state, 28), scripted(28));
    ModelState other = decoder.makeState();
    EXPECT_EQ(decode(decoder, other, 36), scripted(36));
    // A prompt on a used state starts it again, as does a step back to an earlier position.
    EXPECT_EQ(decode(decoder, state, 40), scripted(40));
    EXPECT_EQ(argmax(decoder.prediction(positions(1, 45, script(44)), state)), script(45));
    EXPECT_EQ(argmax(decoder.prediction(positions(1, 42, script(41)), state)), script(42));
    EXPECT_EQ(argmax(decoder.prediction(positions(1, 43, script(42)), state)), script(43));
  }
}

TEST(Qwen3Adapters, StepsOutsideTheContractAreRefusedAndLeaveTheCacheUsable) {
  const Model decoder = load(fixture() / "bundles" / "Decoder.mlmodelc");
  const Model packed = load(fixture() / "bundles" / "PackedDecoder.mlmodelc");
  EXPECT_NE(failure([&] { decoder.prediction(positions(4, 4, kPromptEnd)); }, ModelErrc::kMissingInput)
                .find("the model is stateful"),
            std::string::npos);
  ModelState foreign = packed.makeState();
  EXPECT_NE(failure([&] { decoder.prediction(positions(4, 4, kPromptEnd), foreign); }, ModelErrc::kBadInput)
                .find("the state was made by another model"),
            std::string::npos);

  struct Case {
    const char* name;
    std::function<DictionaryFeatureProvider()> step;  // after a prompt of 10
    std::string message;
  };
  const Case cases[] = {
      {"a gap", [] { return positions(1, 12, script(10)); }, "position 11 follows the 10 positions this cache holds"},
      {"an earlier position hidden",
       [] {
         auto in = positions(1, 11, script(10));
         in.multiArray("attention_mask")->set({0, 0, 0, 3}, -1e9);
         return in;
       },
       "attention_mask hides position 3 from position 10, which this decoder cannot leave out"},
      {"rotary rows for other positions",
       [] {
         auto in = positions(2, 12, script(10));
         in.set("position_sin", MultiArray({1, 1, 128}, MultiArrayDataType::float32));
         return in;
       },
       "position_sin does not have a row per position"},
      {"a mask shorter than the positions", [] { return positions(3, 2, script(10)); },
       "attention_mask ends at 2, before the 3 positions fed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelState state = decoder.makeState();
    decoder.prediction(positions(10, 10, kPromptEnd), state);
    const auto input = c.step();
    EXPECT_NE(failure([&] { decoder.prediction(input, state); }, ModelErrc::kBadInput).find(c.message), std::string::npos);
    EXPECT_EQ(argmax(decoder.prediction(positions(1, 11, script(10)), state)), script(11)) << "the cache is unharmed";
  }
}

TEST(Qwen3Adapters, GraphsThatFitNoneOfTheFormsAreRefusedSayingWhatDiffers) {
  const fs::path repo = fixture() / "repo";
  struct Case {
    const char* name;
    std::string adapter;
    fs::path graph;
    std::string message;
  };
  const Case cases[] = {
      {"a layer's cache of other heads", "qwen3-decoder", fixture() / "misfit" / "decoder.int8.onnx",
       "the graph's input \"past_key_values_5_value\" is [-1, 4, -1, 4], not [1, 2, -1, 4]"},
      {"no cache", "qwen3-decoder", repo / "encoder.onnx",
       "it has no input \"past_key_values_0_key\" (a key and a value per layer) and no \"past_kv\""},
      {"an encoder over the decoder", "qwen3-audio-encoder", repo / "decoder.int8.onnx",
       "the encoder takes \"inputs_embeds\" and \"position_ids\""},
      {"an embedding over the decoder", "token-embedding", repo / "decoder.int8.onnx", "looks up its ids with no Gather"},
      {"an embedding over the encoder", "token-embedding", repo / "encoder.onnx", "takes no token ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path bundle = dir.path() / "Model.mlmodelc";
    fs::create_directories(bundle);
    fs::copy_file(c.graph, bundle / c.graph.filename());
    std::ofstream(bundle / "coremldata.bin") << R"({"format": "onnx-bundle", "version": 1, "graph": ")"
                                             << c.graph.filename().string() << R"(", "adapter": {"kind": ")" << c.adapter
                                             << "\"}}";
    EXPECT_NE(failure([&] { load(bundle); }, ModelErrc::kGraphMismatch).find(c.message), std::string::npos);
  }
}

TEST(Qwen3Adapters, TheEncoderGivesOneSecondsFramesAsTheGraphComputesThem) {
  const Model encoder = load(fixture() / "bundles" / "Encoder.mlmodelc");
  EXPECT_EQ(encoder.modelDescription().outputDescriptionsByName.at("audio_features").multiArrayConstraint.shape,
            (std::vector<int64_t>{1, 13, kHidden}));
  MultiArray mel({1, 128, 100}, MultiArrayDataType::float32);
  mel.assign(readFloats(fixture() / "reference" / "mel.f32"));
  const auto got = encoder.prediction(DictionaryFeatureProvider{{"mel_input", mel}}).multiArray("audio_features")->toFloatVector();
  const auto want = readFloats(fixture() / "reference" / "features.f32");
  ASSERT_EQ(got.size(), want.size());
  double worst = 0, scale = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])));
    scale = std::max(scale, std::fabs(double(want[i])));
  }
  EXPECT_LT(worst, 1e-5 * scale);
}

TEST(Qwen3Adapters, AnEmbeddingGraphGivesTheRowsItLooksUpPlainOrInt8) {
  struct Case {
    fs::path graph;
    EmbeddingTableShape shape;
    std::function<float(int64_t row, int64_t column)> want;
  };
  const auto int8 = readFloats(fixture() / "reference" / "table_int8.f32");
  const Case cases[] = {
      {fixture() / "repo" / "embed_tokens.onnx", {1000, kHidden},
       [](int64_t r, int64_t c) {
         return c == 0 ? static_cast<float>(r) : static_cast<float>((r * 31 + c * 17) % 97) / 97.0f - 0.5f;
       }},
      {fixture() / "reference" / "embed_int8.onnx", {300, 16}, [&](int64_t r, int64_t c) { return int8[r * 16 + c]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph.filename());
    EmbeddingTableShape shape;
    std::vector<float> rows;
    readEmbeddingTable(
        c.graph, [&](const EmbeddingTableShape& s) { shape = s; },
        [&](std::span<const float> block) {
          EXPECT_EQ(block.size() % static_cast<size_t>(c.shape.width), 0u);
          rows.insert(rows.end(), block.begin(), block.end());
        });
    EXPECT_EQ(shape, c.shape);
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.shape.rows * c.shape.width));
    int mismatches = 0;
    for (int64_t r = 0; r < c.shape.rows; ++r)
      for (int64_t col = 0; col < c.shape.width; ++col)
        mismatches += std::fabs(rows[r * c.shape.width + col] - c.want(r, col)) > 1e-6f;
    EXPECT_EQ(mismatches, 0);
  }
  EXPECT_NE(failure([] { embeddingTableShape("not a graph"); }, ModelErrc::kGraphMismatch).find("is not an ONNX model"),
            std::string::npos);

  // The same graph as the single-step embedding model.
  const Model embedding = load(fixture() / "bundles" / "Embedding.mlmodelc");
  MultiArray ids({1, 2}, MultiArrayDataType::int32);
  ids.set(0, 7);
  ids.set(1, 999);
  const auto rows = embedding.prediction(DictionaryFeatureProvider{{"input_ids", ids}}).multiArray("embeddings");
  EXPECT_EQ(rows->shape(), (std::vector<int64_t>{1, 2, kHidden}));
  EXPECT_EQ(rows->at({0, 1, 0}), 999);
  ids.set(1, 1000);
  EXPECT_NE(failure([&] { embedding.prediction(DictionaryFeatureProvider{{"input_ids", ids}}); }, ModelErrc::kBadInput)
                .find("input_ids holds 1000, outside the table's 1000 rows"),
            std::string::npos);
}

}  // namespace
}  // namespace platform::nn
