#include "Tests/Support/LoopbackHub.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Tests/Support/TestPaths.hpp"

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/verbatrix-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string unreachableLoopbackURL() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

LoopbackHub::LoopbackHub() {
  fs::create_directories(root());
  const fs::path script = sourceDir() / "Tests/Support/loopback_hub.py";
  const std::string rules = (dir_.path() / "rules.json").string();
  const std::string log = (dir_.path() / "requests.log").string();
  const std::string rootText = root().string();
  std::ofstream(rules) << "{}";
  std::ofstream(log).flush();

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const std::string scriptText = script.string();
  std::vector<const char*> argv = {kPython, scriptText.c_str(), "--root", rootText.c_str(), "--rules",
                                   rules.c_str(), "--log", log.c_str(), nullptr};
  const int spawned = ::posix_spawn(&pid_, kPython, &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the loopback hub: " + std::string(std::strerror(spawned)));
  }
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::istringstream ports(line);
  if (!(ports >> port_ >> contentPort_)) port_ = 0;
  if (port_ <= 0 || contentPort_ <= 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the loopback hub did not report its port");
  }
}

LoopbackHub::~LoopbackHub() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string LoopbackHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHub::addFile(std::string_view repo, std::string_view path, std::string_view contents) const {
  const fs::path target = root() / repo / path;
  fs::create_directories(target.parent_path());
  std::ofstream file(target, std::ios::binary);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!file) throw std::runtime_error("cannot write " + target.string());
}

void LoopbackHub::addTree(std::string_view repo, std::string_view path, const fs::path& source) const {
  const fs::path target = root() / repo / path;
  fs::create_directories(target.parent_path());
  fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string LoopbackHub::listingPath(std::string_view repo, std::string_view path) {
  std::string out = "/api/models/" + std::string(repo) + "/tree/main";
  if (!path.empty()) out += "/" + std::string(path);
  return out;
}

std::string LoopbackHub::filePath(std::string_view repo, std::string_view path) {
  return "/" + std::string(repo) + "/resolve/main/" + std::string(path);
}

std::string LoopbackHub::contentPath(std::string_view repo, std::string_view path) {
  return "/cdn/" + std::string(repo) + "/" + std::string(path);
}

void LoopbackHub::serveLinked(std::vector<std::string> suffixes) const {
  linked_ = std::move(suffixes);
  writeConfig();
}

void LoopbackHub::setRules(const std::vector<Rule>& rules, std::optional<std::string> requireToken) const {
  rules_ = rules;
  requireToken_ = std::move(requireToken);
  writeConfig();
}

void LoopbackHub::writeConfig() const {
  nlohmann::json config;
  config["generation"] = ++generation_;
  config["require_token"] = requireToken_ ? nlohmann::json(*requireToken_) : nlohmann::json(nullptr);
  config["linked"] = linked_;
  config["rules"] = nlohmann::json::array();
  for (const Rule& r : rules_) {
    nlohmann::json rule = {{"path", r.path}, {"prefix", r.prefix}, {"times", r.times}};
    if (!r.headers.empty()) rule["headers"] = r.headers;
    if (!r.holdUntil.empty()) {
      rule["hold_until"] = r.holdUntil;
    } else if (r.flip) {
      rule["flip"] = *r.flip;
    } else if (r.flood) {
      rule["flood"] = *r.flood;
      rule["announce"] = r.announce;
    } else if (r.nest) {
      rule["nest"] = true;
      rule["body"] = r.body;
    } else if (r.trickle > 0) {
      rule["trickle"] = r.trickle;
      rule["body"] = r.body;
      if (!r.redirect.empty()) rule["redirect"] = r.redirect;
    } else if (r.stall || r.cut) {
      rule[r.cut ? "cut" : "stall"] = true;
      rule["body"] = r.body;
    } else if (!r.redirect.empty()) {
      rule["redirect"] = r.redirect;
      rule["status"] = r.status == 200 ? 302 : r.status;
    } else {
      rule["status"] = r.status;
      rule["body"] = r.body;
      rule["content_type"] = r.contentType;
    }
    config["rules"].push_back(rule);
  }
  // Written to a new file and renamed, so the server never reads half a file.
  const fs::path target = dir_.path() / "rules.json";
  const fs::path temporary = dir_.path() / "rules.json.new";
  std::ofstream(temporary) << config.dump();
  fs::rename(temporary, target);
}

std::vector<std::string> LoopbackHub::fetchedFiles(std::string_view repo) const {
  std::vector<std::string> out;
  const std::string prefix = "/" + std::string(repo) + "/resolve/";
  for (const auto& r : requests())
    if (!r.content && r.path.starts_with(prefix)) out.push_back(r.path.substr(r.path.find('/', prefix.size()) + 1));
  return out;
}

std::vector<LoopbackHub::RequestRecord> LoopbackHub::requests() const {
  std::vector<RequestRecord> out;
  std::ifstream log(dir_.path() / "requests.log");
  std::string line;
  while (std::getline(log, line)) {
    if (line.empty()) continue;
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded() || entry.contains("flood_sent") || entry.contains("trickle_sent")) continue;
    RequestRecord record;
    record.content = entry.value("server", "hub") == "content";
    record.path = entry.value("path", "");
    record.rawPath = entry.value("raw_path", "");
    record.target = entry.value("target", "");
    if (entry.contains("authorization") && entry["authorization"].is_string())
      record.authorization = entry["authorization"].get<std::string>();
    out.push_back(std::move(record));
  }
  return out;
}

std::uint64_t LoopbackHub::loggedSum(const char* key) const {
  std::uint64_t sent = 0;
  std::ifstream log(dir_.path() / "requests.log");
  std::string line;
  while (std::getline(log, line)) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry.contains(key)) sent += entry[key].get<std::uint64_t>();
  }
  return sent;
}

std::uint64_t LoopbackHub::floodSent() const { return loggedSum("flood_sent"); }

std::uint64_t LoopbackHub::trickleSent() const { return loggedSum("trickle_sent"); }

std::string LoopbackHub::contentURL(std::string_view repo, std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(contentPort_) + contentPath(repo, path);
}

void LoopbackHub::clearRequests() const { std::ofstream(dir_.path() / "requests.log", std::ios::trunc).flush(); }

}  // namespace testsupport
