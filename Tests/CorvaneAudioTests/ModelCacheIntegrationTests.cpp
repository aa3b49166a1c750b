#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "Platform/ModelHub/DownloadStaging.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Tests/Support/CaptureOutput.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::nn::ComputeUnits;
using testsupport::LoopbackHub;
using testsupport::ScopedEnv;

const std::string kDiarizer = "CorvaneInference/speaker-diarization-coreml";
const std::string kSegmentation = "pyannote_segmentation.mlmodelc";
const std::string kEmbedding = "wespeaker_v2.mlmodelc";

// The factor a scale bundle multiplies by, found by running it.
float runScale(const platform::nn::Model& model) {
  platform::nn::MultiArray x({1, 4}, platform::nn::MultiArrayDataType::float32);
  x.fill(1.0);
  const auto out = model.prediction(platform::nn::DictionaryFeatureProvider{{"x", x}});
  return static_cast<float>(out.multiArray("y")->at(0));
}

std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
  return out;
}

class ModelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub serves scale3 under both names; the tests' local copies are scale2.
    const fs::path fixtures = testsupport::fixturesDir() / "modelcache";
    ASSERT_TRUE(fs::exists(fixtures / "scale3.mlmodelc")) << "run the build_onnx_fixtures step first";
    hub.addTree(kDiarizer, kSegmentation, fixtures / "scale3.mlmodelc");
    hub.addTree(kDiarizer, kEmbedding, fixtures / "scale3.mlmodelc");
    hub.addFile(kDiarizer, "config.json", "{}");
  }

  // A complete local copy whose bundles multiply by 2, plus a file the hub does not have.
  void seedGoodCache() const {
    const fs::path fixtures = testsupport::fixturesDir() / "modelcache";
    fs::create_directories(repoFolder());
    for (const auto& name : {kSegmentation, kEmbedding})
      fs::copy(fixtures / "scale2.mlmodelc", repoFolder() / name, fs::copy_options::recursive);
    std::ofstream(repoFolder() / "local-only.txt") << "kept";
  }

  fs::path repoFolder() const { return cache.path() / "speaker-diarization-coreml"; }

  DownloadUtils::ModelMap load(const std::vector<std::string>& names) const {
    return DownloadUtils::loadModels(Repo::diarizer, names, cache.path(), ComputeUnits::cpuOnly);
  }

  LoopbackHub hub;
  testsupport::TempDir cache;
  ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
  ScopedEnv token{"HF_TOKEN", std::nullopt};
  // The diarizer's id as a repository of bundles in the runtime's own format, not its published files.
  ScopedEnv ownFormat{platform::modelhub::sourceOverrideVariable("pyannote-segmentation-3.0"), "bundles"};
};

TEST_F(ModelCache, DownloadsOnceThenLoadsFromTheCacheWithoutTheHub) {
  const auto models = load({kEmbedding, kSegmentation});
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(runScale(models.at(kEmbedding)), 3.0f);
  EXPECT_EQ(models.at(kSegmentation).configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_TRUE(models.at(kSegmentation).configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_TRUE(fs::exists(repoFolder() / "config.json"));
  EXPECT_FALSE(hub.requests().empty());

  ScopedEnv offline("REGISTRY_URL", testsupport::unreachableLoopbackURL());
  hub.clearRequests();
  EXPECT_EQ(load({kSegmentation}).size(), 1u);
  EXPECT_TRUE(load({}).empty());
  EXPECT_TRUE(hub.requests().empty());
}

// A damaged cache is replaced by a fresh download, and the second attempt loads it.
TEST_F(ModelCache, ADamagedBundleIsDownloadedAgainAndLoaded) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& bundle);
    std::string firstError;
  };
  const Case cases[] = {
      {"descriptor missing", [](const fs::path& b) { fs::remove(b / "coremldata.bin"); },
       "First load failed: Missing coremldata.bin in model: " + kEmbedding},
      {"graph corrupt", [](const fs::path& b) { std::ofstream(b / "model.onnx", std::ios::trunc) << "garbage"; },
       "First load failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repoFolder());
    seedGoodCache();
    c.damage(repoFolder() / kEmbedding);
    DownloadUtils::ModelMap models;
    const std::string err = testsupport::captureStderr([&] { models = load({kSegmentation, kEmbedding}); });
    ASSERT_EQ(models.size(), 2u);
    // Both bundles now come from the hub, and the old folder's own files are gone.
    EXPECT_EQ(runScale(models.at(kEmbedding)), 3.0f);
    EXPECT_EQ(runScale(models.at(kSegmentation)), 3.0f);
    EXPECT_FALSE(fs::exists(repoFolder() / "local-only.txt"));
    EXPECT_NE(err.find(c.firstError), std::string::npos) << err;
    // Nothing of the staging folder is left beside the cache.
    for (const auto& e : fs::directory_iterator(cache.path()))
      EXPECT_EQ(e.path().filename(), "speaker-diarization-coreml");
  }
}

