#include "Platform/Http/HttpSession.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <strings.h>
#include <vector>

#include "Platform/Common/CHandle.hpp"
#include "Platform/Http/Url.hpp"

namespace platform::http {
namespace {

using CurlPtr = CHandle<CURL, &curl_easy_cleanup>;
using HeaderListPtr = CHandle<curl_slist, &curl_slist_free_all>;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxPooledHandles = 4;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and its redirects: where the body goes and what the current answer is. Exceptions
// never cross libcurl's callbacks; a callback's is kept and rethrown once the transfer is over.
struct Transfer {
  const Request* request = nullptr;
  std::string* memory = nullptr;
  int fd = -1;
  int writeErrno = 0;
  std::uint64_t received = 0;  // of the content
  std::uint64_t limit = 0;     // 0: none
  bool tooLarge = false;
  std::exception_ptr failure;

  // The answer being read; reset at each status line.
  const std::string* url = nullptr;  // the address asked in this hop
  bool fromOrigin = true;            // this hop and every one before it asked the request's origin
  bool atStatusLine = true;          // the next line of the head is an answer's first
  long status = 0;
  std::optional<std::string> location;
  std::optional<std::uint64_t> contentLength;
  bool redirectCut = false;     // a redirect's transfer ended at its headers, on purpose
  std::uint64_t errorKept = 0;  // of an error answer's body
  bool errorBodyCut = false;    // the rest of an error answer's body was left unread, on purpose

