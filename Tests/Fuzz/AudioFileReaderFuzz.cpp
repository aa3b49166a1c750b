// WAV and every other audio file through the reader, as a recording folder or a dropped file may
// hold them. Each input opens and decodes, or fails with AudioFileError; memory follows the bytes
// of the file, not what its header claims.

#include <cstdint>
#include <string_view>

#include "Platform/Media/AudioFileReader.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = fuzzsupport::scratch() / "input.audio";
  fuzzsupport::writeFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
  const bool fromFileSize = size > 0 && (data[0] & 1);
  try {
    platform::media::AudioFileReader reader(
        file, 16000, 1, fromFileSize ? platform::media::WavLength::fromFileSize : platform::media::WavLength::fromHeader);
    // A bounded amount of output: a tiny file may still decode to a long stretch of audio.
    std::size_t frames = 0;
    for (int block = 0; block < 64; ++block) {
      const auto samples = reader.read(4096);
      if (samples.empty()) break;
      frames += samples.size();
    }
    check(reader.framesRead() == static_cast<int64_t>(frames), "frames read miscounted");
  } catch (const platform::media::AudioFileError&) {
  }
  // Whole-file reads reserve by the file's bytes, not by the duration a header declares.
  try {
    platform::media::AudioFileReader reader(file);
    if (reader.estimatedOutputFrames() < 4 * 65536) {
      const auto all = reader.readAll();
      check(all.capacity() < (std::size_t{1} << 26), "a whole-file read reserved beyond the file");
    }
  } catch (const platform::media::AudioFileError&) {
  }
  return 0;
}