// With the hub out of reach, a failed load reports the network error and keeps the cache as it was.
TEST_F(ModelCache, AFailedRetryKeepsTheCachedCopy) {
  struct Case {
    const char* name;
    std::string registry;  // empty: the loopback hub, answering the listing with 503
  };
  const Case cases[] = {{"hub unreachable", testsupport::unreachableLoopbackURL()}, {"hub rate-limits the listing", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repoFolder());
    seedGoodCache();
    std::ofstream(repoFolder() / kEmbedding / "model.onnx", std::ios::trunc) << "garbage";
    const std::set<std::string> before = entriesOf(repoFolder());
    hub.setRules({{.path = LoopbackHub::listingPath(kDiarizer), .status = 503}});
    ScopedEnv registry2("REGISTRY_URL", c.registry.empty() ? hub.baseURL() : c.registry);

    EXPECT_ANY_THROW(testsupport::captureStderr([&] { load({kSegmentation, kEmbedding}); }));
    EXPECT_EQ(entriesOf(repoFolder()), before);
    EXPECT_TRUE(fs::exists(repoFolder() / "local-only.txt"));
    // The intact bundle still loads from the kept cache.
    hub.setRules({});
    ScopedEnv offline("REGISTRY_URL", testsupport::unreachableLoopbackURL());
    EXPECT_EQ(runScale(load({kSegmentation}).at(kSegmentation)), 2.0f);
  }
}

TEST_F(ModelCache, RequestedNamesThatAreNoBundleFailAfterTheRetry) {
  struct Case {
    std::string name;
    std::string error;
    int downloads;  // the first case starts from an empty cache
  };
  const Case cases[] = {{"config.json", "Model path is not a directory: config.json", 2},
                        {"Absent.mlmodelc", "Model file not found: Absent.mlmodelc", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.clearRequests();
    try {
      testsupport::captureStderr([&] { load({kSegmentation, c.name}); });
      ADD_FAILURE() << "loaded";
    } catch (const DownloadUtils::ModelFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.path(), repoFolder() / c.name);
    }
    // The retry downloaded the repository once more.
    int descriptorFetches = 0;
    for (const auto& r : hub.requests())
      descriptorFetches += r.path == LoopbackHub::filePath(kDiarizer, kEmbedding + "/coremldata.bin");
    EXPECT_EQ(descriptorFetches, c.downloads);
  }
  DownloadUtils::clearModelCache(Repo::diarizer, cache.path());
  EXPECT_FALSE(fs::exists(repoFolder()));
  DownloadUtils::clearModelCache(Repo::diarizer, cache.path());  // nothing there: quietly nothing
}

