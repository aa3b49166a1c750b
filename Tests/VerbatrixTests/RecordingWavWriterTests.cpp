#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "Verbatrix/Recording/WAVWriter.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> fileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t o) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + o, 4);
  return v;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t o) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + o, 2);
  return v;
}

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wavwriter-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  double now_ = 1000.0;
  SecondsClock clock_ = [this] { return now_; };
};

TEST_F(WavWriterTest, HeaderFieldsForEachFormat) {
  struct Case { int rate, channels, bits; std::uint32_t byteRate; std::uint16_t blockAlign; };
  const Case cases[] = {{48000, 1, 16, 96000, 2}, {48000, 2, 16, 192000, 4}, {44100, 2, 24, 264600, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const auto path = dir_ / "sub" / "track.wav";  // the folder is created
    WAVWriter w(clock_);
    w.start(path.string(), c.rate, c.channels, c.bits);
    const auto b = fileBytes(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32(b, 4), 36u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1);
    EXPECT_EQ(u16(b, 22), c.channels);
    EXPECT_EQ(u32(b, 24), std::uint32_t(c.rate));
    EXPECT_EQ(u32(b, 28), c.byteRate);
    EXPECT_EQ(u16(b, 32), c.blockAlign);
    EXPECT_EQ(u16(b, 34), c.bits);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(b, 40), 0u);
    w.stop();
  }
}

TEST_F(WavWriterTest, SizesAreRefreshedEveryFiveSecondsAndAtStop) {
  const auto path = dir_ / "t.wav";
  WAVWriter w(clock_);
  w.start(path.string(), 48000, 1, 16);
  w.write(std::vector<std::uint8_t>(10, 1));
  now_ += 4.999;
  w.write(std::vector<std::uint8_t>(4, 2));
  auto b = fileBytes(path);
  EXPECT_EQ(b.size(), 58u);
  EXPECT_EQ(u32(b, 4), 36u) << "a write within 5 s leaves the header alone";
  EXPECT_EQ(u32(b, 40), 0u);
  now_ += 0.001;
  w.write(std::vector<std::uint8_t>(6, 3));
  b = fileBytes(path);
  EXPECT_EQ(u32(b, 40), 20u) << "the first write 5 s later counts its own bytes";
  EXPECT_EQ(u32(b, 4), 56u);
  w.write(std::vector<std::uint8_t>(2, 4));
  w.stop();
  b = fileBytes(path);
  EXPECT_EQ(b.size(), 66u);
  EXPECT_EQ(u32(b, 40), 22u);
  EXPECT_EQ(u32(b, 4), 58u);
  EXPECT_EQ(w.bytesWritten(), 22);
}

TEST_F(WavWriterTest, TenBytesGiveA54ByteFile) {
  const auto path = dir_ / "ten.wav";
  WAVWriter w(clock_);
  w.start(path.string(), 48000, 1, 16);
  w.write(std::vector<std::uint8_t>(10, 7));
  w.stop();
  const auto b = fileBytes(path);
  EXPECT_EQ(b.size(), 54u);
  EXPECT_EQ(u32(b, 4), 46u);
  EXPECT_EQ(u32(b, 40), 10u);
}

TEST_F(WavWriterTest, StateErrorsAndReplacedFiles) {
  const auto path = dir_ / "x.wav";
  fs::create_directories(dir_);
  std::ofstream(path) << std::string(500, 'z');
  WAVWriter w(clock_);
  try {
    w.write({1, 2});
    FAIL() << "write before start";
  } catch (const WAVWriterError& e) {
    EXPECT_EQ(e.kind(), WAVWriterError::Kind::notStarted);
    EXPECT_STREQ(e.what(), "WAVWriter has not been started");
  }
  w.start(path.string(), 16000, 1, 16);
  EXPECT_EQ(fs::file_size(path), 44u) << "an existing file is replaced by a new one";
  try {
    w.start(path.string(), 16000, 1, 16);
    FAIL() << "second start";
  } catch (const WAVWriterError& e) {
    EXPECT_EQ(e.kind(), WAVWriterError::Kind::alreadyStarted);
  }
  w.stop();
  EXPECT_THROW(w.stop(), WAVWriterError);
  EXPECT_EQ(w.filePath(), path.string()) << "the path stays after stop";

  WAVWriter bad(clock_);
  EXPECT_THROW(bad.start((dir_ / "bad.wav").string(), 48000, 70000, 16), WAVWriterError);
  EXPECT_FALSE(fs::exists(dir_ / "bad.wav"));

  WAVWriter temp(clock_);
  temp.start(48000, 1, 16);
  const auto name = fs::path(*temp.filePath()).filename().string();
  EXPECT_EQ(name.rfind("verbatrix_", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".wav");
  EXPECT_EQ(name.find(':'), std::string::npos);
  temp.stop();
  fs::remove(*temp.filePath());
}

}  // namespace
}  // namespace verbatrix
