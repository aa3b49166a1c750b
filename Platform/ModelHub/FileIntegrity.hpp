#pragma once
// What a fetched model file must hold, checked while it streams, and the record kept beside it.
//
// - The hub names a file's content three ways: its listing's "lfs" {"oid"} (the SHA-256 of a
//   large file), its listing's "oid" for a file kept in git (the git blob id: SHA-1 of
//   "blob <size>\0" and the bytes), and the "X-Linked-Etag" and "X-Linked-Size" of its redirect
//   to the content server. Each one given is checked; a file that fails one is refused and
//   never carries its name.
// - The body is bounded by the size known before it starts: the listing's, else the redirect's.
// - Beside each finished file ".<name>.sha256" records its SHA-256, size and blob id, so that a
//   cached file is checked against a listing without being read, and a damaged cache can be
//   found when a load fails (checkCachedFiles).
// Texts from the hub appear in messages escaped and shortened.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http/HttpSession.hpp"

namespace platform::modelhub {

// A file the listing gives no size for is still bounded: the largest published graph is under 4 GB.
inline constexpr std::uint64_t kMaxUnlistedBytes = std::uint64_t{16} << 30;

struct ExpectedContent {
  std::optional<std::uint64_t> size;
  std::string sha256;   // 64 lower-case hexadecimal digits, or empty
  std::string gitBlob;  // 40 lower-case hexadecimal digits, or empty; counts only with `size`
  bool operator==(const ExpectedContent&) const = default;
};

// The SHA-256, size and (when asked for) git blob id of a file's bytes.
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
  std::string gitBlob;  // empty when not computed
  bool operator==(const FileDigest&) const = default;
};

// Checks one transfer against `expected`, named `what` in its errors. Lives as long as the
// request it is attached to.
class ContentCheck {
 public:
  ContentCheck(ExpectedContent expected, std::string what);
  ~ContentCheck();
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  // Hooks the request's headers and body (keeping hooks it already has) and bounds its body by
  // the listed size, else kMaxUnlistedBytes. A redirect whose X-Linked-Size or X-Linked-Etag
  // contradicts the listing stops the transfer before the body (HubError http or
  // checksumMismatch); a body longer than the size known before it started stops it too.
  void attach(http::Request& request);
  // After a complete transfer: the arrived size and digests against everything known. Throws
  // HubError(http) for a size, HubError(checksumMismatch) for a digest that differs.
  FileDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ".<name>.sha256" beside `file`.
std::filesystem::path fileRecordPath(const std::filesystem::path& file);
bool isFileRecordName(std::string_view name);
// Writes the record of `file` (staged, then renamed). Throws std::filesystem::filesystem_error.
void writeFileRecord(const std::filesystem::path& file, const FileDigest& digest);
// The record of `file`; none when there is none or it is malformed.
std::optional<FileDigest> readFileRecord(const std::filesystem::path& file);
// The digest of bytes in memory (no blob id).
FileDigest digestOf(std::string_view bytes);
// Reads `file` once (with its blob id when asked). Throws std::filesystem::filesystem_error.
FileDigest hashFile(const std::filesystem::path& file, bool withGitBlob);

// Whether a cached regular file holds what `expected` names: the size when given, and each digest
// given, from its record when that is of the file's size, else from reading the file once (whose
// result is then recorded). A file with nothing to check beyond its presence matches.
bool cachedFileMatches(const std::filesystem::path& file, const ExpectedContent& expected);

struct CacheCheck {
  std::vector<std::filesystem::path> damaged;     // no longer what their records say, or gone
  std::vector<std::filesystem::path> unrecorded;  // without a record: cannot be told intact
  bool intact() const { return damaged.empty() && unrecorded.empty(); }
};

// Reads every file below `folder` (a file or a folder) against its record; a record without its
// file counts as damage. Download temporaries and lock files are skipped.
CacheCheck checkCachedFiles(const std::filesystem::path& folder);

// The size of a regular file that is not a symbolic link; none for anything else.
std::optional<std::uint64_t> regularFileSize(const std::filesystem::path& file);

// The digest in hexadecimal of `value` as a listing or an "X-Linked-Etag" gives it (quotes and a
// weak "W/" taken off, letters in lower case); empty when it is not 40 or 64 hex digits.
std::string normalisedDigest(std::string_view value);

}  // namespace platform::modelhub
