// HTTP client over libcurl. One HttpClient keeps its connection alive, so
// requests to the same coordinator reuse it. A request aborts as soon as its
// context ends. Not safe for concurrent use: give each thread its own client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // When set, the body of a 2xx answer is handed to it piece by piece as it
  // arrives and HttpResponse::body stays empty; max_body does not apply, the
  // receiver bounds what it keeps. The body of any other answer is kept as
  // usual. An error it returns ends the transfer and is the request's error.
  std::function<Status(std::string_view piece)> on_body = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "401 Unauthorized": code, blank, reason phrase (standard one when none sent)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Bounds of one request; a zero duration means no bound. They keep a server
// that stops answering from holding the caller beyond them.
struct HttpLimits {
  Duration connect_timeout = std::chrono::seconds(10);
  Duration total_timeout = std::chrono::seconds(60);
  size_t max_body = size_t(64) << 20;  // a longer answer fails the request
};

// In the cause chain of a failed request other than GET or HEAD that may
// have reached the peer, and been acted on, before the failure (the
// connection dropped after the request went out, the answer was cut off).
// Such a request is never sent again inside the call; whether to send it
// again is the caller's decision. A request whose context ended wraps the
// context's error instead, and may have reached the peer just the same.
extern const Error ErrMaybeSent;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Transport failures (refused, timeout, cancelled, body too large, an
  // answer that is not HTTP or is cut off) are errors; any HTTP status is a
  // response. Error texts name the request as `Post "URL": cause` and never
  // hold header values. When ctx ends first the error wraps ErrCanceled or
  // ErrDeadlineExceeded. Header names or values that could split the request
  // (CR, LF, NUL) are refused before anything is sent.
  [[nodiscard]] virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// A client over libcurl that keeps connections alive between its requests.
// A request other than GET or HEAD reuses a kept connection only while the
// server's announced idle time (Keep-Alive: timeout=N) makes it known alive,
// and reaches the peer at most once per call. Only http and https URLs are
// accepted; redirects are not followed; local addresses bypass any proxy
// from the environment.
std::unique_ptr<HttpClient> NewCurlHttpClient(HttpLimits limits = {});

// The standard reason phrase for a status code ("Not Found"), "" when unknown.
const char* StatusReason(int code);

}  // namespace velmora
