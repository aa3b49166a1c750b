// Adapter bundles against float64 references built by Tests/Fixtures/fixtures_diarizer_published.py:
// the filter bank against Kaldi's computation in numpy, the weighted pooling on a cut graph against
// torch, the PLDA projection against scipy's eigh; and the masked embedding against the filter bank
// and the pooling run one after the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Platform/ModelHub/PublishedSource.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/NpzArchive.hpp"
#include "Platform/NeuralAdapters/PldaAdapter.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace nn = platform::nn;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path published() { return testsupport::fixturesDir() / "diarizer-published"; }

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, nn::NpyArray> oracle(const std::string& name) {
  return nn::readNpz(readAll(published() / "oracle" / name));
}

// A bundle in `dir` with the given descriptor, and copies of `files` (source -> name in the bundle).
fs::path writeBundle(const testsupport::ScratchDir& dir, const std::string& name, const json& descriptor,
                     const std::map<fs::path, std::string>& files = {}) {
  const fs::path bundle = dir / (name + ".mlmodelc");
  fs::create_directories(bundle);
  json d = descriptor;
  d["format"] = "onnx-bundle";
  d["version"] = 1;
  std::ofstream(bundle / "coremldata.bin") << d.dump();
  for (const auto& [source, target] : files) fs::copy_file(source, bundle / target);
  return bundle;
}

json feature(const std::string& name, std::vector<int64_t> shape, const std::string& graphName = "") {
  json f = {{"name", name}, {"dataType", "float32"}, {"shape", shape}};
  if (!graphName.empty()) f["graphName"] = graphName;
  return f;
}

nn::MultiArray arrayOf(const std::vector<double>& values, std::vector<int64_t> shape) {
  nn::MultiArray a(std::move(shape), nn::MultiArrayDataType::float32);
  std::vector<float> v(values.begin(), values.end());
  a.assign(v);
  return a;
}

double maxAbsDifference(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    worst = std::max(worst, std::fabs(got[i] - want[i]));
  return worst;
}

json embeddingDescriptor() {
  return {{"graph", "embedding.onnx"},
          {"adapter", {{"kind", "weighted-stats-pooling"}}},
          {"inputs", {feature("fbank_features", {1, 998, 80}, "feats"), feature("weights", {1, 589})}},
          {"outputs", {feature("embedding", {1, 256}, "embs")}}};
}

}  // namespace

TEST(NeuralRuntimeAdapters, FilterBankMatchesKaldisComputation) {
  const auto reference = oracle("fbank.npz");
  const auto& wave = reference.at("wave");
  const auto& fbank = reference.at("fbank");
  const int64_t n = wave.shape[0];
  testsupport::ScratchDir dir("adapter-fbank");
  const auto bundle = writeBundle(dir, "FBank",
                                  {{"adapter", {{"kind", "kaldi-fbank"}}},
                                   {"inputs", {feature("audio", {1, 1, n})}},
                                   {"outputs", {feature("fbank_features", {1, fbank.shape[0], 80})}}});
  const auto model = nn::Model::load(bundle);
  const auto out = model.prediction(nn::DictionaryFeatureProvider{{"audio", arrayOf(wave.values, {1, 1, n})}});
  const auto features = out.multiArray("fbank_features");
  ASSERT_TRUE(features);
  EXPECT_EQ(features->shape(), (std::vector<int64_t>{1, fbank.shape[0], 80}));
  // A float32 FFT against float64: log energies (up to about 40) agree to a thousandth.
  EXPECT_LT(maxAbsDifference(features->toFloatVector(), fbank.values), 1e-3);
}

