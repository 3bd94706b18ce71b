// HTTP client over libcurl. One HttpClient keeps a connection cache, so
// requests to the same coordinator reuse a kept-alive connection. A request
// aborts as soon as its context ends. Not safe for concurrent use: give each
// thread its own client.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "401 Unauthorized": code, blank, reason phrase (standard one when none sent)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpLimits {
  Duration connect_timeout = std::chrono::seconds(10);
  Duration total_timeout = std::chrono::seconds(60);
  size_t max_body = size_t(64) << 20;  // a longer answer fails the request
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Transport failures (refused, timeout, cancelled, body too large) are
  // errors; any HTTP status is a response.
  [[nodiscard]] virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

std::unique_ptr<HttpClient> NewCurlHttpClient(HttpLimits limits = {});

// The standard reason phrase for a status code ("Not Found"), "" when unknown.
const char* StatusReason(int code);

}  // namespace velmora
