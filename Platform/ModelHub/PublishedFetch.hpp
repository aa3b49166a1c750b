#pragma once
// Fetches a published source (PublishedSource.hpp) into a cache folder and lays it out:
//
//   <folder>/<Name>.mlmodelc/{<graph>, <external-data files>..., coremldata.bin}   per bundle
//   <folder>/<data file or folder>                                                 per data file
//
// - Only the files the source names are fetched. Their sizes and digests come from the hub's
//   listing of their folders (a file the listing lacks fails the fetch before anything is
//   downloaded) and from the "X-Linked-Size" and "X-Linked-Etag" headers of the hub's redirect to
//   its content server; the body is bounded by the size known before it starts and must match it
//   and every digest given (FileIntegrity.hpp), or the file is refused (checksumMismatch). Redirects
//   are followed as the HTTP session allows; the access token goes to the hub only, never to the
//   host a redirect leads to.
// - Each file streams into a staged temporary beside it and is renamed under its repository path
//   inside the folder. A bundle is assembled in a staged folder (files hard-linked, or copied where
//   links fail) and renamed into place only when complete, and so is each data file. What an
//   interrupted fetch leaves is therefore never a complete bundle; the whole files it finished stay
//   and a later fetch does not fetch them again. Data files are made after the bundles (a data file
//   may be made from a bundle), a data folder in a staged folder as a bundle is. Once everything is
//   laid out the fetched originals are removed.
// - Presence is the rule of the callers: a name counts as present when it exists. Names already
//   present are left alone and their files not fetched; a file a missing bundle shares with a
//   present one is taken from that one (linked) instead of fetched again. Every file laid out
//   keeps its digest beside it (".<name>.sha256"), for checkCachedFiles when a load fails.
// - One fetch into a folder at a time (FolderLock): a second one waits, logging that it does, and
//   then finds the names present. A bundle that exists by the time its own is complete counts as
//   made. A read-only folder that holds every name is complete; one that lacks a name fails with io.
// - A source with a local folder copies the files from there instead.
// - Throws HubError: notConnected, authorizationRequired, notFound (repository, revision or file),
//   http (other statuses, sizes that do not match), invalidListing, io, cancelled, invalidSource
//   (an endpoint that is neither https nor on this machine), badFile (a converter's input).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http/HttpSession.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"

namespace platform::modelhub {

// Makes the bytes of a data file from its fetched sources (local paths, in the row's order); for a
// data folder, makes its files in the empty folder given after the sources and returns nothing.
// Throws HubError(badFile) for input it cannot use.
using PublishedConverter = std::function<std::string(const std::vector<std::filesystem::path>& sources)>;
using PublishedConverters = std::map<std::string, PublishedConverter, std::less<>>;

// "copy": the one source as it is. "piece-vocabulary-json": "piece id" lines (vocab.txt, see
// parsePieceVocabulary) as the JSON object {"<id>": "<piece>"} in id order.
const PublishedConverters& builtinConverters();

// A vocabulary of "<piece> <id>" lines: split at each line's last space, ids decimal and unique,
// pieces non-empty (they may hold spaces); "\r\n" endings and empty lines are accepted.
// Throws HubError(badFile) naming the line.
std::map<std::int64_t, std::string> parsePieceVocabulary(std::string_view text);

struct PublishedFetchOptions {
  http::Session* session = nullptr;  // null: a session of its own with the environment's proxies
  std::string endpoint;              // the hub, used unless the source names another
  std::optional<std::string> token;
  std::stop_token stop = {};
  Progress progress = {};            // fraction of the bytes to fetch
  std::function<void(const std::string& line)> log = {};  // one line per step worth telling a user
  const PublishedConverters* converters = nullptr;        // null: builtinConverters()
};

// Every name of source.cacheNames() exists in `folder`.
bool publishedPresent(const PublishedSource& source, const std::filesystem::path& folder);

// Makes every missing name of source.cacheNames() in `folder` (created when missing).
void fetchPublished(const PublishedSource& source, const std::filesystem::path& folder,
                    const PublishedFetchOptions& options);

// The descriptor of `bundle` as written into its coremldata.bin, for `graphFileName` (none for a
// bundle without files). Throws
// HubError(invalidSource) when the row's descriptor is not a JSON object.
std::string generatedDescriptor(const PublishedBundle& bundle, std::string_view graphFileName);

// The value of an "X-Linked-Size" header: decimal digits only, no overflow; none otherwise.
std::optional<std::uint64_t> parseLinkedSize(std::string_view value);

}  // namespace platform::modelhub
