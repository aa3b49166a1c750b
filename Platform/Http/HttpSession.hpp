#pragma once
// A small HTTP client over libcurl for the model hub and asset downloads.
//
// - GET only. Redirects (301, 302, 303, 307, 308) are followed, at most 10, each checked before
//   anything connects to it: its target must be https, or plain http to this machine, and what
//   began over https never goes on over plain http (redirectRefusal in Url.hpp). A refused hop
//   fails with redirectRefused. A redirect's body is never read: one that announces a body ends
//   at its headers (its connection closes), so a server cannot hold a fetch with a body it
//   trickles and nobody wants.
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
// - An answer's status is that of its status line, the first line of its head; a header that
//   reads like one is a header.
// - The content of an answer is its body when the status is 2xx (or the answer is not HTTP). A
//   content longer than `maxBodyBytes` fails with bodyTooLarge, before any of it arrives when the
//   answer announces a longer Content-Length; `fetch` holds at most kMaxMemoryBodyBytes when the
//   request sets no bound. The body of an answer with another status (a server's error text) is
//   kept up to kMaxErrorBodyBytes and the rest is not read: the answer is returned with its status,
//   whatever its length, and never counts as content.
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

// The idle time-out of every request: long enough for a busy server to answer, short enough that a
// server that stops sending is given up soon. Every client of the program uses this one setting.
inline constexpr double kIdleTimeoutSeconds = 30.0;

// What `fetch` holds in memory when the request sets no bound of its own.
inline constexpr std::uint64_t kMaxMemoryBodyBytes = 64u << 20;
// What is kept of the body of an answer with a status outside 2xx.
inline constexpr std::uint64_t kMaxErrorBodyBytes = 64u << 10;

// The answer a header belongs to: its status and the address that gave it (each redirect is an
// answer of its own). `fromOrigin`: it came from the origin of the address asked, and so did every
// answer before it; a road that went to another server and came back was steered by that server.
struct AnswerHead {
  long status = 0;
  std::string_view url;
  bool fromOrigin = true;
};

struct Request {
  std::string url;
  // Sent as "Authorization: Bearer <token>" where `mayCarryToken(url)` allows it.
  std::optional<std::string> bearerToken = {};
  double timeoutSeconds = kIdleTimeoutSeconds;  // tests only shorten it
  // Called on the calling thread with the content bytes received so far, as they arrive.
  std::function<void(std::uint64_t)> onBodyProgress = {};
  // A longer content fails the request with bodyTooLarge (0: no limit, but `fetch` holds at most
  // kMaxMemoryBodyBytes).
  std::uint64_t maxBodyBytes = 0;
  // Called on the calling thread with each header of every answer, redirects included (a hub's
  // 302 carries what only it knows about the file it redirects to), and the answer it belongs to.
  // Names keep their case.
  std::function<void(const AnswerHead& answer, std::string_view name, std::string_view value)> onHeader = {};
  // Called on the calling thread with each piece of the content, in order, before it is stored (a
  // caller may check or hash the bytes, or stop the transfer by throwing). Never called with the
  // body of an answer whose status is outside 2xx.
  std::function<void(std::string_view bytes)> onBodyData = {};
};

struct Response {
  bool isHttp = false;      // false for file: URLs and other schemes
  long statusCode = -1;     // -1 when the answer was not HTTP
  std::string finalUrl;     // after redirects
  bool fromOrigin = true;   // the final answer's, as AnswerHead's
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

  // The whole body in memory, whatever the status (an error answer's as far as it is kept).
  Expected<DataResponse, TransportError> fetch(const Request& request, std::stop_token stop = {});

  // Streams the body into `file` (created or truncated), whatever the status (an error answer's as
  // far as it is kept). On a transport error the file is removed.
  Expected<Response, TransportError> download(const Request& request, const std::filesystem::path& file,
                                              std::stop_token stop = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
