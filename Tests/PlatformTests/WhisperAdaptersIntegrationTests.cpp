// The Whisper adapters of the neural runtime over the published export's layout (the fixture
// Tests/Fixtures/fixtures_whisper_published.py builds), against a float64 numpy reference of the
// same tiny model run with its own past keys and values. The decoder runs in both layouts of the
// steps with a cache: the export's, whose cross-attention presents are empty constants, and one
// that returns the past cross-attention keys and values themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Tests/PlatformTests/AdapterTestSupport.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace platform::nn {
namespace {

namespace fs = std::filesystem;
using adaptertests::failure;
using adaptertests::readFloats;
const auto& load = adaptertests::loadOnCpu;

fs::path reference() { return testsupport::fixturesDir() / "whisper_published" / "reference"; }

// What our decoding loop keeps for one cache: the caches it writes from the updates, and the masks.
struct Caller {
  explicit Caller(int64_t channels)
      : keys({1, channels, 1, 224}, MultiArrayDataType::float16), values({1, channels, 1, 224}, MultiArrayDataType::float16),
        update({1, 224}, MultiArrayDataType::int32), padding({1, 224}, MultiArrayDataType::float16) {}

  DictionaryFeatureProvider step(int64_t token, int64_t position, const MultiArray& encoder) const {
    MultiArray ids({1}, MultiArrayDataType::int32), length({1}, MultiArrayDataType::int32);
    ids.set(0, static_cast<double>(token));
    length.set(0, static_cast<double>(position));
    for (int64_t j = 0; j < 224; ++j) {
      update.set(j, j == position ? 1 : 0);
      padding.set(j, j <= position ? 0 : -10000);
    }
    return {{"input_ids", ids},           {"cache_length", length},          {"key_cache", keys},
            {"value_cache", values},      {"kv_cache_update_mask", update},  {"encoder_output_embeds", encoder},
            {"decoder_key_padding_mask", padding}};
  }
  void write(const DictionaryFeatureProvider& out, int64_t position) const {
    const auto k = out.multiArray("key_cache_updates")->toFloatVector();
    const auto v = out.multiArray("value_cache_updates")->toFloatVector();
    for (size_t c = 0; c < k.size(); ++c) {
      keys.set({0, static_cast<int64_t>(c), 0, position}, k[c]);
      values.set({0, static_cast<int64_t>(c), 0, position}, v[c]);
    }
  }
  MultiArray keys, values, update, padding;
};

struct Reference {
  Reference() {
    std::ifstream in(reference() / "schedule.json");
    schedule = nlohmann::json::parse(in);
    rows = readFloats(reference() / "reference.f32");
    vocabulary = schedule["vocabulary"];
    channels = schedule["layers"].get<int64_t>() * schedule["width"].get<int64_t>();
  }
  int64_t rowSize() const { return vocabulary + 2 * channels + 1500; }
  nlohmann::json schedule;
  std::vector<float> rows;
  int64_t vocabulary = 0, channels = 0;
};

// The window's encoder output from its audio, through the log-mel and encoder adapters.
MultiArray encode(const Model& mel, const Model& encoder, int window) {
  const auto samples = readFloats(reference() / ("window" + std::to_string(window) + ".f32"));
  MultiArray audio({480000}, MultiArrayDataType::float32);
  audio.assign(samples);
  auto features = mel.prediction(DictionaryFeatureProvider{{"audio", audio}}).multiArray("melspectrogram_features");
  return *encoder.prediction(DictionaryFeatureProvider{{"melspectrogram_features", *features}})
              .multiArray("encoder_output_embeds");
}

void expectClose(const std::vector<float>& got, const float* want, size_t count, double relative, const std::string& what) {
  double scale = 0;
  for (size_t i = 0; i < count; ++i) scale = std::max(scale, std::fabs(double(want[i])));
  double worst = 0;
  for (size_t i = 0; i < count; ++i) worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])));
  EXPECT_LE(worst, relative * scale + 1e-6) << what << " (largest value " << scale << ")";
}