// The graph's own tail runs on the weighted statistics: a plain linear layer, and the layer then
// the subtraction of a mean vector as WeSpeaker's export script writes it (with a mean file).
TEST(NeuralRuntimeAdapters, WeightedPoolingOnTheCutGraphMatchesTorch) {
  const auto reference = oracle("embedding.npz");
  const auto& feats = reference.at("feats");
  testsupport::ScratchDir dir("adapter-pooling");
  struct Case {
    fs::path graph;
    std::string expected;
  };
  const Case cases[] = {{published() / "oracle" / "embedding.onnx", "embedding"},
                        {published() / "oracle" / "embedding_mean.onnx", "embedding_mean"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph.filename().string());
    const auto bundle = writeBundle(dir, c.expected, embeddingDescriptor(), {{c.graph, "embedding.onnx"}});
    const auto model = nn::Model::load(bundle);
    const auto out = model.prediction(nn::DictionaryFeatureProvider{
        {"fbank_features", arrayOf(feats.values, {1, 998, 80})}, {"weights", arrayOf(reference.at("weights").values, {1, 589})}});
    EXPECT_LT(maxAbsDifference(out.multiArray("embedding")->toFloatVector(), reference.at(c.expected).values), 1e-5);
  }

  // The runtime checks an adapter's inputs as it checks a graph's.
  const auto model = nn::Model::load(dir / "embedding.mlmodelc");
  try {
    model.prediction(nn::DictionaryFeatureProvider{{"fbank_features", arrayOf(feats.values, {1, 998, 80})},
                                                   {"weights", arrayOf(std::vector<double>(100, 1.0), {1, 100})}});
    ADD_FAILURE() << "a weights array of another shape was accepted";
  } catch (const nn::ModelError& e) {
    EXPECT_EQ(e.code(), nn::ModelErrc::kBadInput);
  }
}

// Equal weights pool as the uncut graph does: the cut is where its own pooling began, whatever
// follows it. The second set of features must not reuse the first one's feature map.
TEST(NeuralRuntimeAdapters, EqualWeightsPoolAsTheUncutGraph) {
  const auto feats = oracle("embedding.npz").at("feats").values;
  std::vector<double> halved = feats;
  for (double& v : halved) v *= 0.5;
  testsupport::ScratchDir dir("adapter-uncut");
  const fs::path graphs[] = {published() / "oracle" / "embedding.onnx", published() / "oracle" / "embedding_mean.onnx",
                             published() / "hub" / "Wespeaker" / "wespeaker-voxceleb-resnet34-LM" / "voxceleb_resnet34_LM.onnx"};
  for (const auto& graph : graphs) {
    SCOPED_TRACE(graph.filename().string());
    const std::string name = std::to_string(&graph - graphs);
    const auto cut = nn::Model::load(writeBundle(dir, "Cut" + name, embeddingDescriptor(), {{graph, "embedding.onnx"}}));
    const auto whole = nn::Model::load(writeBundle(dir, "Whole" + name,
                                                   {{"graph", "embedding.onnx"},
                                                    {"inputs", {feature("feats", {1, 998, 80})}},
                                                    {"outputs", {feature("embs", {1, 256})}}},
                                                   {{graph, "embedding.onnx"}}));
    for (const std::vector<double>* values : std::vector<const std::vector<double>*>{&feats, &halved}) {
      const auto plain = whole.prediction(nn::DictionaryFeatureProvider{{"feats", arrayOf(*values, {1, 998, 80})}})
                             .multiArray("embs")
                             ->toDoubleVector();
      const auto pooled = cut.prediction(nn::DictionaryFeatureProvider{
          {"fbank_features", arrayOf(*values, {1, 998, 80})}, {"weights", arrayOf(std::vector<double>(589, 1.0), {1, 589})}});
      EXPECT_LT(maxAbsDifference(pooled.multiArray("embedding")->toFloatVector(), plain), 1e-4);
    }
  }
}

