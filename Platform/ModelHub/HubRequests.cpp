#include "Platform/ModelHub/HubRequests.hpp"

#include "Platform/Http/Url.hpp"
#include "Platform/ModelHub/DownloadStaging.hpp"

namespace platform::modelhub::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxListingBytes = 32u << 20;

}  // namespace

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

void checkStatus(const http::Response& response, const std::string& what) {
  if (!response.isHttp) throw HubError(HubErrc::http, what + ": the answer is not HTTP");
  const long status = response.statusCode;
  if (status >= 200 && status <= 299) return;
  const std::string detail = what + ": HTTP " + std::to_string(status);
  if (status == 401 || status == 403) throw HubStatusError(HubErrc::authorizationRequired, detail, status);
  if (status == 404) throw HubStatusError(HubErrc::notFound, detail, status);
  throw HubStatusError(HubErrc::http, detail, status);
}

std::optional<std::uint64_t> listedSize(const nlohmann::json& entry) {
  const auto it = entry.find("size");
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::vector<ListingEntry> fetchListing(http::Session& session, http::Request request, const std::string& treeAddress,
                                       const std::string& repo, const std::string& folder, std::stop_token stop) {
  request.url = folder.empty() ? treeAddress : treeAddress + "/" + http::percentEncodePath(folder);
  request.maxBodyBytes = kMaxListingBytes;
  const std::string what = "listing " + repo + (folder.empty() ? "" : "/" + folder);
  auto answer = session.fetch(request, stop);
  if (!answer) {
    if (answer.error().code == http::HttpErrc::bodyTooLarge) throw HubError(HubErrc::invalidListing, what + ": too large");
    raiseTransport(answer.error(), what);
  }
  checkStatus(answer->response, what);
  return parseListing(answer->body, folder);
}

void fetchToFile(http::Session& session, const http::Request& request, const fs::path& destination,
                 const std::string& what, std::stop_token stop,
                 const std::function<void(const fs::path& temporary)>& verify) {
  std::optional<StagedFile> temporary;
  try {
    temporary.emplace(destination);
  } catch (const fs::filesystem_error& e) {
    throw HubError(HubErrc::io, destination.string() + ": " + e.code().message());
  }
  auto answer = session.download(request, temporary->path(), stop);
  if (!answer) {
    if (answer.error().code == http::HttpErrc::bodyTooLarge)
      throw HubError(HubErrc::http, what + ": the file is larger than the hub said");
    raiseTransport(answer.error(), what);
  }
  checkStatus(*answer, what);
  if (verify) verify(temporary->path());
  try {
    temporary->commit();
  } catch (const fs::filesystem_error& e) {
    throw HubError(HubErrc::io, destination.string() + ": " + e.code().message());
  }
}

}  // namespace platform::modelhub::detail
