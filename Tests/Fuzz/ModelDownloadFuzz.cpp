// The speech package's model downloads: the hub's folder listings drive which files are fetched and
// where they are written. A loopback server answers every listing request with the input and every
// file request with a few bytes; whatever the listing says, nothing is written outside the
// repository's cache folder, and the walk ends with the files or with one of the download errors.
// (The listing is parsed by the hub layer's bounded reader, which gives HubError.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>


#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;
namespace fs = std::filesystem;

namespace {

std::mutex listingMutex;
std::string listing;

void answer(int client) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string target = request.substr(0, request.find("\r\n"));
  std::string body = "file";
  if (target.find("/tree/main") != std::string::npos) {
    std::lock_guard lock(listingMutex);
    body = listing;
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  const std::string reply = head + body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The hub, started once per process; it lives until the process ends.
std::string startHub() {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server, 64) != 0 || ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fuzzsupport::fail("cannot start the loopback hub");
  std::thread([server] {
    for (;;) {
      const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }).detach();
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

bool inside(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : {"http_proxy", "https_proxy", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                           "HUGGINGFACEHUB_API_TOKEN", "REGISTRY_URL", "MODEL_REGISTRY_URL"})
    ::unsetenv(name);
  // The end-of-utterance id has a published source; its own repository's walk is what is fuzzed.
  ::setenv("VERBATRIX_SOURCE_PARAKEET_REALTIME_EOU_120M", "bundles", 1);
  // The listing walk of repositories of bundles in our format, not the published sources' fetch.
  ::setenv("VERBATRIX_SOURCE_SILERO_VAD", "bundles", 1);
  corvane::ModelRegistry::setBaseURL(startHub());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a repository with or without a sub-folder; the rest is the listing.
  const corvane::Repo repo = data[0] & 1 ? corvane::Repo::parakeetEou160 : corvane::Repo::vad;
  {
    std::lock_guard lock(listingMutex);
    listing.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  const fs::path base = fuzzsupport::scratch() / "hub";
  std::error_code ignored;
  fs::remove_all(base, ignored);
  fs::create_directories(base / "models");
  try {
    corvane::DownloadUtils::downloadRepo(repo, base / "models");
  } catch (const corvane::DownloadUtils::HuggingFaceDownloadError&) {
  } catch (const corvane::ModelRegistry::Error&) {
  } catch (const platform::http::HttpError&) {
  } catch (const fs::filesystem_error&) {
  } catch (const platform::modelhub::HubError&) {
    // A listing that is not JSON or passes its bounds, or a file that is not what it lists.
  }
  const fs::path repoFolder = base / "models" / std::string(repo.folderName());
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    check(!it->is_symlink(), "a download made a symbolic link");
    const fs::path& path = it->path();
    if (path == base / "models" || inside(repoFolder, path) || path == repoFolder) continue;  // the folders above
    check(inside(path, repoFolder), "a listing wrote outside the repository's folder");
  }
  return 0;
}