// A refusal of the repository is not taken for a damaged cache: one attempt, one error that says
// what to do, and nothing fetched again.
TEST_F(ModelCache, ARefusedRepositoryIsNotFetchedAgain) {
  struct Case {
    const char* name;
    Repo repo;
    std::string refused;  // a listing path prefix the hub answers 403
    std::optional<std::string> token;
    std::string says;
  } cases[] = {
      {"the hub's own listing walk", Repo::diarizer, LoopbackHub::listingPath(kDiarizer), "hf_unaccepted",
       "has not accepted its conditions yet"},
      {"a published source", Repo::parakeet, "/api/models/istupakov/parakeet-tdt-0.6b-v3-onnx/", std::nullopt,
       "then set HF_TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("HF_TOKEN", c.token);
    hub.setRules({{.path = c.refused, .prefix = true, .status = 403}});
    hub.clearRequests();
    std::string err;
    try {
      err = testsupport::captureStderr([&] {
        DownloadUtils::loadModels(c.repo, {}, cache.path(), ComputeUnits::cpuOnly, std::nullopt,
                                  {.session = DownloadUtils::makeSession(), .stop = {}});
      });
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(err.find("Deleting cache"), std::string::npos) << err;
    int listings = 0;
    for (const auto& r : hub.requests()) listings += r.path.starts_with(c.refused);
    EXPECT_EQ(listings, 1) << "asked once";
  }
}

// A cache damaged after its download is found when its load fails: the log names the damaged
// file, and the fresh download loads. A graph the same size as it was, or one replaced by a link to
// a file outside the cache, is damage its record finds.
TEST_F(ModelCache, ADamagedCacheIsFoundWhenALoadFails) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& graph)> damage;
  };
  const fs::path outside = cache.path() / "outside.onnx";
  std::ofstream(outside) << "not a graph";
  const Case cases[] = {
      {"the same size, other bytes",
       [](const fs::path& graph) {
         const auto size = fs::file_size(graph);
         std::ofstream(graph, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
       }},
      {"a link to a file outside the cache",
       [&](const fs::path& graph) {
         fs::remove(graph);
         fs::create_symlink(outside, graph);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repoFolder());
    ASSERT_EQ(load({kEmbedding}).size(), 1u);
    c.damage(repoFolder() / kEmbedding / "model.onnx");
    DownloadUtils::ModelMap models;
    const std::string err = testsupport::captureStderr([&] { models = load({kEmbedding}); });
    EXPECT_NE(err.find(kEmbedding + "/model.onnx is damaged: it is not what was fetched"), std::string::npos) << err;
    EXPECT_EQ(err.find("coremldata.bin is damaged"), std::string::npos) << "only what changed is named";
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(runScale(models.at(kEmbedding)), 3.0f);
    EXPECT_FALSE(fs::is_symlink(repoFolder() / kEmbedding / "model.onnx"));
  }
}

// A refusal is the account's only when the hub gives it: the content server's (a signed link that
// expired) is asked again through a fresh resolve, once, as its other failures are.
TEST_F(ModelCache, AContentServersRefusalIsAskedAgainThroughTheHub) {
  hub.serveLinked({".onnx"});
  const std::string graph = kEmbedding + "/model.onnx";
  struct Case {
    const char* name;
    LoopbackHub::Rule rule;
    bool loads;
    int resolves;  // of the graph, asked of the hub
  } cases[] = {
      {"the content server refuses once", {.path = LoopbackHub::contentPath(kDiarizer, graph), .status = 403, .times = 1},
       true, 2},
      // A refusal it steers the road back to the hub for is still the content server's doing.
      {"the content server redirects once to a refusal of the hub",
       {.path = LoopbackHub::contentPath(kDiarizer, graph), .redirect = hub.baseURL() + "/refused", .times = 1}, true, 2},
      // Its error text longer than the file changes nothing: the status is the answer.
      {"the hub refuses", {.path = LoopbackHub::filePath(kDiarizer, graph), .status = 403, .body = std::string(1 << 16, 'e')},
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repoFolder());
    hub.setRules({c.rule, {.path = "/refused", .status = 403}});
    hub.clearRequests();
    DownloadUtils::ModelMap models;
    std::string error;
    const std::string err = testsupport::captureStderr([&] {
      try {
        models = load({kEmbedding});
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    EXPECT_EQ(models.size(), c.loads ? 1u : 0u) << error;
    if (c.loads) {
      EXPECT_EQ(runScale(models.at(kEmbedding)), 3.0f);
      EXPECT_NE(err.find("HTTP error 403 from the content server"), std::string::npos) << err;
    } else {
      EXPECT_NE(error.find("is gated"), std::string::npos) << error;
      EXPECT_EQ(err.find("Deleting cache"), std::string::npos) << err;
    }
    const auto fetched = hub.fetchedFiles(kDiarizer);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), graph), c.resolves);
  }
}

// Presence is judged under the folder's lock: a download another process holds the lock for, with
// every required name already laid out but not every file, is waited for and then found complete.
// The other process is scripted through pipes: it takes the lock, lays out half, says so, and
// finishes only when told.
TEST_F(ModelCache, PresenceIsJudgedUnderTheLockOfAnotherDownload) {
  const fs::path fixtures = testsupport::fixturesDir() / "modelcache";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const platform::modelhub::FolderLock lock(repoFolder());
    for (const auto& name : {kSegmentation, kEmbedding}) fs::create_directories(repoFolder() / name);
    fs::copy(fixtures / "scale2.mlmodelc", repoFolder() / kSegmentation, fs::copy_options::recursive);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
    fs::copy(fixtures / "scale2.mlmodelc", repoFolder() / kEmbedding, fs::copy_options::recursive);
    ::_exit(lock.held() ? 0 : 2);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The loader waits once it holds the lock file open (the other process has it locked).
  const fs::path lockFile = cache.path() / ".speaker-diarization-coreml.fetch-lock";
  const auto waitsForTheLock = [&] {
    std::error_code ignored;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ignored))
      if (fs::read_symlink(fd.path(), ignored) == lockFile) return true;
    return false;
  };
  DownloadUtils::ModelMap models;
  bool waited = false;
  const std::string err = testsupport::captureStderr([&] {
    std::thread loader([&] { models = load({kSegmentation, kEmbedding}); });
    // Until the loader waits for the lock, or has gone on without it.
    testsupport::eventually([&] {
      if (testsupport::fileBytes("/proc/self/fd/2").find("First load failed") != std::string::npos) return true;
      return waited = waitsForTheLock();
    }, 60.0);
    byte = 1;
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    loader.join();
  });
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_TRUE(waited);
  EXPECT_EQ(err.find("First load failed"), std::string::npos) << err;
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(runScale(models.at(kEmbedding)), 2.0f) << "the other process's copy, complete";
  EXPECT_TRUE(hub.fetchedFiles(kDiarizer).empty());
}