  bool isRedirect() const { return location && isRedirectStatus(status); }
  // A file: URL has no status line; its body is content.
  bool isContent() const { return status == 0 || (status >= 200 && status <= 299); }
};

bool store(Transfer* t, const char* data, size_t bytes) {
  if (t->memory) {
    t->memory->append(data, bytes);
    return true;
  }
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(t->fd, data + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t->writeErrno = errno;
      return false;  // libcurl stops with CURLE_WRITE_ERROR
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (t->isRedirect()) return bytes;  // an empty body announced, more arrived: dropped
  if (!t->isContent()) {
    const std::uint64_t room = kMaxErrorBodyBytes - t->errorKept;
    const size_t kept = static_cast<size_t>(std::min<std::uint64_t>(room, bytes));
    if (!store(t, data, kept)) return 0;
    t->errorKept += kept;
    if (kept == bytes) return bytes;
    t->errorBodyCut = true;
    return 0;
  }
  t->received += bytes;
  if (t->limit != 0 && t->received > t->limit) {
    t->tooLarge = true;
    return 0;
  }
  try {
    if (t->request->onBodyData) t->request->onBodyData(std::string_view(data, bytes));
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  if (!store(t, data, bytes)) return 0;
  if (t->request->onBodyProgress) {
    try {
      t->request->onBodyProgress(t->received);
    } catch (...) {
      t->failure = std::current_exception();
      return 0;
    }
  }
  return bytes;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Only an answer's first line is its status line: a header cannot pass for one.
  const bool statusLine = t->atStatusLine && line.starts_with("HTTP/");
  t->atStatusLine = false;
  if (statusLine) {  // a new answer
    t->status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos)
      for (size_t i = space + 1; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        t->status = t->status * 10 + (line[i] - '0');
    t->location.reset();
    t->contentLength.reset();
    return bytes;
  }
  if (line.empty()) {  // the end of an answer's headers
    if (t->status >= 100 && t->status <= 199) {  // an interim answer; the real one follows
      t->atStatusLine = true;
      return bytes;
    }
    // A redirect's body is not waited for; only an empty one keeps the connection.
    if (t->isRedirect() && t->contentLength != std::uint64_t{0}) {
      t->redirectCut = true;
      return 0;
    }
    // A content announced as too long never starts.
    if (t->isContent() && t->limit != 0 && t->contentLength && *t->contentLength > t->limit) {
      t->tooLarge = true;
      return 0;
    }
    return bytes;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return bytes;
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name.size() == 8 && strncasecmp(name.data(), "Location", 8) == 0) t->location = std::string(value);
  if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0)
    t->contentLength = parseByteCount(value);
  if (t->request->onHeader) {
    try {
      t->request->onHeader(AnswerHead{t->status, *t->url, t->fromOrigin}, name, value);
    } catch (...) {
      t->failure = std::current_exception();
      return 0;  // libcurl stops the transfer
    }
  }
  return bytes;
}

// `location` read against the address that answered with it; none when it gives no URL.
std::optional<std::string> resolvedLocation(const std::string& base, const std::string& location) {
  using UrlPtr = CHandle<CURLU, &curl_url_cleanup>;
  const UrlPtr url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stop = static_cast<std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

HttpErrc errcFor(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrc::invalidUrl;
    case CURLE_OPERATION_TIMEDOUT: return HttpErrc::timedOut;
    case CURLE_ABORTED_BY_CALLBACK: return HttpErrc::cancelled;
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrc::tooManyRedirects;
    case CURLE_WRITE_ERROR: return HttpErrc::fileWrite;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrc::hostNotFound;
    default: return HttpErrc::network;
  }
}

}  // namespace

std::string_view Message(HttpErrc code) {
  switch (code) {
    case HttpErrc::invalidUrl: return "the URL is not valid";
    case HttpErrc::network: return "the request failed";
    case HttpErrc::timedOut: return "the request timed out";
    case HttpErrc::cancelled: return "the request was cancelled";
    case HttpErrc::tooManyRedirects: return "the server redirected too many times";
    case HttpErrc::fileWrite: return "the response could not be stored";
    case HttpErrc::hostNotFound: return "the host name could not be resolved";
    case HttpErrc::bodyTooLarge: return "the response is larger than allowed";
    case HttpErrc::redirectRefused: return "the server redirected to an address that is not allowed";
  }
  return "the request failed";
}

std::optional<std::uint64_t> parseByteCount(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string TransportError::description() const {
  std::string text(Message(code));
  if (!detail.empty()) text += ": " + detail;
  return text;
}

struct Session::Impl {
  ProxySettings proxies;
  std::mutex poolMutex;
  std::vector<CurlPtr> idle;  // finished handles keep their connections for reuse

  CurlPtr acquire() {
    {
      std::lock_guard lock(poolMutex);
      if (!idle.empty()) {
        CurlPtr handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return CurlPtr(curl_easy_init());
  }

  void release(CurlPtr handle) {
    curl_easy_reset(handle.get());
    std::lock_guard lock(poolMutex);
    if (idle.size() < kMaxPooledHandles) idle.push_back(std::move(handle));
  }

  std::string proxyFor(const std::string& url) const {
    const auto parts = parseUrl(url);
    if (!parts || isLoopbackHost(parts->host)) return {};  // empty disables libcurl's reading of the environment
    const std::optional<Proxy>& chosen = parts->scheme == "https" ? proxies.https
                                         : parts->scheme == "http"  ? proxies.http
                                                                    : std::optional<Proxy>{};
    return chosen ? "http://" + chosen->host + ":" + std::to_string(chosen->port) : std::string();
  }

  // Runs the request and follows its redirects one hop at a time, each checked before it connects.
  // A callback's exception is left in `transfer.failure` for the caller to rethrow.
  Expected<Response, TransportError> perform(const Request& request, Transfer& transfer, std::stop_token stop) {
    if (!isValidUrl(request.url)) return Unexpected(TransportError{HttpErrc::invalidUrl, request.url});
    CurlPtr handle = acquire();
    if (!handle) return Unexpected(TransportError{HttpErrc::network, "could not create a transfer"});
    struct Release {
      Impl* impl;
      CurlPtr& handle;
      ~Release() { impl->release(std::move(handle)); }
    } releaseAtEnd{this, handle};
    CURL* curl = handle.get();
    transfer.request = &request;
    transfer.limit = request.maxBodyBytes != 0 ? request.maxBodyBytes : transfer.memory ? kMaxMemoryBodyBytes : 0;

    Response response;
    response.tokenWithheld = request.bearerToken && !mayCarryToken(request.url);
    const long idleSeconds = request.timeoutSeconds > 0 ? static_cast<long>(request.timeoutSeconds + 0.999) : 0;
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
      // The token goes only where the request was sent, and only where the token's rule allows.
      HeaderListPtr headers;
      const bool atOrigin = sameOrigin(url, request.url);
      if (request.bearerToken && mayCarryToken(url) && atOrigin) {
        const std::string line = "Authorization: Bearer " + *request.bearerToken;
        headers.reset(curl_slist_append(nullptr, line.c_str()));
      }
      const std::string proxy = proxyFor(url);
      char errorText[CURL_ERROR_SIZE] = {0};
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, hop == 0 ? "http,https,file" : "http,https");
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      if (idleSeconds > 0) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
      }
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeaderLine);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
      transfer.url = &url;
      transfer.fromOrigin = transfer.fromOrigin && atOrigin;
      transfer.atStatusLine = true;
      transfer.status = 0;
      transfer.location.reset();
      transfer.redirectCut = false;

      const CURLcode result = curl_easy_perform(curl);
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
      // Ends on purpose: a redirect at its headers, an error answer once enough of it is kept.
      const bool endedOnPurpose = transfer.redirectCut || (transfer.errorBodyCut && !transfer.failure);
      if (result != CURLE_OK && !endedOnPurpose) {
        TransportError error{errcFor(result), errorText[0] ? errorText : curl_easy_strerror(result)};
        if (transfer.tooLarge)
          error = TransportError{HttpErrc::bodyTooLarge, "more than " + std::to_string(transfer.limit) + " bytes"};
        else if (transfer.writeErrno != 0)
          error = TransportError{HttpErrc::fileWrite, std::strerror(transfer.writeErrno)};
        else if (transfer.failure)
          error = TransportError{HttpErrc::cancelled, "stopped by the caller"};
        return Unexpected(std::move(error));
      }
      if (!transfer.isRedirect()) break;

      const auto next = resolvedLocation(url, *transfer.location);
      if (!next) return Unexpected(TransportError{HttpErrc::network, "a redirect without a usable Location"});
      if (hop + 1 > kMaxRedirects)
        return Unexpected(TransportError{HttpErrc::tooManyRedirects, std::to_string(kMaxRedirects) + " redirects"});
      if (auto why = redirectRefusal(url, *next)) return Unexpected(TransportError{HttpErrc::redirectRefused, *why});
      url = *next;
    }

    char* scheme = nullptr;
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
    const std::string usedScheme = scheme ? scheme : "";
    response.isHttp = strcasecmp(usedScheme.c_str(), "http") == 0 || strcasecmp(usedScheme.c_str(), "https") == 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) status = transfer.status;  // an answer whose body was left unread
    response.statusCode = response.isHttp ? status : -1;
    response.finalUrl = url;
    response.fromOrigin = transfer.fromOrigin;
    return response;
  }
};

