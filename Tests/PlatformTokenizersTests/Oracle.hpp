#pragma once
// Runs the JavaScript tokenizer (tokenizer_oracle.mjs under node) as an independent oracle.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace tokenizertests {

struct OracleResult {
  std::vector<std::vector<int>> encode, encodePlain;
  std::vector<std::string> decode, decodeSkip;
};

// `tokenizer` and `config` are file paths or inline JSON objects.
inline OracleResult runOracle(const nlohmann::json& tokenizer, const nlohmann::json& config,
                              const std::vector<std::string>& texts, const std::vector<std::vector<int>>& ids) {
  testsupport::ScratchDir dir("tokenizer-oracle");
  const auto jobPath = dir / "job.json";
  {
    std::ofstream job(jobPath);
    job << nlohmann::json{{"tokenizer", tokenizer}, {"config", config}, {"texts", texts}, {"ids", ids}}.dump();
  }
  std::string output;
  const auto script = testsupport::sourceDir() / "Tests/PlatformTokenizersTests/tokenizer_oracle.mjs";
  const int rc = testsupport::runToolCapture({"node", script.string(), testsupport::depsDir().string(), jobPath.string()}, output);
  OracleResult r;
  EXPECT_EQ(rc, 0) << "node failed; run scripts/bootstrap";
  if (rc != 0) return r;
  const auto j = nlohmann::json::parse(output);
  r.encode = j["encode"].get<std::vector<std::vector<int>>>();
  r.encodePlain = j["encodePlain"].get<std::vector<std::vector<int>>>();
  r.decode = j["decode"].get<std::vector<std::string>>();
  r.decodeSkip = j["decodeSkip"].get<std::vector<std::string>>();
  return r;
}

}  // namespace tokenizertests
