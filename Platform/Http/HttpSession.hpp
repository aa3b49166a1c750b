#pragma once
// A small HTTP client over libcurl for the model hub and asset downloads.
//
// - GET only. Redirects (301, 302, 303, 307, 308) are followed, at most 10, each checked before
//   anything connects to it: its target must be https, or plain http to this machine, and what
//   began over https never goes on over plain http (redirectRefusal in Url.hpp). A refused hop
//   fails with redirectRefused. The bodies of redirects are read and dropped.
// - `timeoutSeconds` is an idle time-out: connecting may take that long, and the transfer fails
//   when it moves less than one byte a second over that long a stretch, however long the whole
//   transfer takes; a slow download that keeps moving goes on.
// - Proxies are set explicitly per scheme from `ProxySettings`; the environment's proxy variables
//   are not read here (the caller parses them), and loopback hosts are never proxied.
// - A bearer token is sent only over https or to a loopback host, and on a redirect only to the
//   original scheme, host and port.
// - A host or proxy name that does not resolve fails with hostNotFound (the machine is offline, or
//   the name is wrong), apart from other network failures.
// - `download` streams the body into a file, so memory stays flat for any size.
// - A body longer than `maxBodyBytes` fails with bodyTooLarge, before any of it arrives when the
//   answer announces a longer Content-Length.
// - An exception thrown by a callback of the request ends the transfer and reaches the caller
//   unchanged once the transfer is cleaned up (a download's file removed).
// Thread-safe: any thread may call any operation; each request blocks its caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Common/Error.hpp"
#include "Platform/Common/Expected.hpp"

namespace platform::http {

enum class HttpErrc {
  invalidUrl,
  network,
  timedOut,
  cancelled,
  tooManyRedirects,
  fileWrite,
  hostNotFound,
  bodyTooLarge,
  redirectRefused,
};
std::string_view Message(HttpErrc code);
using HttpError = platform::Error<HttpErrc>;

struct TransportError {
  HttpErrc code = HttpErrc::network;
  std::string detail;  // libcurl's own text, or the file error
  // "<message>: <detail>", as HttpError::what() reads.
  std::string description() const;
  [[noreturn]] void raise() const { throw HttpError(code, detail); }
};

struct Proxy {
  std::string host;
  int port = 0;
  bool operator==(const Proxy&) const = default;
};

struct ProxySettings {
  std::optional<Proxy> https;  // used for https URLs
  std::optional<Proxy> http;   // used for http URLs
  bool operator==(const ProxySettings&) const = default;
};

// The idle time-out of every request unless its caller chooses another: long enough for a busy
// server to answer, short enough that a server that stops sending is given up soon.
inline constexpr double kIdleTimeoutSeconds = 30.0;

struct Request {
  std::string url;
  // Sent as "Authorization: Bearer <token>" where `mayCarryToken(url)` allows it.
  std::optional<std::string> bearerToken = {};
  double timeoutSeconds = kIdleTimeoutSeconds;
  // Called on the calling thread with the body bytes received so far, as they arrive.
  std::function<void(std::uint64_t)> onBodyProgress = {};
  // A longer body fails the request with bodyTooLarge (0: no limit).
  std::uint64_t maxBodyBytes = 0;
  // Called on the calling thread with each header of every answer, redirects included (a hub's
  // 302 carries what only it knows about the file it redirects to). Names keep their case.
  std::function<void(std::string_view name, std::string_view value)> onHeader = {};
  // Called on the calling thread with each piece of the final answer's body, in order, before it is
  // stored (a caller may check or hash the bytes, or stop the transfer by throwing).
  std::function<void(std::string_view bytes)> onBodyData = {};
};

struct Response {
  bool isHttp = false;      // false for file: URLs and other schemes
  long statusCode = -1;     // -1 when the answer was not HTTP
  std::string finalUrl;     // after redirects
  bool tokenWithheld = false;  // a token was given but the URL may not carry it
};

struct DataResponse {
  Response response;
  std::string body;
};

// The value of a header that holds a byte count (Content-Length, a hub's X-Linked-Size): decimal
// digits, trailing blanks allowed, no overflow; none for anything else.
std::optional<std::uint64_t> parseByteCount(std::string_view value);

class Session {
 public:
  explicit Session(ProxySettings proxies = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const ProxySettings& proxies() const noexcept;

  // The whole body in memory, whatever the status.
  Expected<DataResponse, TransportError> fetch(const Request& request, std::stop_token stop = {});

  // Streams the body into `file` (created or truncated), whatever the status. On a transport
  // error the file is removed.
  Expected<Response, TransportError> download(const Request& request, const std::filesystem::path& file,
                                              std::stop_token stop = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
