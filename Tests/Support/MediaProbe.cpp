#include "Tests/Support/MediaProbe.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "Tests/Support/PulseServer.hpp"

namespace testsupport {
namespace {

std::filesystem::path scratchFile(const char* suffix) {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("verbatrix-probe-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void runTool(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  ChildProcess tool = ChildProcess::spawn(argv, {}, output);
  const auto status = tool.wait(60.0);
  if (!status || *status != 0) throw std::runtime_error(argv[0] + " failed: " + slurp(output).substr(0, 500));
}

}  // namespace

std::vector<AudioStreamFacts> probeAudioStreams(const std::filesystem::path& file) {
  const auto out = scratchFile(".txt");
  runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "a", "-show_entries",
           "stream=codec_name,profile,sample_rate,channels,bit_rate", "-of", "default=nw=0:nk=0", file.string()},
          out);
  std::istringstream in(slurp(out));
  std::filesystem::remove(out);
  std::vector<AudioStreamFacts> facts;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") facts.emplace_back();
    if (facts.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    auto& f = facts.back();
    auto number = [&] { return value == "N/A" ? 0L : std::stol(value); };
    if (key == "codec_name") f.codec = value;
    if (key == "profile") f.profile = value;
    if (key == "sample_rate") f.sampleRate = static_cast<int>(number());
    if (key == "channels") f.channels = static_cast<int>(number());
    if (key == "bit_rate") f.bitRate = number();
  }
  for (std::size_t i = 0; i < facts.size(); ++i)
    facts[i].frames = static_cast<long>(decodeAudioStream(file, static_cast<int>(i), facts[i].sampleRate).size());
  return facts;
}

std::vector<float> decodeAudioStream(const std::filesystem::path& file, int audioIndex, int sampleRate,
                                     int channels) {
  const auto raw = scratchFile(".f32");
  const auto log = scratchFile(".log");
  runTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-map", "0:a:" + std::to_string(audioIndex),
           "-ac", std::to_string(channels), "-ar", std::to_string(sampleRate), "-f", "f32le", raw.string()},
          log);
  const std::string bytes = slurp(raw);
  std::filesystem::remove(raw);
  std::filesystem::remove(log);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

}  // namespace testsupport
