#include "Platform/ModelHub/HubRequests.hpp"

#include "Platform/Common/LogText.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/ModelHub/DownloadStaging.hpp"
#include "Platform/ModelHub/HubEnvironment.hpp"
#include "Platform/ModelHub/HubListing.hpp"

namespace platform::modelhub::detail {
namespace fs = std::filesystem;

bool isPlainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool isValidRevision(std::string_view revision) {
  if (revision.empty() || revision.size() > 256) return false;
  for (char c : revision)
    if (!isPlainNameChar(c) && c != '/') return false;
  return isSafeRelativePath(revision);
}

std::string encodeRevision(std::string_view revision) {
  std::string out;
  for (char c : revision) {
    if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

std::string trimmedEndpoint(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

void raiseTransport(const http::TransportError& error, const std::string& what) {
  switch (error.code) {
    case http::HttpErrc::hostNotFound: throw HubError(HubErrc::notConnected, what + ": " + error.detail);
    case http::HttpErrc::cancelled: throw HubError(HubErrc::cancelled, what);
    case http::HttpErrc::fileWrite: throw HubError(HubErrc::io, what + ": " + error.detail);
    default: throw HubError(HubErrc::http, what + ": " + error.description());
  }
}

void checkStatus(const http::Response& response, const http::Request& request, const Target& target) {
  if (!response.isHttp) throw HubError(HubErrc::http, target.what + ": the answer is not HTTP");
  const long status = response.statusCode;
  if (status >= 200 && status <= 299) return;
  const std::string detail = target.what + ": HTTP " + std::to_string(status);
  // A content server's refusal (an expired link, say, or one it steered back to the hub) is no
  // matter of the user's account.
  if ((status == 401 || status == 403) && response.fromOrigin) {
    const bool tokenSent = request.bearerToken && !response.tokenWithheld;
    throw HubStatusError(HubErrc::authorizationRequired,
                         authorizationAdvice(target.repo, status, tokenSent) + " (" + detail + ")", status);
  }
  if (status == 404) throw HubStatusError(HubErrc::notFound, detail, status);
  throw HubStatusError(HubErrc::http, detail, status);
}

std::vector<ListingEntry> fetchListing(http::Session& session, http::Request request, const std::string& treeAddress,
                                       const std::string& repo, const std::string& folder, ListingBudget& budget,
                                       std::stop_token stop) {
  request.url = folder.empty() ? treeAddress : treeAddress + "/" + http::percentEncodePath(folder);
  request.maxBodyBytes = kMaxListingBytes;
  const std::string what = "listing " + repo + (folder.empty() ? "" : "/" + platform::shownText(folder));
  auto answer = session.fetch(request, stop);
  if (!answer) {
    if (answer.error().code == http::HttpErrc::bodyTooLarge) throw HubError(HubErrc::invalidListing, what + ": too large");
    raiseTransport(answer.error(), what);
  }
  checkStatus(answer->response, request, {repo, what});
  auto entries = parseListing(answer->body, folder);
  budget.read(answer->body.size(), entries.size());
  return entries;
}

void fetchToFile(http::Session& session, http::Request request, const fs::path& destination, const Target& target,
                 std::stop_token stop, const ExpectedContent& expected) {
  CheckedDownload download(destination, expected, target.what);
  auto answer = download.run(session, request, stop);
  if (!answer) raiseTransport(answer.error(), target.what);
  checkStatus(*answer, request, target);
  download.commit();
}

}  // namespace platform::modelhub::detail
