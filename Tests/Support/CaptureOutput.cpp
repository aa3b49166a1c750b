#include "Tests/Support/CaptureOutput.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Tests/Support/LoopbackHub.hpp"

namespace testsupport {

std::string captureFd(int fd, const std::function<void()>& body, int replacement) {
  TempDir dir;
  const std::string path = (dir.path() / "out").string();
  std::fflush(nullptr);
  const int saved = ::dup(fd);
  const int target = replacement >= 0 ? replacement : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(target, fd);
  body();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  if (replacement < 0) ::close(target);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testsupport
