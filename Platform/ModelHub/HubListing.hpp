#pragma once
// The hub's folder listings, read as a stream: a JSON array of one object per entry, of which
// "type", "path", "size", "oid" and "lfs" ({"oid", "size"}) are kept and every other member is
// skipped as it passes. No tree of the body is built, so what a listing costs is the body plus
// the entries kept; nesting and the number of elements are bounded before they are read.
// Every hub client of the program reads its listings here (parseListing in HubClient.hpp is the
// strict reading of the same entries).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::modelhub {

// What a listing's body and walk may cost at most.
inline constexpr std::uint64_t kMaxListingBytes = 8u << 20;  // one answer's body
inline constexpr std::size_t kMaxListingElements = 20000;    // entries of one answer
inline constexpr std::size_t kMaxListingNesting = 16;        // arrays and objects inside one another
inline constexpr std::size_t kMaxListedFolders = 10000;      // folders of one walk
inline constexpr std::size_t kMaxListedEntries = 100000;     // entries of one walk
inline constexpr std::size_t kMaxListedDepth = 64;           // folders inside one another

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
// above.
RawListing readListing(std::string_view body);

}  // namespace platform::modelhub
