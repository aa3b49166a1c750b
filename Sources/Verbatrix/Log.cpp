#include "Verbatrix/Log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "Platform/Foundation/Paths.hpp"

namespace verbatrix {

namespace {

// A write that retries after interruptions and short writes; any other failure is dropped so that
// logging never disturbs its caller.
void writeAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

int openLogFile() {
  const std::filesystem::path dir = Log::logDirectory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Append mode keeps every run's lines after the earlier ones, also with several writers.
  return ::open((dir / "verbatrix.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

std::mutex& listenerMutex() {
  static std::mutex m;
  return m;
}
Log::Listener& listener() {
  static Log::Listener l;
  return l;
}

}  // namespace

std::string Log::logDirectory() {
  return (platform::stateHome() / "verbatrix").string();
}

std::string Log::timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%.*s.%03dZ", static_cast<int>(n), buf, static_cast<int>(ms % 1000));
  return out;
}

void Log::info(std::string_view message, std::string_view tag) {
  std::string line;
  line.reserve(message.size() + tag.size() + 32);
  line += '[';
  line += timestamp();
  line += "] [";
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
  // Opened once, after the first line reached standard error; a failure is not retried.
  static const int fd = openLogFile();
  if (fd >= 0) writeAll(fd, line);
  std::lock_guard lock(listenerMutex());
  if (listener()) listener()(tag, message);
}

void Log::setListener(Listener l) {
  std::lock_guard lock(listenerMutex());
  listener() = std::move(l);
}

}  // namespace verbatrix
