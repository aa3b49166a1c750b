#pragma once
// A model hub on 127.0.0.1 for tests (Tests/Support/loopback_hub.py), serving the repositories
// under a temporary root in the hub's layout:
//   listings  /api/models/<owner>/<name>/tree/main[/<path>]
//   files     /<owner>/<name>/resolve/main/<path>
// and, for the files of serveLinked(), a content server on a second port as the real hub's large
// files have.
// Point the code under test at it with `ScopedEnv env("REGISTRY_URL", hub.baseURL());`.
//
//   testsupport::LoopbackHub hub;
//   hub.addFile("CorvaneInference/silero-vad-coreml", "config.json", "{}");
//   hub.setRules({{.path = hub.listingPath("CorvaneInference/silero-vad-coreml"), .status = 503}});
//   ... run the client ...
//   EXPECT_EQ(hub.requests().size(), 1u);
//
// The server process ends with this object, with the test process, or after five idle minutes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Sets (or with nullopt, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh directory under $TMPDIR, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// "http://127.0.0.1:<port>" for a port nothing listens on (bound, then closed): a hub out of reach.
std::string unreachableLoopbackURL();

class LoopbackHub {
 public:
  // An answer given in place of the tree to requests whose percent-decoded path equals `path`
  // (or starts with it, with `prefix`), at most `times` times (-1: always).
  struct Rule {
    std::string path;
    bool prefix = false;
    int status = 200;
    std::string body = {};
    std::string contentType = "application/json";
    std::string redirect = {};  // when set: answer `status` (default 302 if 200) with this Location
    bool stall = false;         // send `body` as the first half of a file, then hang
    bool cut = false;           // send `body` as the first half of a file, then close the connection
    int times = -1;
    double trickle = 0;         // > 0: send `body` one byte at a time, this many seconds apart (with
                                // `redirect`: as the body of a 302 there)
    std::map<std::string, std::string> headers = {};  // added to the answer, whatever its kind
    std::optional<long> flip = {};        // serve the tree's file with this byte's lowest bit flipped
    std::optional<std::uint64_t> flood = {};  // answer this many zero bytes
    bool announce = false;                    // with `flood`: in Content-Length
    std::string holdUntil = {};  // wait until this file exists, then let the later rules and the tree answer
    bool nest = false;  // answer a listing of a folder with one folder inside it (no end), and `body` as a file
  };

  struct RequestRecord {
    bool content = false;  // made to the content server (see serveLinked)
    std::string path;     // percent-decoded
    std::string rawPath;  // as sent, without the query
    std::string target;   // the request line's target; absolute ("http://host/...") through a proxy
    std::optional<std::string> authorization;
  };

  LoopbackHub();  // starts the server; throws std::runtime_error when it cannot
  ~LoopbackHub();
  LoopbackHub(const LoopbackHub&) = delete;
  LoopbackHub& operator=(const LoopbackHub&) = delete;

  std::string baseURL() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }
  // The content server on a second port, which answers the redirects of serveLinked().
  int contentPort() const { return contentPort_; }
  // Where the repositories live: <root>/<owner>/<name>/<path>.
  std::filesystem::path root() const { return dir_.path() / "tree"; }

  // Writes a file of a repository ("owner/name"), creating its folders.
  void addFile(std::string_view repo, std::string_view path, std::string_view contents) const;
  // Copies a file or folder into a repository at `path`.
  void addTree(std::string_view repo, std::string_view path, const std::filesystem::path& source) const;

  static std::string listingPath(std::string_view repo, std::string_view path = {});
  static std::string filePath(std::string_view repo, std::string_view path);
  // Where the content server serves a linked file (rules may match it too), and its whole address.
  static std::string contentPath(std::string_view repo, std::string_view path);
  std::string contentURL(std::string_view repo, std::string_view path) const;

  // Serves files whose names end with one of `suffixes` as the real hub serves large files: a 302
  // to the content server with X-Linked-Size and X-Linked-Etag, and "lfs" in their listing entries.
  // Lasts across setRules(); an empty list ends it.
  void serveLinked(std::vector<std::string> suffixes) const;

  void setRules(const std::vector<Rule>& rules, std::optional<std::string> requireToken = std::nullopt) const;
  std::vector<RequestRecord> requests() const;
  // The paths of `repo`'s files asked of the hub itself (a linked file's redirect counts, the
  // content server's answer does not), in the order asked.
  std::vector<std::string> fetchedFiles(std::string_view repo) const;
  void clearRequests() const;
  // The bytes the `flood` answers sent before they ended or the client went away.
  std::uint64_t floodSent() const;
  // The bytes the `trickle` answers that have ended sent.
  std::uint64_t trickleSent() const;

 private:
  TempDir dir_;
  void writeConfig() const;
  std::uint64_t loggedSum(const char* key) const;  // of the log's {key: n} lines
  pid_t pid_ = -1;
  int port_ = 0;
  int contentPort_ = 0;
  mutable int generation_ = 0;
  mutable std::vector<Rule> rules_;
  mutable std::optional<std::string> requireToken_;
  mutable std::vector<std::string> linked_;
};

}  // namespace testsupport
