#pragma once
// The hub's folder listings, read as a stream: a JSON array of one object per entry, of which
// "type", "path", "size", "oid" and "lfs" ({"oid", "size"}) are kept and every other member is
// skipped as it passes. No tree of the body is built, so what a listing costs is the body plus
// the entries kept; nesting and the number of elements are bounded before they are read.
// Every road of the program that lists a hub's folders reads them here (readFolderListing, or
// parseListing, its strict form) and counts its walk in a ListingBudget, so that every road keeps
// the same rules for names and the same bounds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ModelHub/FileIntegrity.hpp"

namespace platform::modelhub {

// What a listing's body and walk may cost at most.
inline constexpr std::uint64_t kMaxListingBytes = 8u << 20;  // one answer's body
inline constexpr std::size_t kMaxListingElements = 20000;    // entries of one answer
inline constexpr std::size_t kMaxListingNesting = 16;        // arrays and objects inside one another
inline constexpr std::size_t kMaxListedFolders = 10000;      // folders of one walk
inline constexpr std::size_t kMaxListedEntries = 100000;     // entries of one walk
inline constexpr std::size_t kMaxListedDepth = 64;           // folders inside one another
inline constexpr std::uint64_t kMaxListedBytes = 64u << 20;  // listing bodies of one walk

struct RawListingEntry {
  enum class Kind { file, directory };
  Kind kind = Kind::file;
  std::string path;
  std::optional<std::uint64_t> size;  // a non-negative integer "size"
  std::string oid;                    // "oid" when a string of 40 hexadecimal digits, in lower case
  std::string lfsOid;                 // "lfs": {"oid"} when 64 hexadecimal digits, in lower case
};

struct RawListing {
  bool isArray = false;         // false: an object (the hub's answer to an error)
  bool allObjects = true;       // every element of the array is an object
  std::size_t incomplete = 0;   // objects without a string "type" or "path"
  std::vector<RawListingEntry> entries;  // the files and directories, in order; other types skipped
};

// Throws HubError(invalidListing) for a body that is not JSON, a scalar, or beyond the bounds
// above. The names are as the hub sent them: roads read through readFolderListing.
RawListing readListing(std::string_view body);

// A relative path of plain components (no "", ".", "..", control characters or backslashes), at
// most 4096 bytes.
bool isSafeRelativePath(std::string_view path);

struct ListingEntry {
  enum class Kind { file, directory };
  Kind kind = Kind::file;
  std::string path;
  std::optional<std::uint64_t> size;
  std::string sha256;   // a large file's "lfs" {"oid"}
  std::string gitBlob;  // a file kept in git: its "oid", when its size is listed too
  bool operator==(const ListingEntry&) const = default;
  ExpectedContent expected() const { return {size, sha256, gitBlob}; }
};

// One folder's answer by the rules every road keeps: the files and directories whose names are
// safe relative paths, in order. An entry whose name is not is refused: counted, and the first
// one kept only escaped and shortened, for a message. Throws as readListing.
struct FolderListing {
  bool isArray = false;        // false: an object (the hub's answer to an error)
  bool allObjects = true;      // every element of the array is an object
  std::size_t incomplete = 0;  // objects without a string "type" or "path"
  std::vector<ListingEntry> entries;
  std::size_t refused = 0;
  std::string firstRefused;  // shownText of the first refused name
};
FolderListing readFolderListing(std::string_view body);

// The strict reading: an array of objects, each with a type and a safe path that lies directly in
// `folder` ("" for the root); entries of other types are skipped. Throws HubError(invalidListing)
// for anything else.
std::vector<ListingEntry> parseListing(std::string_view body, std::string_view folder);

// What one walk over a repository's folders has cost, counted as it goes; a step past a bound
// above throws HubError(invalidListing) naming the repository.
class ListingBudget {
 public:
  explicit ListingBudget(std::string repo) : repo_(std::move(repo)) {}
  // A folder about to be listed, `depth` folders below the one the walk began with.
  void enter(std::size_t depth);
  // An answer read, with the entries it gave.
  void read(std::size_t bodyBytes, std::size_t entries);

 private:
  std::string repo_;  // fit for a message
  std::size_t folders_ = 0;
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace platform::modelhub