// The decoder bundle of each layout.
class WhisperDecoderLayout : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(CachedBranches, WhisperDecoderLayout,
                         ::testing::Values("TextDecoder.mlmodelc", "PassThroughDecoder.mlmodelc"),
                         [](const auto& info) {
                           const std::string bundle = info.param;
                           return bundle.substr(0, bundle.find('.'));
                         });

TEST_P(WhisperDecoderLayout, FollowsAFloat64ReferenceOverWindowsAndRetries) {
  const Model mel = load(reference() / "MelSpectrogram.mlmodelc");
  const Model encoder = load(reference() / "AudioEncoder.mlmodelc");
  const Model decoder = load(reference() / GetParam());
  const Reference ref;
  const auto& d = decoder.modelDescription();
  EXPECT_EQ(d.inputDescriptionsByName.at("key_cache").multiArrayConstraint.shape,
            (std::vector<int64_t>{1, ref.channels, 1, 224}));
  EXPECT_EQ(d.outputDescriptionsByName.at("logits").multiArrayConstraint.shape, (std::vector<int64_t>{1, 1, ref.vocabulary}));
  EXPECT_EQ(encoder.modelDescription().outputDescriptionsByName.at("encoder_output_embeds").multiArrayConstraint.shape,
            (std::vector<int64_t>{1, 8, 1, 1500}));

  std::map<int, MultiArray> windows;
  const Caller main(ref.channels);
  size_t row = 0;
  for (const auto& step : ref.schedule["steps"]) {
    const int window = step["window"];
    const int64_t position = step["position"];
    const std::string cache = step["cache"];
    SCOPED_TRACE("window " + std::to_string(window) + ", " + cache + " cache, position " + std::to_string(position));
    if (!windows.count(window)) windows.emplace(window, encode(mel, encoder, window));
    // Language detection takes a fresh cache each time, as the decoding loop does.
    const Caller fresh(ref.channels);
    const Caller& caller = cache == "detect" ? fresh : main;
    const auto out = decoder.prediction(caller.step(step["token"], position, windows.at(window)));
    caller.write(out, position);
    const float* want = ref.rows.data() + row++ * ref.rowSize();
    expectClose(out.multiArray("logits")->toFloatVector(), want, ref.vocabulary, 2e-3, "logits");
    expectClose(out.multiArray("key_cache_updates")->toFloatVector(), want + ref.vocabulary, ref.channels, 2e-3, "keys");
    expectClose(out.multiArray("value_cache_updates")->toFloatVector(), want + ref.vocabulary + ref.channels, ref.channels,
                2e-3, "values");
    expectClose(out.multiArray("alignment_heads_weights")->toFloatVector(), want + ref.vocabulary + 2 * ref.channels, 1500,
                2e-3, "alignment weights");
  }
  EXPECT_EQ(row * ref.rowSize(), ref.rows.size());
}