// Everything below `folder` whose name marks a download in progress.
std::vector<fs::path> downloadTemporaries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().find(".download-") != std::string::npos) out.push_back(e.path());
  return out;
}

// A load killed half-way through a file, in a first download straight into the cache and in the
// retry's download into a staging folder: the next load removes what it left and loads.
TEST_F(ModelCache, AKilledDownloadLeavesNothingAfterTheNextLoad) {
  struct Case {
    const char* name;
    bool seedDamagedCache;  // the retry path, which stages the download beside the cache
  };
  const Case cases[] = {{"first download", false}, {"re-download", true}};
  const std::string stalled = LoopbackHub::filePath(kDiarizer, kEmbedding + "/model.onnx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repoFolder());
    if (c.seedDamagedCache) {
      seedGoodCache();
      fs::remove(repoFolder() / kEmbedding / "coremldata.bin");
    }
    // Half the file, in an answer that announces no more than the listed size, then nothing.
    const auto size = fs::file_size(hub.root() / kDiarizer / kEmbedding / "model.onnx");
    hub.setRules({{.path = stalled, .body = std::string((size - 1) / 2, 'x'), .stall = true, .times = 1}});
    hub.clearRequests();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        DownloadUtils::loadModels(Repo::diarizer, {kSegmentation, kEmbedding}, cache.path(), ComputeUnits::cpuOnly,
                                  std::nullopt, {.session = DownloadUtils::makeSession(), .stop = {}});
      } catch (...) {
      }
      ::_exit(0);
    }
    // Killed once the stalled file is being written (bounded, however slow the machine).
    bool writing = false;
    for (int i = 0; i < 6000 && !writing; ++i) {
      for (const auto& r : hub.requests()) writing = writing || r.path == stalled;
      writing = writing && !downloadTemporaries(cache.path()).empty();
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(writing) << "the download never reached the stalled file";
    ASSERT_FALSE(downloadTemporaries(cache.path()).empty());

    DownloadUtils::ModelMap models;
    testsupport::captureStderr([&] { models = load({kSegmentation, kEmbedding}); });
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(runScale(models.at(kEmbedding)), 3.0f);
    EXPECT_EQ(downloadTemporaries(cache.path()), std::vector<fs::path>{});
    for (const auto& e : fs::directory_iterator(cache.path()))
      EXPECT_EQ(e.path().filename(), "speaker-diarization-coreml");
  }
}

}  // namespace
}  // namespace corvane