Session::Session(ProxySettings proxies) : impl_(std::make_unique<Impl>()) {
  initialiseCurlOnce();
  impl_->proxies = std::move(proxies);
}

Session::~Session() = default;

const ProxySettings& Session::proxies() const noexcept { return impl_->proxies; }

Expected<DataResponse, TransportError> Session::fetch(const Request& request, std::stop_token stop) {
  DataResponse out;
  Transfer transfer;
  transfer.memory = &out.body;
  auto response = impl_->perform(request, transfer, stop);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (!response) return Unexpected(response.error());
  out.response = std::move(*response);
  return out;
}

Expected<Response, TransportError> Session::download(const Request& request, const std::filesystem::path& file,
                                                     std::stop_token stop) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected(TransportError{HttpErrc::fileWrite, file.string() + ": " + std::strerror(errno)});
  Transfer transfer;
  transfer.fd = fd;
  auto response = impl_->perform(request, transfer, stop);
  const bool closed = ::close(fd) == 0;
  if (!response || transfer.failure) {
    ::unlink(file.c_str());
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    return Unexpected(response.error());
  }
  if (!closed) {
    ::unlink(file.c_str());
    return Unexpected(TransportError{HttpErrc::fileWrite, file.string() + ": " + std::strerror(errno)});
  }
  return response;
}

}  // namespace platform::http
