#pragma once
// Runs helper programs (espeak-ng, sox, ffmpeg) without a shell, and makes scratch folders.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Runs argv[0] (looked up on PATH) with the given arguments; returns its exit status, or -1 when it
// could not be started or was killed. Its output goes to the test's stderr.
int runTool(const std::vector<std::string>& argv);
// Like runTool, but collects the program's standard output.
int runToolCapture(const std::vector<std::string>& argv, std::string& output);

// A fresh folder under $TMPDIR, removed when the object goes away.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "verbatrix-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The bytes of a file; empty when it cannot be read.
std::string fileBytes(const std::filesystem::path& path);
// The regular files below `root`, as paths relative to it with "/", sorted; the digest records a
// fetch keeps beside its files (".<name>.sha256") are left out.
std::vector<std::string> filesUnder(const std::filesystem::path& root);

// Speech from espeak-ng as a mono 16-bit WAV at 22050 Hz. Returns false when espeak-ng failed.
bool makeSpeechWav(const std::filesystem::path& out, const std::string& text);

}  // namespace testsupport
