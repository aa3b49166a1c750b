// Any listing body: checked entries or a HubError, never a crash, and never more entries than the
// bound; every accepted path is safe, and a refused one reaches a message only escaped. The same bytes as a redirect's X-Linked-Etag give a digest
// or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/ModelHub/FileIntegrity.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/HubListing.hpp"

namespace modelhub = platform::modelhub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto raw = modelhub::readListing(text);
    if (raw.entries.size() > modelhub::kMaxListingElements) std::abort();
    for (const auto& entry : raw.entries)
      if ((!entry.oid.empty() && entry.oid.size() != 40) || (!entry.lfsOid.empty() && entry.lfsOid.size() != 64))
        std::abort();
  } catch (const modelhub::HubError&) {
  }
  try {
    // The reader of every road: only safe names, the refused ones counted and shown escaped.
    const auto listing = modelhub::readFolderListing(text);
    for (const auto& entry : listing.entries)
      if (!modelhub::isSafeRelativePath(entry.path)) std::abort();
    if ((listing.refused == 0 && !listing.firstRefused.empty()) || listing.firstRefused.size() > 240) std::abort();
    for (const unsigned char c : listing.firstRefused)
      if (c < 0x20 || c == 0x7F) std::abort();
  } catch (const modelhub::HubError&) {
  }
  try {
    for (const auto& entry : modelhub::parseListing(text, "sub")) {
      if (!modelhub::isSafeRelativePath(entry.path) || !entry.path.starts_with("sub/")) std::abort();
      if (!entry.gitBlob.empty() && (!entry.sha256.empty() || !entry.size)) std::abort();
    }
  } catch (const modelhub::HubError&) {
  }
  const std::string digest = modelhub::normalisedDigest(text.substr(0, 80));
  if (!digest.empty() && digest.size() != 40 && digest.size() != 64) std::abort();
  for (const char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  const size_t half = text.size() / 2;
  (void)modelhub::globMatches(text.substr(0, half), text.substr(half));
  return 0;
}