TEST(NeuralRuntimeAdapters, AGraphWithoutStatisticsPoolingIsOneClearError) {
  testsupport::ScratchDir dir("adapter-cut");
  const fs::path garbage = dir / "garbage.onnx";
  std::ofstream(garbage) << "not a graph at all";
  struct Case {
    fs::path graph;
    std::string output, kind;
    nn::ModelErrc code;
    std::string message;
  };
  const fs::path good = published() / "oracle" / "embedding.onnx";
  const Case cases[] = {
      {published() / "oracle" / "mean_only.onnx", "embs", "weighted-stats-pooling", nn::ModelErrc::kGraphMismatch,
       "no mean over time is concatenated with another statistic"},
      {published() / "oracle" / "tail_reads_input.onnx", "embs", "weighted-stats-pooling",
       nn::ModelErrc::kGraphMismatch, "what follows the pooling reads the graph's input \"feats\""},
      {good, "missing", "weighted-stats-pooling", nn::ModelErrc::kGraphMismatch, "has no output \"missing\""},
      {garbage, "embs", "weighted-stats-pooling", nn::ModelErrc::kGraphMismatch, "not an ONNX model"},
      {good, "embs", "mean-pooling", nn::ModelErrc::kBadDescriptor, "unknown adapter \"mean-pooling\""},
  };
  for (const auto& c : cases) {
    json d = embeddingDescriptor();
    d["outputs"][0]["graphName"] = c.output;
    d["adapter"]["kind"] = c.kind;
    const auto bundle = writeBundle(dir, "Embedding" + std::to_string(&c - cases), d, {{c.graph, "embedding.onnx"}});
    try {
      nn::Model::load(bundle);
      ADD_FAILURE() << c.graph << " loaded";
    } catch (const nn::ModelError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
    }
  }
}

// The published-source table's descriptor of `bundle`, laid out in `dir` with `graph` (if any)
// under the name the row's first file has.
fs::path publishedBundle(const testsupport::ScratchDir& dir, const std::string& bundle, const fs::path& graph) {
  for (const auto& row : platform::modelhub::publishedSourceTable())
    for (const auto& b : row.bundles) {
      if (b.name != bundle) continue;
      json descriptor = json::parse(b.descriptor);
      const auto& files = row.bundleFiles(b);
      std::map<fs::path, std::string> copies;
      if (!files.empty()) {
        const std::string name = fs::path(files[0]).filename().string();
        descriptor["graph"] = name;
        copies.emplace(graph, name);
      }
      return writeBundle(dir, fs::path(bundle).stem().string(), descriptor, copies);
    }
  ADD_FAILURE() << "no published bundle " << bundle;
  return {};
}

// The online diarizer's embedding contract ("waveform" [3, 160000] and "mask" [3, 589] ->
// "embedding", row 0 of each) is the offline diarizer's filter bank and pooled embedding, chained:
// the same numbers for the same row; the mask decides which frames count, rows 1 and 2 do not.
TEST(NeuralRuntimeAdapters, AMaskedEmbeddingChainsTheFilterBankAndTheWeightedPooling) {
  testsupport::ScratchDir dir("adapter-chain");
  const fs::path graph = published() / "oracle" / "embedding_mean.onnx";
  const auto chain = nn::Model::load(publishedBundle(dir, "wespeaker_v2.mlmodelc", graph));
  const auto fbank = nn::Model::load(publishedBundle(dir, "FBank.mlmodelc", graph));
  const auto pooled = nn::Model::load(publishedBundle(dir, "Embedding.mlmodelc", graph));

  std::vector<double> waveform(3 * 160000), mask(3 * 589, 0.0);
  const auto wave = oracle("fbank.npz").at("wave").values;
  for (std::size_t i = 0; i < 160000; ++i) waveform[i] = wave[i];
  for (std::size_t i = 160000; i < waveform.size(); ++i) waveform[i] = (i % 7) * 0.3 - 0.9;  // never read
  for (std::size_t f = 589; f < mask.size(); ++f) mask[f] = 1.0;
  auto embed = [&](int from, int to) {
    for (int f = 0; f < 589; ++f) mask[static_cast<std::size_t>(f)] = f >= from && f < to ? 1.0 : 0.0;
    return chain
        .prediction(nn::DictionaryFeatureProvider{{"waveform", arrayOf(waveform, {3, 160000})},
                                                  {"mask", arrayOf(mask, {3, 589})}})
        .multiArray("embedding")
        ->toFloatVector();
  };
  auto reference = [&](int from, int to) {
    std::vector<double> row(waveform.begin(), waveform.begin() + 160000), weights(589, 0.0);
    for (int f = from; f < to; ++f) weights[static_cast<std::size_t>(f)] = 1.0;
    const auto features = fbank.prediction(nn::DictionaryFeatureProvider{{"audio", arrayOf(row, {1, 1, 160000})}});
    return pooled
        .prediction(nn::DictionaryFeatureProvider{{"fbank_features", *features.multiArray("fbank_features")},
                                                  {"weights", arrayOf(weights, {1, 589})}})
        .multiArray("embedding")
        ->toDoubleVector();
  };
  const auto first = embed(50, 250), second = embed(300, 550);
  ASSERT_EQ(first.size(), 256u);
  EXPECT_LT(maxAbsDifference(first, reference(50, 250)), 1e-6);
  EXPECT_LT(maxAbsDifference(second, reference(300, 550)), 1e-6);
  EXPECT_GT(maxAbsDifference(first, reference(300, 550)), 1e-2) << "the mask must choose the frames";
}