// The windows decoded at once on one model, as the chunked transcription does: each thread's caches
// and window keep their own keys and values.
TEST_P(WhisperDecoderLayout, WindowsDecodedAtOnceKeepTheirOwnCaches) {
  const Model mel = load(reference() / "MelSpectrogram.mlmodelc");
  const Model encoder = load(reference() / "AudioEncoder.mlmodelc");
  const Model decoder = load(reference() / GetParam());
  const Reference ref;
  std::map<int, std::vector<size_t>> rowsOf;  // window -> its steps, in order
  for (size_t row = 0; row < ref.schedule["steps"].size(); ++row) rowsOf[ref.schedule["steps"][row]["window"]].push_back(row);
  std::map<int, MultiArray> windows;
  for (const auto& [window, rows] : rowsOf) windows.emplace(window, encode(mel, encoder, window));
  std::map<int, double> worst;
  std::map<int, std::string> failures;  // a step that threw, per window
  for (const auto& [window, rows] : rowsOf) worst[window] = 0, failures[window] = "";
  std::vector<std::thread> threads;
  for (const auto& [window, rows] : rowsOf) {
    threads.emplace_back([&, window = window, &rows = rows] {
      const Caller main(ref.channels);
      for (size_t row : rows) {
        const auto& step = ref.schedule["steps"][row];
        const Caller fresh(ref.channels);
        const Caller& caller = step["cache"] == "detect" ? fresh : main;
        std::vector<float> logits;
        try {
          logits = decoder.prediction(caller.step(step["token"], step["position"], windows.at(window)))
                       .multiArray("logits")
                       ->toFloatVector();
        } catch (const std::exception& e) {
          failures[window] = e.what();
          return;
        }
        const float* want = ref.rows.data() + row * ref.rowSize();
        for (int64_t v = 0; v < ref.vocabulary; ++v)
          worst[window] = std::max(worst[window], std::fabs(double(logits[v]) - double(want[v])) / std::max(1.0, std::fabs(double(want[v]))));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& [window, error] : worst) {
    EXPECT_EQ(failures[window], "") << "window " << window;
    EXPECT_LT(error, 2e-3) << "window " << window;
  }
}

TEST(WhisperAdapters, StepsOutsideTheContractAreRefused) {
  const Model mel = load(reference() / "MelSpectrogram.mlmodelc");
  const Model encoder = load(reference() / "AudioEncoder.mlmodelc");
  const Model decoder = load(reference() / "TextDecoder.mlmodelc");
  const Reference ref;
  const MultiArray first = encode(mel, encoder, 0);
  const MultiArray second = encode(mel, encoder, 1);
  struct Case {
    const char* name;
    std::function<DictionaryFeatureProvider(const Caller&)> step;  // after a step at position 0 on `first`
    std::string message;
  };
  const Case cases[] = {
      {"a gap", [&](const Caller& c) { return c.step(5, 2, first); }, "position 2 follows the 1 positions this cache holds"},
      {"another window midway", [&](const Caller& c) { return c.step(5, 1, second); },
       "position 1 continues over an encoder output this cache has not seen"},
      {"an update mask elsewhere",
       [&](const Caller& c) {
         auto in = c.step(5, 1, first);
         c.update.set(1, 0);
         c.update.set(2, 1);
         return in;
       },
       "kv_cache_update_mask must mark position 1 alone"},
      {"an earlier position hidden",
       [&](const Caller& c) {
         auto in = c.step(5, 1, first);
         c.padding.set(0, -10000);
         return in;
       },
       "decoder_key_padding_mask hides position 0"},
      {"a token past the vocabulary", [&](const Caller& c) { return c.step(ref.vocabulary, 1, first); },
       "input_ids holds 96, outside the vocabulary of 96"},
      {"a position past the cache", [&](const Caller& c) { return c.step(5, 224, first); },
       "cache_length 224 is outside the cache's 224 positions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller(ref.channels);
    decoder.prediction(caller.step(1, 0, first));
    const auto input = c.step(caller);
    EXPECT_NE(failure([&] { decoder.prediction(input); }, ModelErrc::kBadInput).find(c.message), std::string::npos);
    // The cache is unharmed: the next position still follows.
    EXPECT_NO_THROW(decoder.prediction(caller.step(5, 1, first)));
  }
}

TEST(WhisperAdapters, BundlesThatDoNotFitTheirGraphAreRefused) {
  const fs::path repo = reference() / "repo" / "onnx";
  const fs::path plain = reference() / "plain" / "decoder_model_merged.onnx";
  testsupport::TempDir configs;
  const fs::path otherFrontEnd = configs.path() / "preprocessor_config.json";
  std::ofstream(otherFrontEnd) << R"({"feature_size": 80, "n_fft": 512})";
  const fs::path noBands = configs.path() / "config.json";
  std::ofstream(noBands) << R"({"n_fft": 400})";
  struct Case {
    const char* name;
    std::string adapter;
    std::vector<fs::path> files;  // the first is the graph
    ModelErrc code;
    std::string message;
    std::string features = "";  // listed in the descriptor
  };
  const fs::path config = reference() / "repo" / "preprocessor_config.json";
  const Case cases[] = {
      {"alignment head past the layers", R"({"kind": "whisper-decoder", "alignmentHeads": [[1, 1], [2, 0]]})",
       {repo / "decoder_model_merged.onnx"}, ModelErrc::kGraphMismatch, "alignment head [2, 0] is outside the 2 layers of 2 heads"},
      {"word timing without cross-attention", R"({"kind": "whisper-decoder", "alignmentHeads": [[0, 1]]})", {plain},
       ModelErrc::kGraphMismatch, "word timing needs the output \"cross_attentions.0\" (a timestamped export)"},
      {"an encoder over the decoder", R"({"kind": "whisper-encoder", "melBands": 80})", {repo / "decoder_model_merged.onnx"},
       ModelErrc::kGraphMismatch, "is not one this adapter feeds"},
      {"a decoder over the encoder", R"({"kind": "whisper-decoder"})",
       {repo / "encoder_model.onnx", repo / "encoder_model.onnx_data"}, ModelErrc::kGraphMismatch,
       "not a merged Whisper decoder"},
      {"the encoder's weights missing", R"({"kind": "whisper-encoder", "melBands": 80})", {repo / "encoder_model.onnx"},
       ModelErrc::kSessionFailed, "AudioEncoder.mlmodelc"},
      {"a log-mel over a graph", R"({"kind": "whisper-log-mel"})", {plain}, ModelErrc::kBadDescriptor,
       "the feature extractor's configuration is not a JSON object"},
      {"a log-mel for another front end", R"({"kind": "whisper-log-mel"})", {otherFrontEnd}, ModelErrc::kBadDescriptor,
       "the feature extractor's configuration asks for another \"n_fft\" than 400"},
      {"a log-mel without bands", R"({"kind": "whisper-log-mel"})", {noBands}, ModelErrc::kBadDescriptor,
       "gives no \"feature_size\" between 1 and 512"},
      {"a decoder without one", R"({"kind": "whisper-decoder"})", {}, ModelErrc::kBadDescriptor,
       "the adapter needs a \"graph\""},
      {"an encoder without bands", R"({"kind": "whisper-encoder"})", {repo / "encoder_model.onnx"}, ModelErrc::kBadDescriptor,
       "needs \"melBands\""},
      {"an unknown adapter", R"({"kind": "whisper-joiner"})", {}, ModelErrc::kBadDescriptor, "unknown adapter"},
      {"bands that are no integer", R"({"kind": "whisper-encoder", "melBands": 80.5})", {repo / "encoder_model.onnx"},
       ModelErrc::kBadDescriptor, "\"melBands\" must be an integer between 1 and 512"},
      {"alignment heads that are no pairs", R"({"kind": "whisper-decoder", "alignmentHeads": [[1]]})",
       {repo / "decoder_model_merged.onnx"}, ModelErrc::kBadDescriptor, "\"alignmentHeads\" must be at most"},
      {"a log-mel with listed features", R"({"kind": "whisper-log-mel"})", {config}, ModelErrc::kBadDescriptor,
       "declares its own features: no \"inputs\"", R"([{"name": "audio", "dataType": "float32", "shape": [480000]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path bundle = dir.path() / "AudioEncoder.mlmodelc";
    fs::create_directories(bundle);
    std::string descriptor = R"({"format": "onnx-bundle", "version": 1, "adapter": )" + c.adapter;
    for (const auto& file : c.files) fs::copy_file(file, bundle / file.filename());
    if (!c.files.empty()) descriptor += R"(, "graph": ")" + c.files.front().filename().string() + "\"";
    if (!c.features.empty()) descriptor += R"(, "inputs": )" + c.features;
    std::ofstream(bundle / "coremldata.bin") << descriptor << "}";
    EXPECT_NE(failure([&] { load(bundle); }, c.code).find(c.message), std::string::npos);
  }
  // Without alignment heads the plain graph is a decoder that gives no word timing.
  const Model decoder = load(reference() / "PlainDecoder.mlmodelc");
  EXPECT_FALSE(decoder.modelDescription().outputDescriptionsByName.count("alignment_heads_weights"));
  EXPECT_EQ(decoder.modelDescription().outputNames.size(), 3u);
}

}  // namespace
}  // namespace platform::nn
