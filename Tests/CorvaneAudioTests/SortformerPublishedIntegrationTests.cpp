// Streaming Sortformer from its published exports on a loopback hub that serves them as the real
// hub does (the graph through its redirect): one dynamic graph, laid out once, serves the three
// presets' bundles, and a stream of two espeak-ng voices gets two speakers with its turns in place.
// The fixtures (Tests/Fixtures/fixtures_sortformer_published.py) tell the voices apart by pitch;
// the parakeet-rs export joins cache, FIFO and window as given, so there only caches cut to their
// valid frames put the window's predictions where they belong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "CorvaneAudio/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Platform/ModelHub/FileIntegrity.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using testing::HasSubstr;
using testsupport::LoopbackHub;

constexpr const char* kOvos = "OpenVoiceOS-Model-Exports/sortformer-onnx";
constexpr const char* kParakeetRs = "altunenes/parakeet-rs";
constexpr const char* kGraph = "diar_streaming_sortformer_4spk-v2.onnx";
constexpr int kRate = 16000;

fs::path published() { return testsupport::fixturesDir() / "sortformer-published"; }

struct Turn {
  bool low;
  double start, end;  // seconds
};

struct Recording {
  std::vector<float> samples;
  std::vector<Turn> turns;
};

// Four turns of the two voices, a second of silence after each.
const Recording& twoVoices() {
  static const Recording recording = [] {
    Recording r;
    const testsupport::ScratchDir dir("sortformer-voices");
    const std::pair<bool, const char*> said[] = {{true, "the quick brown fox jumps over the lazy dog"},
                                                 {false, "hello there, how are you doing today"},
                                                 {true, "we should meet again next week"},
                                                 {false, "it is nice to see you again"}};
    int n = 0;
    for (const auto& [low, text] : said) {
      const fs::path wav = dir / ("turn" + std::to_string(n++) + ".wav");
      testsupport::speakVoiceToWav(text, low, kRate, wav);
      const auto voice = testsupport::readWav16(wav).mono();
      size_t first = 0, last = voice.size();
      while (first < voice.size() && std::fabs(voice[first]) < 0.003f) ++first;
      while (last > first && std::fabs(voice[last - 1]) < 0.003f) --last;
      const double offset = static_cast<double>(r.samples.size());
      r.turns.push_back({low, (offset + first) / kRate, (offset + last) / kRate});
      r.samples.insert(r.samples.end(), voice.begin(), voice.end());
      r.samples.insert(r.samples.end(), kRate, 0.0f);
    }
    return r;
  }();
  return recording;
}

struct SpeakerTurn {
  std::size_t speaker;
  double start, end;
};

// The speakers' segments in time order, those of one speaker less than half a second apart (the
// pauses between words) joined into one turn.
std::vector<SpeakerTurn> turnsOf(const SortformerTimeline& timeline) {
  std::vector<SpeakerTurn> segments;
  for (std::size_t s = 0; s < timeline.segments().size(); ++s)
    for (const auto& segment : timeline.segments()[s]) segments.push_back({s, segment.startTime(), segment.endTime()});
  std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<SpeakerTurn> turns;
  for (const auto& s : segments) {
    if (!turns.empty() && turns.back().speaker == s.speaker && s.start - turns.back().end < 0.5)
      turns.back().end = std::max(turns.back().end, s.end);
    else
      turns.push_back(s);
  }
  return turns;
}

// Streams the recording in blocks of random sizes and checks that each voice is one speaker, the
// two voices two speakers, and every turn where it was said.
void expectTwoVoices(SortformerModels models, const SortformerConfig& config) {
  SortformerDiarizer diarizer(config);
  diarizer.initialize(std::move(models));
  const auto& audio = twoVoices().samples;
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> size(1, 9000);
  for (std::size_t at = 0; at < audio.size();) {
    const std::size_t n = std::min(size(rng), audio.size() - at);
    diarizer.processSamples(std::span<const float>(audio).subspan(at, n));
    at += n;
  }
  diarizer.finish();
  const auto got = turnsOf(*diarizer.timeline());
  const auto& want = twoVoices().turns;
  ASSERT_EQ(got.size(), want.size());
  std::map<bool, std::size_t> speakerOf;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("turn " + std::to_string(i));
    const auto [slot, fresh] = speakerOf.emplace(want[i].low, got[i].speaker);
    EXPECT_EQ(got[i].speaker, slot->second) << "the same voice, the same speaker";
    EXPECT_NEAR(got[i].start, want[i].start, 0.3);
    EXPECT_NEAR(got[i].end, want[i].end, 0.3);
  }
  ASSERT_EQ(speakerOf.size(), 2u);
  EXPECT_NE(speakerOf[true], speakerOf[false]) << "two voices, two speakers";
}

class SortformerPublished : public ::testing::Test {
 protected:
  void serve(const char* repo) {
    fs::remove_all(hub.root() / repo);
    hub.addTree(repo, "", published() / repo);
    hub.serveLinked({".onnx"});
  }
  SortformerModels load(const SortformerConfig& config) {
    return SortformerModels::loadFromHuggingFace(config, cache.path(), nn::ComputeUnits::cpuOnly);
  }
  LoopbackHub hub;
  testsupport::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
  testsupport::TempDir cache;
  fs::path folder = cache.path() / "sortformer";
};

