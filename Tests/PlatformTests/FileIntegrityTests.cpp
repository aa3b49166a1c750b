#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/ModelHub/FileIntegrity.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace platform::modelhub {
namespace {

namespace fs = std::filesystem;

// "hello": its SHA-256 and its git blob id, as `sha256sum` and `git hash-object` give them.
const std::string kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kHelloBlob = "b6fc4c620b67d95f953a5c1c1230aaab5db5a1b0";

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }

// A cached file is judged by the record beside it, read once when it has none; a load that fails
// later finds by reading what no longer matches.
TEST(FileRecord, ACachedFileIsJudgedByItsRecordAndReadOnceWithoutOne) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  write(file, "hello");
  const ExpectedContent bySha{5, kHelloSha, ""}, byBlob{5, "", kHelloBlob};

  EXPECT_TRUE(cachedFileMatches(file, bySha));
  ASSERT_TRUE(readFileRecord(file));
  EXPECT_EQ(*readFileRecord(file), (FileDigest{kHelloSha, 5, ""}));
  EXPECT_TRUE(cachedFileMatches(file, byBlob)) << "a record without the blob id reads the file once more";
  EXPECT_EQ(readFileRecord(file)->gitBlob, kHelloBlob);
  EXPECT_TRUE(checkCachedFiles(dir.path()).intact());

  // Damage of the same size: the record still speaks for the file (it is not read at every
  // start), until a failed load asks.
  write(file, "jello");
  EXPECT_TRUE(cachedFileMatches(file, bySha));
  EXPECT_EQ(checkCachedFiles(dir.path()).damaged, std::vector<fs::path>{file});
  fs::remove(fileRecordPath(file));
  EXPECT_FALSE(cachedFileMatches(file, bySha)) << "without its record the file is read";
  EXPECT_FALSE(readFileRecord(file)) << "a file that does not match gets no record";
  EXPECT_FALSE(cachedFileMatches(file, {6, "", ""})) << "another size";
  EXPECT_TRUE(cachedFileMatches(file, {5, "", ""})) << "nothing to check but the size";

  // A file without a record cannot be told intact; a record without its file is a file lost.
  const CacheCheck unrecorded = checkCachedFiles(dir.path());
  EXPECT_EQ(unrecorded.unrecorded, std::vector<fs::path>{file});
  EXPECT_FALSE(unrecorded.intact());
  const fs::path lost = dir.path() / "sub" / "weights.bin";
  fs::create_directories(lost.parent_path());
  write(lost, "w");
  writeFileRecord(lost, hashFile(lost, false));
  fs::remove(lost);
  EXPECT_EQ(checkCachedFiles(dir.path()).damaged, std::vector<fs::path>{lost});

  for (const char* bad : {"sha256 xyz\nsize 5\n", "size 5\n", "sha256 2cf2\nsize x\n"}) {
    write(fileRecordPath(file), bad);
    EXPECT_FALSE(readFileRecord(file)) << bad;
  }
}

TEST(FileRecord, DigestsAreReadAsTheHubWritesThem) {
  EXPECT_EQ(normalisedDigest("\"" + std::string(64, 'A') + "\""), std::string(64, 'a'));
  EXPECT_EQ(normalisedDigest("W/\"" + kHelloBlob + "\""), kHelloBlob);
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g'), std::string("\"\""), std::string("")})
    EXPECT_EQ(normalisedDigest(bad), "") << bad;
  EXPECT_EQ(digestOf("hello").sha256, kHelloSha);
  EXPECT_EQ(isFileRecordName(".model.onnx.sha256"), true);
  EXPECT_EQ(isFileRecordName("model.onnx.sha256"), false);
}

}  // namespace
}  // namespace platform::modelhub
