#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineEmbeddingExport.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(DiarizationExport, WritesEveryEmbeddingAndSurvivesNonFiniteValues) {
  std::string tmpl = (fs::temp_directory_path() / "export-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const fs::path file = dir / "embeddings.json";

  TimedEmbedding a;
  a.chunkIndex = 3, a.speakerIndex = 1, a.startFrame = 4, a.endFrame = 9;
  a.startTime = 6.1, a.endTime = 6.25;
  a.embedding256 = {0.1f, -2.5f};
  a.rho128 = {1.0 / 3};
  TimedEmbedding b = a;
  b.embedding256[1] = std::numeric_limits<float>::quiet_NaN();
  b.rho128[0] = std::numeric_limits<double>::infinity();

  std::ofstream(file) << "an older, much longer export that must not survive";
  exportEmbeddings({a, b}, {2}, file.string());
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str().find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(text.str());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["chunkIndex"], 3);
  EXPECT_EQ(json[0]["endFrame"], 9);
  EXPECT_EQ(json[0]["startTime"].get<double>(), 6.1);
  EXPECT_EQ(json[0]["embedding256"][0].get<float>(), 0.1f);
  EXPECT_EQ(json[0]["rho128"][0].get<double>(), 1.0 / 3);
  EXPECT_EQ(json[0]["cluster"], 2);
  EXPECT_EQ(json[1]["cluster"], -1);
  EXPECT_TRUE(json[1]["embedding256"][1].is_null());
  EXPECT_TRUE(json[1]["rho128"][0].is_null());
  EXPECT_FALSE(json[0].contains("frameWeights"));

  try {
    exportEmbeddings({a}, {0}, (dir / "missing" / "e.json").string());
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.code(), OfflineDiarizationErrc::exportFailed);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
