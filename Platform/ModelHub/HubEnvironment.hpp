#pragma once
// Where model-hub requests go and what they carry, shared by every hub client in the program:
// the hub's base address (set by the program, or REGISTRY_URL / MODEL_REGISTRY_URL, read afresh
// at every use), the access token (HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN)
// and the proxies of https_proxy / http_proxy (lower case only).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Http/HttpSession.hpp"

namespace platform::modelhub {

// The public hub's address, the last fallback of hubBaseURL().
inline constexpr std::string_view publicHubURL = "https://huggingface.co";

// The first of: the address the program set, REGISTRY_URL, MODEL_REGISTRY_URL, publicHubURL.
// A variable set to an empty value counts as set.
std::string hubBaseURL();
// Takes effect at the next address read.
void setHubBaseURL(std::string url);

// The first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN that is set (an empty
// value counts), read at every call; none when no variable is set.
std::optional<std::string> hubToken();

// What the user has to do when the hub refuses `repo` with `status` (401 or 403), as a sentence
// that names the repository: without a token, set one; with a token the hub refused (401), check
// it; with a token the hub knows (403), the account has not accepted the repository's conditions.
std::string authorizationAdvice(std::string_view repo, long status, bool tokenSent);

// Receives what the proxy readers have to say; `warning` is false for informational lines.
// Texts never hold a user name or password.
using ProxyLog = std::function<void(bool warning, const std::string& text)>;

// A proxy from a URL with a host and an explicit port; `type` is "HTTPS" or "HTTP". A bad text
// logs a warning and gives none.
std::optional<http::Proxy> parseProxyURL(std::string_view text, std::string_view type, const ProxyLog& log = {});
// Proxies from https_proxy and http_proxy; none when neither gives one.
std::optional<http::ProxySettings> proxySettingsFromEnvironment(const ProxyLog& log = {});

}  // namespace platform::modelhub
