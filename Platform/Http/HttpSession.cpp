#include "Platform/Http/HttpSession.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <vector>

#include "Platform/Common/CHandle.hpp"
#include "Platform/Http/Url.hpp"

namespace platform::http {
namespace {

using CurlPtr = CHandle<CURL, &curl_easy_cleanup>;
using HeaderListPtr = CHandle<curl_slist, &curl_slist_free_all>;

constexpr long kMaxRedirects = 10;
constexpr size_t kMaxPooledHandles = 4;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes; exceptions never cross libcurl's callbacks.
struct Sink {
  std::string* memory = nullptr;
  int fd = -1;
  int writeErrno = 0;
  std::uint64_t received = 0;
  std::uint64_t limit = 0;  // 0: none
  bool tooLarge = false;
  const std::function<void(std::uint64_t)>* onProgress = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t bytes = size * count;
  sink->received += bytes;
  if (sink->limit != 0 && sink->received > sink->limit) {
    sink->tooLarge = true;
    return 0;
  }
  if (sink->memory) {
    try {
      sink->memory->append(data, bytes);
    } catch (...) {
      sink->writeErrno = ENOMEM;
      return 0;
    }
  }
  size_t done = sink->memory ? bytes : 0;
  while (done < bytes) {
    const ssize_t n = ::write(sink->fd, data + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->writeErrno = errno;
      return 0;  // libcurl stops with CURLE_WRITE_ERROR
    }
    done += static_cast<size_t>(n);
  }
  if (sink->onProgress && *sink->onProgress) {
    try {
      (*sink->onProgress)(sink->received);
    } catch (...) {
      sink->writeErrno = ECANCELED;
      return 0;
    }
  }
  return bytes;
}

struct HeaderSink {
  const std::function<void(std::string_view, std::string_view)>* onHeader = nullptr;
  bool failed = false;
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return bytes;  // status lines and the blank end
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  try {
    (*sink->onHeader)(line.substr(0, colon), value);
  } catch (...) {
    sink->failed = true;
    return 0;  // libcurl stops the transfer
  }
  return bytes;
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
  }
  return "the request failed";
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

  Expected<Response, TransportError> perform(const Request& request, Sink& sink, std::stop_token stop) {
    if (!isValidUrl(request.url)) return Unexpected(TransportError{HttpErrc::invalidUrl, request.url});
    const auto parts = parseUrl(request.url);

    CurlPtr handle = acquire();
    if (!handle) return Unexpected(TransportError{HttpErrc::network, "could not create a transfer"});
    CURL* curl = handle.get();
    sink.limit = request.maxBodyBytes;
    sink.onProgress = &request.onBodyProgress;

    Response response;
    HeaderListPtr headers;
    if (request.bearerToken) {
      if (mayCarryToken(request.url)) {
        const std::string line = "Authorization: Bearer " + *request.bearerToken;
        headers.reset(curl_slist_append(nullptr, line.c_str()));
      } else {
        response.tokenWithheld = true;
      }
    }

    std::string proxy;  // empty disables libcurl's own reading of the environment
    if (parts && !isLoopbackHost(parts->host)) {
      const std::optional<Proxy>& chosen = parts->scheme == "https" ? proxies.https
                                           : parts->scheme == "http"  ? proxies.http
                                                                      : std::optional<Proxy>{};
      if (chosen) proxy = "http://" + chosen->host + ":" + std::to_string(chosen->port);
    }

    const long idleSeconds = request.timeoutSeconds > 0 ? static_cast<long>(request.timeoutSeconds + 0.999) : 0;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (idleSeconds > 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    HeaderSink headerSink{&request.onHeader};
    if (request.onHeader) {
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeaderLine);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerSink);
    }

    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
      TransportError error{errcFor(result), errorText[0] ? errorText : curl_easy_strerror(result)};
      if (sink.tooLarge)
        error = TransportError{HttpErrc::bodyTooLarge, "more than " + std::to_string(sink.limit) + " bytes"};
      else if (sink.writeErrno != 0)
        error = TransportError{HttpErrc::fileWrite, std::strerror(sink.writeErrno)};
      else if (headerSink.failed)
        error = TransportError{HttpErrc::cancelled, "stopped while reading the answer's headers"};
      release(std::move(handle));
      return Unexpected(std::move(error));
    }

    char* scheme = nullptr;
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
    const std::string usedScheme = scheme ? scheme : "";
    response.isHttp = strcasecmp(usedScheme.c_str(), "http") == 0 || strcasecmp(usedScheme.c_str(), "https") == 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = response.isHttp ? status : -1;
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    response.finalUrl = effective ? effective : request.url;
    release(std::move(handle));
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
  Sink sink;
  sink.memory = &out.body;
  auto response = impl_->perform(request, sink, stop);
  if (!response) return Unexpected(response.error());
  out.response = std::move(*response);
  return out;
}

Expected<Response, TransportError> Session::download(const Request& request, const std::filesystem::path& file,
                                                     std::stop_token stop) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected(TransportError{HttpErrc::fileWrite, file.string() + ": " + std::strerror(errno)});
  Sink sink;
  sink.fd = fd;
  auto response = impl_->perform(request, sink, stop);
  const bool closed = ::close(fd) == 0;
  if (!response) {
    ::unlink(file.c_str());
    return Unexpected(response.error());
  }
  if (!closed) {
    ::unlink(file.c_str());
    return Unexpected(TransportError{HttpErrc::fileWrite, file.string() + ": " + std::strerror(errno)});
  }
  return response;
}

}  // namespace platform::http