TEST(NeuralRuntimeAdapters, PldaProjectionMatchesScipysDerivation) {
  const fs::path repo = published() / "hub" / "pyannote" / "speaker-diarization-community-1" / "plda";
  const auto reference = oracle("plda.npz");
  const auto projection = nn::derivePlda(readAll(repo / "xvec_transform.npz"), readAll(repo / "plda.npz"));
  const auto& psi = reference.at("psi").values;
  ASSERT_EQ(projection.psi.size(), psi.size());
  for (std::size_t i = 0; i < psi.size(); ++i) EXPECT_NEAR(projection.psi[i], psi[i], 1e-8 * psi[i]) << i;

  testsupport::ScratchDir dir("adapter-plda");
  const json descriptor = {
      {"adapter", {{"kind", "plda-rho"}}},
      {"inputs", {{{"name", "embeddings"}, {"dataType", "float32"}, {"shape", {1, 256}},
                   {"sizeRanges", {{1, 32}, {256, 256}}}}}},
      {"outputs", {feature("rho", {1, 128})}}};
  const auto model = nn::Model::load(writeBundle(dir, "PldaRho", descriptor,
                                                 {{repo / "xvec_transform.npz", "xvec_transform.npz"},
                                                  {repo / "plda.npz", "plda.npz"}}));
  const auto& embeddings = reference.at("embeddings");
  const auto out = model.prediction(
      nn::DictionaryFeatureProvider{{"embeddings", arrayOf(embeddings.values, embeddings.shape)}});
  const auto rho = out.multiArray("rho");
  ASSERT_TRUE(rho);
  EXPECT_EQ(rho->shape(), (std::vector<int64_t>{embeddings.shape[0], 128}));
  EXPECT_LT(maxAbsDifference(rho->toFloatVector(), reference.at("rho").values), 5e-5);
}

TEST(NpzArchive, ReadsNumpysLayoutsAndRefusesDamage) {
  const std::string bytes = readAll(published() / "oracle" / "arrays.npz");
  const auto arrays = nn::readNpz(bytes);
  const std::vector<double> counting = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(arrays.at("c").shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(arrays.at("c").values, counting);
  EXPECT_EQ(arrays.at("f").shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(arrays.at("f").values, counting);  // Fortran order comes back row-major
  EXPECT_EQ(arrays.at("b").values, (std::vector<double>{1.5, -2.25}));
  EXPECT_EQ(arrays.at("i").values, (std::vector<double>{-3, 7}));
  EXPECT_TRUE(arrays.at("s").shape.empty());
  EXPECT_EQ(arrays.at("s").values, (std::vector<double>{4.0}));

  std::string flipped = bytes;
  flipped[75] ^= 0x20;  // inside the first entry's compressed data
  struct Case {
    std::string name, bytes;
    nn::NpzLimits limits;
  };
  const Case cases[] = {
      {"truncated", bytes.substr(0, bytes.size() - 30), {}},
      {"flipped", flipped, {}},
      {"too many entries", bytes, {.maxEntries = 4}},
      {"too many values", bytes, {.maxElements = 10}},
  };
  for (const auto& c : cases) EXPECT_THROW(nn::readNpz(c.bytes, c.limits), nn::NpzError) << c.name;
}