TEST_F(SortformerPublished, OneGraphOnDiskServesTheThreePresetsAndTellsTwoVoicesApart) {
  serve(kOvos);
  const SortformerConfig presets[] = {SortformerConfig::default_(), SortformerConfig::nvidiaLowLatency(),
                                      SortformerConfig::nvidiaHighLatency()};
  expectTwoVoices(load(presets[0]), presets[0]);
  EXPECT_EQ(hub.fetchedFiles(kOvos), std::vector<std::string>{kGraph}) << "fetched once";
  const auto requests = hub.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.content; }))
      << "through the hub's redirect";

  // The bytes on disk: every bundle's graph is one file, stored once.
  const std::vector<std::string> bundles = {"SortformerNvidiaHighV2.mlmodelc", "SortformerNvidiaLowV2.mlmodelc",
                                            "SortformerV2.mlmodelc"};
  std::vector<std::string> expected;
  for (const auto& b : bundles)
    for (const char* f : {"coremldata.bin", kGraph}) expected.push_back(b + "/" + f);
  EXPECT_EQ(testsupport::filesUnder(folder), expected);
  std::set<std::pair<dev_t, ino_t>> inodes;
  std::uintmax_t stored = 0, graphBlocks = 0, allBlocks = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    if (!S_ISREG(st.st_mode) || !inodes.insert({st.st_dev, st.st_ino}).second) continue;
    if (platform::modelhub::isFileRecordName(entry.path().filename().string())) continue;  // a digest record
    stored += static_cast<std::uintmax_t>(st.st_size);
    allBlocks += static_cast<std::uintmax_t>(st.st_blocks);
    if (entry.path().filename() == kGraph) graphBlocks += static_cast<std::uintmax_t>(st.st_blocks);
  }
  const auto graphBytes = fs::file_size(published() / kOvos / kGraph);
  std::uintmax_t descriptors = 0;
  for (const auto& b : bundles) descriptors += fs::file_size(folder / b / "coremldata.bin");
  EXPECT_EQ(stored, graphBytes + descriptors) << "the graph's bytes once, not three times";
  EXPECT_EQ(fs::hard_link_count(folder / bundles[0] / kGraph), 3u);
  EXPECT_LT(graphBlocks, allBlocks);

  hub.clearRequests();
  for (const auto& preset : {presets[1], presets[2]}) expectTwoVoices(load(preset), preset);
  EXPECT_TRUE(hub.requests().empty()) << "the other presets' bundles were laid out with the first";

  // A lost bundle is laid out again from the graph the others hold, not fetched a second time.
  fs::remove_all(folder / bundles[1]);
  expectTwoVoices(load(presets[1]), presets[1]);
  EXPECT_TRUE(hub.fetchedFiles(kOvos).empty());
  EXPECT_EQ(fs::hard_link_count(folder / bundles[1] / kGraph), 3u);
}

// The other export, which joins cache, FIFO and window as it is given them, through an override.
TEST_F(SortformerPublished, TheParakeetRsExportServesThroughAnOverride) {
  serve(kParakeetRs);
  testsupport::ScopedEnv source(platform::modelhub::sourceOverrideVariable("diar-streaming-sortformer-4spk-v2"),
                                std::string("repo=") + kParakeetRs);
  expectTwoVoices(load(SortformerConfig::default_()), SortformerConfig::default_());
  EXPECT_EQ(hub.fetchedFiles(kParakeetRs), std::vector<std::string>{kGraph});
}

// The exports' tensor names differ where they are not confirmed: a graph of other names is bound
// by position and predicts as the named one does.
TEST_F(SortformerPublished, AGraphOfOtherNamesIsBoundByPosition) {
  const auto row = platform::modelhub::publishedSource("CorvaneInference/diar-streaming-sortformer-coreml");
  ASSERT_TRUE(row);
  const auto bundleOf = [&](const fs::path& graph, const std::string& name) {
    const fs::path bundle = cache.path() / name / "SortformerV2.mlmodelc";
    fs::create_directories(bundle);
    fs::copy_file(graph, bundle / kGraph);
    std::ofstream(bundle / "coremldata.bin") << platform::modelhub::generatedDescriptor(row->bundles.front(), kGraph);
    return bundle;
  };
  const SortformerConfig config = SortformerConfig::default_();
  const auto predictions = [&](const fs::path& bundle) {
    SortformerDiarizer diarizer(config);
    diarizer.initialize(SortformerModels(config, nn::Model::load(bundle), 0));
    return diarizer.processComplete(twoVoices().samples)->framePredictions();
  };
  const auto named = predictions(bundleOf(published() / kParakeetRs / kGraph, "named"));
  EXPECT_EQ(predictions(bundleOf(published() / "renamed" / kGraph, "renamed")), named);
  EXPECT_GT(*std::max_element(named.begin(), named.end()), 0.9f);
}

// Whatever stops the download or the load, one error says what, and none of the three bundles is
// left to count as present.
TEST_F(SortformerPublished, AFailedFetchOrLoadLeavesNoBundlePresent) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> mentions;
  } cases[] = {
      {"an interrupted fetch",
       [&] { hub.setRules({{.path = LoopbackHub::contentPath(kOvos, kGraph), .body = std::string(900, 'x'), .cut = true}}); },
       {kGraph}},
      {"a missing file", [&] { fs::remove(hub.root() / kOvos / kGraph); }, {"has no file", kGraph}},
      {"a graph that does not fit",
       [&] { fs::copy_file(published() / "misfit" / kGraph, hub.root() / kOvos / kGraph, fs::copy_options::overwrite_existing); },
       {"SortformerV2.mlmodelc", "\"spkcache\"", "[-1, -1, 256]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(kOvos);
    hub.setRules({});
    c.setUp();
    try {
      load(SortformerConfig::default_());
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      for (const auto& text : c.mentions) EXPECT_THAT(e.what(), HasSubstr(text));
    }
    for (const auto& name : ModelNames::Sortformer::requiredModels())
      EXPECT_FALSE(fs::exists(folder / name)) << name << " would count as present";
  }
}

}  // namespace
}  // namespace corvane
