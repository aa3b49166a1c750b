#pragma once
// What a fetched model file must hold, checked while it streams, and the record kept beside it.
//
// - The hub names a file's content three ways: its listing's "lfs" {"oid"} (the SHA-256 of a
//   large file), its listing's "oid" for a file kept in git (the git blob id: SHA-1 of
//   "blob <size>\0" and the bytes), and the "X-Linked-Etag" and "X-Linked-Size" of its redirect
//   to the content server. Each one given is checked; a file that fails one is refused and
//   never carries its name. Only the listing and the answers of the hub itself (the origin of the
//   address asked, before the road leaves it) say what a file must be: the content server's own
//   headers are not heard, nor those of a hub's answer it redirected to. Bytes another server sent
//   are taken only with a digest from the hub; those the hub sends itself it vouches for.
// - The body is bounded by the size known before it starts: the listing's, else the hub's redirect's.
//   Only a 2xx answer's body is the file: an error answer is judged by its status, whatever its
//   length.
// - Beside each finished file ".<name>.sha256" records its SHA-256, size and blob id, so that a
//   cached file is checked against a listing without being read, and a damaged cache can be
//   found when a load fails (checkCachedFiles).
// Texts from the hub appear in messages escaped and shortened.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Common/Expected.hpp"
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

  // Hooks the request's headers and content (keeping hooks it already has) and bounds its content
  // by the listed size, else kMaxUnlistedBytes. A redirect of the hub whose X-Linked-Size or
  // X-Linked-Etag contradicts the listing stops the transfer before the body (HubError http or
  // checksumMismatch); a content longer than the size known before it started stops it too. The
  // body of an answer with an error status is no content: the caller judges its status.
  void attach(http::Request& request);
  // After a complete transfer, whose answer was `answer`: the arrived size and digests against
  // everything known. Throws HubError(http) for a size, HubError(checksumMismatch) for a digest that
  // differs, or for bytes of another server than the hub that no digest of the hub names.
  FileDigest finish(const http::Response& answer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class StagedFile;

// One file of a hub streaming into a staged temporary beside its destination, checked as it
// arrives against what the hub said of it (ContentCheck), and renamed into place only once it is
// whole and matches, with its record beside it. Every file the program fetches from a hub comes
// this way; the caller judges the status of the answer, as each road names its refusals.
class CheckedDownload {
 public:
  // `what` names the file in errors, fit for a message. Throws HubError(io) when the temporary
  // cannot be made.
  CheckedDownload(const std::filesystem::path& destination, ExpectedContent expected, std::string what);
  ~CheckedDownload();
  CheckedDownload(const CheckedDownload&) = delete;
  CheckedDownload& operator=(const CheckedDownload&) = delete;

  // Hooks `request` (keeping its hooks) and streams its answer into the temporary. A content
  // beyond the size known before it started throws HubError(http) ("larger than the hub said"),
  // as a digest the hub's redirect contradicts throws HubError(checksumMismatch); other transport
  // failures are returned.
  Expected<http::Response, http::TransportError> run(http::Session& session, http::Request& request,
                                                     std::stop_token stop);
  // Once the caller has accepted the status: the arrived content against everything known
  // (ContentCheck::finish), then the rename over what is at the destination and the record.
  // Throws HubError (io naming the destination escaped).
  void commit();

 private:
  std::filesystem::path destination_;
  std::string what_;
  ContentCheck check_;
  std::unique_ptr<StagedFile> temporary_;
  std::optional<http::Response> answer_;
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
// file, or beside a link or a folder where its file was, counts as damage. Download temporaries
// and lock files are skipped.
CacheCheck checkCachedFiles(const std::filesystem::path& folder);

// After a load from `folder` failed: removes what checkCachedFiles finds damaged, with its record,
// so that the next fetch into the folder fetches only that again, and returns what it removed.
// Nothing: the cache is what was fetched, and a fetch would not mend it. It runs under the lock of
// `fetchedInto`, the folder the fetch locks: `folder` itself, or one that holds it (a snapshot of
// which `folder` is a part).
std::vector<std::filesystem::path> removeDamagedFiles(const std::filesystem::path& folder,
                                                      const std::filesystem::path& fetchedInto);
inline std::vector<std::filesystem::path> removeDamagedFiles(const std::filesystem::path& folder) {
  return removeDamagedFiles(folder, folder);
}

// Makes the folders up to `file` (whose names may be a hub's). Throws HubError(io) naming the
// folder escaped and shortened.
void makeFoldersFor(const std::filesystem::path& file);

// The size of a regular file that is not a symbolic link; none for anything else.
std::optional<std::uint64_t> regularFileSize(const std::filesystem::path& file);

// The digest in hexadecimal of `value` as a listing or an "X-Linked-Etag" gives it (quotes and a
// weak "W/" taken off, letters in lower case); empty when it is not 40 or 64 hex digits.
std::string normalisedDigest(std::string_view value);

}  // namespace platform::modelhub
