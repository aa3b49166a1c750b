#include <gtest/gtest.h>

#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "Platform/Http/Url.hpp"
#include "Tests/Support/CaptureOutput.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace corvane {
namespace {

using testsupport::ScopedEnv;
using Names = ModelNames::NameSet;

TEST(Repo, RawValuesFoldersAndSubFolders) {
  struct Case {
    Repo repo;
    const char* raw;
    const char* folder;
    const char* remote;
    const char* sub;  // nullptr: none
  };
  const Case cases[] = {
      {Repo::vad, "CorvaneInference/silero-vad-coreml", "silero-vad-coreml", "CorvaneInference/silero-vad-coreml",
       nullptr},
      {Repo::parakeetEou160, "CorvaneInference/parakeet-realtime-eou-120m-coreml/160ms", "parakeet-eou-streaming/160ms",
       "CorvaneInference/parakeet-realtime-eou-120m-coreml", "160ms"},
      {Repo::kokoro, "CorvaneInference/kokoro-82m-coreml", "kokoro", "CorvaneInference/kokoro-82m-coreml", nullptr},
      {Repo::qwen3Asr, "CorvaneInference/qwen3-asr-0.6b-coreml/f32", "qwen3-asr-0.6b-coreml/f32",
       "CorvaneInference/qwen3-asr-0.6b-coreml", "qwen3-asr-0.6b-coreml-f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(c.repo.rawValue(), c.raw);
    EXPECT_EQ(c.repo.folderName(), c.folder);
    EXPECT_EQ(c.repo.remotePath(), c.remote);
    EXPECT_EQ(c.repo.subPath().has_value(), c.sub != nullptr);
    if (c.sub) {
      EXPECT_EQ(*c.repo.subPath(), c.sub);
    }
    EXPECT_EQ(Repo::fromRawValue(c.raw), c.repo);
  }
  EXPECT_EQ(Repo::allCases().size(), 12u);
  for (Repo r : Repo::allCases()) EXPECT_EQ(Repo::fromRawValue(r.rawValue()), r);
  EXPECT_FALSE(Repo::fromRawValue("qwen3-asr-0.6b-coreml/f32"));
  EXPECT_FALSE(Repo::fromRawValue("CorvaneInference/"));
}

TEST(ModelNames, RequiredNamesPerRepository) {
  struct Case {
    Repo repo;
    std::optional<std::string> variant;
    Names expected;
  };
  const Case cases[] = {
      {Repo::diarizer, "offline", {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}},
      {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {Repo::sortformer,
       std::nullopt,
       {"SortformerV2.mlmodelc", "SortformerNvidiaLowV2.mlmodelc", "SortformerNvidiaHighV2.mlmodelc"}},
      {Repo::parakeetEou320,
       std::nullopt,
       {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
      {Repo::parakeetV2,
       "offline",
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::pocketTts,
       std::nullopt,
       {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc",
        "constants_bin"}},
      {Repo::kokoro, std::nullopt, {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo.rawValue() + " " + c.variant.value_or("-"));
    EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, c.variant), c.expected);
  }
  EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeetV2), "parakeet_vocab.json");
}

struct FakeSortformerConfig {
  std::int64_t chunkLen, chunkLeftContext, chunkRightContext, subsamplingFactor, fifoLen, spkcacheLen;
};

TEST(ModelNames, SortformerBundleFollowsTheStreamingShape) {
  using ModelNames::Sortformer::bundle;
  EXPECT_EQ(bundle(FakeSortformerConfig{6, 1, 7, 8, 40, 188}), "SortformerV2.mlmodelc");
  EXPECT_EQ(bundle(FakeSortformerConfig{6, 1, 7, 8, 188, 188}), "SortformerNvidiaLowV2.mlmodelc");
  EXPECT_EQ(bundle(FakeSortformerConfig{340, 1, 40, 8, 40, 188}), "SortformerNvidiaHighV2.mlmodelc");
  // Same window from other parts still fits; the queue sizes must match exactly.
  EXPECT_EQ(bundle(FakeSortformerConfig{5, 2, 7, 8, 40, 188}), "SortformerV2.mlmodelc");
  EXPECT_FALSE(bundle(FakeSortformerConfig{6, 1, 7, 8, 100, 188}));
  EXPECT_FALSE(bundle(FakeSortformerConfig{6, 1, 7, 8, 40, 187}));

  // Each variant's own configuration selects its own bundle.
  using ModelNames::Sortformer::Variant;
  struct Case {
    Variant variant;
    std::int64_t chunkLen, rightContext, fifoLen, updatePeriod;
  };
  const Case cases[] = {{Variant::default_, 6, 7, 40, 31},
                        {Variant::nvidiaLowLatency, 6, 7, 188, 144},
                        {Variant::nvidiaHighLatency, 340, 40, 40, 340}};
  for (const Case& c : cases) {
    const SortformerConfig config = ModelNames::Sortformer::defaultConfiguration(c.variant);
    SCOPED_TRACE(std::string(ModelNames::Sortformer::name(c.variant)));
    EXPECT_EQ(config.chunkLen, c.chunkLen);
    EXPECT_EQ(config.chunkLeftContext, 1);
    EXPECT_EQ(config.chunkRightContext, c.rightContext);
    EXPECT_EQ(config.fifoLen, c.fifoLen);
    EXPECT_EQ(config.spkcacheLen, 188);
    EXPECT_EQ(config.spkcacheUpdatePeriod, c.updatePeriod);
    EXPECT_EQ(config.spkcacheSilFramesPerSpk, 3);
    EXPECT_EQ(config.predScoreThreshold, 0.25f);
    EXPECT_EQ(bundle(config), ModelNames::Sortformer::fileName(c.variant));
  }
  EXPECT_EQ(ModelNames::Sortformer::defaultConfiguration(Variant::default_), SortformerConfig{});
  EXPECT_EQ(SortformerConfig{.chunkLen = 340}.melFeatures, 128);
}

TEST(ModelRegistry, BaseAddressPrecedenceAndUrlShapes) {
  const std::string repo = "CorvaneInference/silero-vad-coreml";
  {
    ScopedEnv a("REGISTRY_URL", std::nullopt), b("MODEL_REGISTRY_URL", std::nullopt);
    EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
  }
  {
    ScopedEnv a("REGISTRY_URL", "http://127.0.0.1:9"), b("MODEL_REGISTRY_URL", "http://mirror.invalid");
    EXPECT_EQ(ModelRegistry::resolveModel(repo, "config.json"),
              "http://127.0.0.1:9/CorvaneInference/silero-vad-coreml/resolve/main/config.json");
    EXPECT_EQ(ModelRegistry::apiModels(repo, "tree/main"),
              "http://127.0.0.1:9/api/models/CorvaneInference/silero-vad-coreml/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase(repo),
              "http://127.0.0.1:9/datasets/CorvaneInference/silero-vad-coreml/resolve/main");
  }
  {
    ScopedEnv a("REGISTRY_URL", std::nullopt), b("MODEL_REGISTRY_URL", "http://mirror.invalid/");
    // Nothing trims a trailing "/".
    EXPECT_EQ(ModelRegistry::apiDatasets(repo, "x"), "http://mirror.invalid//api/datasets/" + repo + "/x");
  }
  {
    ScopedEnv a("REGISTRY_URL", "http://127.0.0.1:9");
    try {
      (void)ModelRegistry::resolveModel(repo, "has space.json");
      FAIL() << "a space must not form a URL";
    } catch (const ModelRegistry::Error& e) {
      EXPECT_EQ(e.text(), "http://127.0.0.1:9/" + repo + "/resolve/main/has space.json");
      EXPECT_EQ(std::string(e.what()), "Invalid URL construction: " + e.text());
    }
  }
}

TEST(ModelRegistry, ProxiesNeedAHostAndAnExplicitPort) {
  struct Case {
    const char* text;
    std::optional<platform::http::Proxy> expected;
  };
  const Case cases[] = {{"http://proxy.internal:3128", platform::http::Proxy{"proxy.internal", 3128}},
                        {"http://user:secret@proxy.internal:8080/", platform::http::Proxy{"proxy.internal", 8080}},
                        {"proxy.internal", std::nullopt},
                        {"http://proxy.internal", std::nullopt},
                        {"not a url", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ModelRegistry::parseProxyURL(c.text, "HTTPS"), c.expected);
  }
  EXPECT_FALSE(ModelRegistry::parseProxyURL("http://proxy.internal:3128", "SOCKS"));
  const std::string warning =
      testsupport::captureStderr([] { (void)ModelRegistry::parseProxyURL("http://user:secret@proxy.internal", "HTTP"); });
  EXPECT_NE(warning.find("Invalid HTTP proxy URL: http://proxy.internal\n"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("secret"), std::string::npos);
  // A malformed text is logged because it did not parse; its password may hold "/", "#" or "://".
  for (const char* text : {"http://user:se/cret@proxy.internal:3128", "http://user:se#cret@proxy.internal:3128",
                           "user:se://cret@proxy.internal:3128"}) {
    SCOPED_TRACE(text);
    const std::string line =
        testsupport::captureStderr([text] { (void)ModelRegistry::parseProxyURL(text, "HTTP"); });
    EXPECT_NE(line.find("Invalid HTTP proxy URL: "), std::string::npos) << line;
    EXPECT_NE(line.find("proxy.internal:3128\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("cret"), std::string::npos) << line;
  }

  ScopedEnv a("https_proxy", "http://secure.internal:3128"), b("http_proxy", "plain-host-only");
  const auto settings = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->https, (platform::http::Proxy{"secure.internal", 3128}));
  EXPECT_FALSE(settings->http);
}

TEST(HttpUrl, EncodingValidationAndTokenDestinations) {
  EXPECT_EQ(platform::http::percentEncodePath("Encoder.mlmodelc/weights/weight.bin"),
            "Encoder.mlmodelc/weights/weight.bin");
  EXPECT_EQ(platform::http::percentEncodePath("a b/c?d#e%f"), "a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(platform::http::percentEncodePath("caf\xC3\xA9"), "caf%C3%A9");

  for (const char* bad : {"http://h/a b", "http://h/a%zz", "http://h/a%2", "http://h/{x}", "/relative", ""})
    EXPECT_FALSE(platform::http::isValidUrl(bad)) << bad;
  for (const char* good : {"http://127.0.0.1:8/a%20b?x=1#f", "https://h.example/a/b"})
    EXPECT_TRUE(platform::http::isValidUrl(good)) << good;

  struct Case {
    const char* url;
    bool mayCarry;
  };
  const Case cases[] = {{"https://hub.example/x", true},     {"http://hub.example/x", false},
                        {"http://127.0.0.1:8080/x", true},   {"http://localhost/x", true},
                        {"http://[::1]:80/x", true},         {"http://127.0.0.1.evil.example/x", false},
                        {"file:///etc/passwd", false}};
  for (const Case& c : cases) EXPECT_EQ(platform::http::mayCarryToken(c.url), c.mayCarry) << c.url;
}

}  // namespace
}  // namespace corvane
