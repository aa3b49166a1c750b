#pragma once
// What the layer's hub clients share below their interfaces: request addresses, the mapping of
// transport failures and statuses onto HubErrc, and the staged download of one file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http/HttpSession.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/HubListing.hpp"

namespace platform::modelhub::detail {

// Letters, digits, "-", "_" and ".": what a repository id's parts may hold.
bool isPlainNameChar(char c);
// Branch names, tags and commit ids, which may hold "/" ("refs/pr/1").
bool isValidRevision(std::string_view revision);
// A revision as one path segment of a hub URL ("/" as %2F).
std::string encodeRevision(std::string_view revision);
// The endpoint without trailing "/".
std::string trimmedEndpoint(std::string endpoint);

// Whom a request concerns, for its errors: the repository (the advice on a refusal names it) and
// what was asked ("listing owner/name/folder", "owner/name/path"), already fit for a message.
struct Target {
  std::string repo;
  std::string what;
};

// hostNotFound -> notConnected, cancelled -> cancelled, fileWrite -> io, others -> http.
[[noreturn]] void raiseTransport(const http::TransportError& error, const std::string& what);
// 2xx passes. 401 and 403 from the hub itself are authorizationRequired with what the user has to
// do (authorizationAdvice), 404 notFound, other statuses and refusals of another server http;
// each HubStatusError with "HTTP <status>". `request` is the one answered.
void checkStatus(const http::Response& response, const http::Request& request, const Target& target);

// The listing of `folder` ("" for the top) of `repo`, asked below `treeAddress`
// ("<endpoint>/api/models/<repo>/tree/<revision>") with `request`'s token and a bounded body,
// then parsed (parseListing) and counted in `budget`. Throws HubError.
std::vector<ListingEntry> fetchListing(http::Session& session, http::Request request, const std::string& treeAddress,
                                       const std::string& repo, const std::string& folder, ListingBudget& budget,
                                       std::stop_token stop);

// Streams the answer to `request` into `destination` (CheckedDownload) and puts it in place once
// the status passed (checkStatus) and everything matched. Nothing is left under the final name on
// failure. Throws HubError.
void fetchToFile(http::Session& session, http::Request request, const std::filesystem::path& destination,
                 const Target& target, std::stop_token stop, const ExpectedContent& expected);

}  // namespace platform::modelhub::detail
