#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/PldaParameters.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "plda-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempRoot() { fs::remove_all(path); }
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative) << text;
  }
};

std::string withPsi(const std::string& base64) {
  return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"("}}, "other": 1})";
}

TEST(PLDAParameters, DecodesPsiTable) {
  // 1.0f = 00 00 80 3f, 2.0f = 00 00 00 40 (little endian).
  struct Case {
    const char* name;
    std::string json;
    std::vector<double> psi;      // empty: an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"8 bytes", withPsi("AACAPwAAAEA="), {1.0, 2.0}, ""},
      {"7 bytes drop the tail", withPsi("AACAPwAAAA=="), {1.0}, ""},
      {"line breaks ignored", withPsi("AACA\\nPwAA\\r\\nAEA="), {1.0, 2.0}, ""},
      {"3 bytes", withPsi("AACA"), {}, "Processing failed: PLDA psi tensor is empty"},
      {"psi is a string", R"({"tensors": {"psi": "AACAPw=="}})", {}, "Processing failed: Failed to decode PLDA psi parameters"},
      {"missing key", R"({"tensors": {}})", {}, "Processing failed: Failed to decode PLDA psi parameters"},
      {"bad base64", withPsi("A"), {}, "Processing failed: Failed to decode PLDA psi parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.write("plda-parameters.json", c.json);
    if (c.error.empty()) {
      EXPECT_EQ(loadPLDAPsi(root.path), c.psi);
    } else {
      try {
        (void)loadPLDAPsi(root.path);
        ADD_FAILURE() << "decoded";
      } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(PLDAParameters, TextThatIsNotJsonFailsWithTheDiarizerError) {
  const std::pair<const char*, std::string> cases[] = {
      {"number beyond double", R"({"tensors": {"psi": {"data_base64": "AACAPw==", "scale": 1e400}}})"},
      {"cut off", R"({"tensors": {"psi": )"},
      {"not UTF-8", "{\"tensors\": \"\xff\xfe\"}"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    TempRoot root;
    root.write("plda-parameters.json", text);
    try {
      (void)loadPLDAPsi(root.path);
      ADD_FAILURE() << "decoded";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Processing failed: Failed to parse PLDA parameters: "));
    }
  }
}

TEST(PLDAParameters, CandidatePlacesInOrder) {
  TempRoot root;
  EXPECT_THROW(
      {
        try {
          (void)loadPLDAPsi(root.path);
        } catch (const OfflineDiarizationError& e) {
          EXPECT_EQ(std::string(e.what()), "Processing failed: PLDA parameters file not found in " + root.path.string());
          throw;
        }
      },
      OfflineDiarizationError);
  root.write("speaker-diarization-offline/plda-parameters.json", withPsi("AAAAQA=="));  // 2.0
  EXPECT_THAT(loadPLDAPsi(root.path), ::testing::ElementsAre(2.0));
  root.write("speaker-diarization-coreml/plda-parameters.json", withPsi("AACAPw=="));  // 1.0
  EXPECT_THAT(loadPLDAPsi(root.path), ::testing::ElementsAre(1.0));
  root.write("plda-parameters.json", withPsi("AABAQA=="));  // 3.0
  EXPECT_THAT(loadPLDAPsi(root.path), ::testing::ElementsAre(3.0));
}

}  // namespace
}  // namespace corvane
