#include "internal/platform/http.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace velmora {

const Error ErrMaybeSent = Error::Sentinel("the request may have been received");

namespace {

void EnsureCurlGlobal() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Where the user-info of a URL ("user:password@") ends, at its "@"; npos
// when it has none.
size_t UserInfoEnd(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string_view::npos;
  size_t host_start = scheme + 3;
  size_t host_end = url.find_first_of("/?#", host_start);
  size_t at = url.rfind('@', host_end == std::string_view::npos ? url.size() : host_end);
  return at != std::string_view::npos && at >= host_start ? at : std::string_view::npos;
}

// Go-style request naming in errors: `Post "http://host/path"`. A password in
// the URL's user-info is masked so that it never reaches a log line.
std::string Describe(const HttpRequest& req) {
  std::string method = req.method;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') method[i] = char(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') method[i] = char(c - 'A' + 'a');
  }
  std::string url = req.url;
  if (size_t at = UserInfoEnd(url); at != std::string::npos) {
    size_t colon = url.find(':', url.find("://") + 3);
    if (colon != std::string::npos && colon < at) url.replace(colon + 1, at - colon - 1, "xxxxx");
  }
  std::string out = method + " \"";
  for (char c : url) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool HasHeader(const HttpRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
}

std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Transfer {
  // Set for a request that must reach the peer at most once: libcurl may
  // not send it a second time (see OnPrereq).
  bool single_attempt = false;
  int attempts = 0;  // times libcurl was about to send the request
  size_t max_body = 0;
  bool too_large = false;
  const std::function<Status(std::string_view)>* on_body = nullptr;
  Error on_body_error;
  std::string body;
  std::map<std::string, std::string> headers;
  int line_code = 0;
  std::string reason;
  bool head_complete = false;  // the blank line after the last status line arrived
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->on_body != nullptr && t->line_code >= 200 && t->line_code <= 299) {
    Status st = (*t->on_body)(std::string_view(data, n));
    if (st) return n;
    t->on_body_error = st.error();
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line = TrimAscii(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx answers): start over.
    t->headers.clear();
    t->head_complete = false;
    t->line_code = 0;
    t->reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      int value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') {
          value = 0;
          break;
        }
        value = value * 10 + (c - '0');
      }
      t->line_code = value;
      if (sp2 != std::string_view::npos) t->reason = std::string(TrimAscii(rest.substr(sp2 + 1)));
    }
    return n;
  }
  if (line.empty()) {
    t->head_complete = true;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = TrimAscii(line.substr(colon + 1));
  auto [it, inserted] = t->headers.try_emplace(Lower(TrimAscii(line.substr(0, colon))));
  if (!inserted) it->second += ", ";
  it->second += value;
  return n;
}

// Called by libcurl on a connection just made or reused, right before it
// writes the request. libcurl sends a request again, unasked, when a reused
// connection dies before any answer byte (the server may have received it
// and acted on it): a second call for one request is that resend, refused
// here for a request that must reach the peer at most once.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts > 1 && t->single_attempt) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

// "scheme://host:port" of a URL, lower-case: what libcurl matches a kept
// connection by.
std::string Origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return Lower(url);
  size_t end = url.find_first_of("/?#", scheme + 3);
  return Lower(url.substr(0, end));
}

// The idle time after which the server says it closes a kept connection
// ("Keep-Alive: timeout=5, max=100"); nullopt when it does not say.
std::optional<Duration> IdleLimit(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("keep-alive");
  if (it == headers.end()) return std::nullopt;
  const std::string& value = it->second;
  constexpr std::string_view kTimeout = "timeout=";
  auto found = std::search(value.begin(), value.end(), kTimeout.begin(), kTimeout.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  if (found == value.end()) return std::nullopt;
  const size_t at = size_t(found - value.begin());
  long seconds = 0;
  bool digits = false;
  for (size_t i = at + 8; i < value.size() && value[i] >= '0' && value[i] <= '9' && seconds < 86400; ++i) {
    seconds = seconds * 10 + (value[i] - '0');
    digits = true;
  }
  if (!digits || seconds <= 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// Requests to the local machine never go through a proxy, whatever the
// environment says; the user's own exclusions are kept.
constexpr std::string_view kLocalNoProxy = "localhost,127.0.0.1,::1";

// The user's own exclusions from the environment ("" when none).
std::string_view UserNoProxy() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whether a request goes out as libcurl's GET or HEAD, without a body; any
// other is sent as a POST (under its own method name if not "POST").
bool WithoutBody(const HttpRequest& req) { return (req.method == "GET" || req.method == "HEAD") && !req.body; }

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpLimits limits) : limits_(limits) {
    EnsureCurlGlobal();
    DropConnections();
  }
  ~CurlHttpClient() override {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    easy_.reset();  // before the header lists it points to
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override;

 private:
  // Whether a request that changes something may go on the kept
  // connection to origin: only while it is well inside the idle time its
  // server announced, so that the server cannot be closing it as the
  // request goes out, and the server has neither hung up nor reset it.
  bool KnownAlive(const std::string& origin, Clock::time_point now) const;
  // Closes the kept connection, if any: libcurl has no call that closes an
  // idle connection, so the multi handle that keeps it is made anew.
  void DropConnections();
  // The handle, with the options that are the same for every request set;
  // nullptr when libcurl cannot make one.
  CURL* Handle();
  // The header list libcurl sends for req (validated already).
  curl_slist* HeaderList(const HttpRequest& req);

  HttpLimits limits_;
  EasyPtr easy_;
  // Whether easy_ may hold anything from an earlier request beyond the
  // options every request sets anew (see Handle).
  bool easy_dirty_ = true;
  // The user's exclusions from a proxy set on easy_ with the local ones.
  bool no_proxy_set_ = false;
  std::string no_proxy_user_;
  CURLM* multi_ = nullptr;  // owns the cache of kept-alive connections
  // The connection libcurl kept after the last request, if it kept one.
  struct Kept {
    std::string origin;  // "" when none
    curl_socket_t socket = CURL_SOCKET_BAD;
    Clock::time_point idle_since;
  } kept_;
  // The idle limit each server announced on its last answer.
  std::map<std::string, Duration> idle_limits_;
  // The header lists of the last few requests, the latest first: a worker
  // sends the same few sets of headers over and over.
  struct Headers {
    std::vector<std::pair<std::string, std::string>> fields;  // as the request had them
    bool without_body = false;
    SlistPtr list;
  };
  std::vector<Headers> header_lists_;
  std::vector<curl_waitfd> wait_fds_;
};

void CurlHttpClient::DropConnections() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = curl_multi_init();
  kept_ = {};
  // One kept connection: requests run one at a time, mostly to one server,
  // and with a single cached connection the one libcurl reuses is the one
  // kept_ describes (a newer one evicts the older as it is kept).
  if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
}

bool CurlHttpClient::KnownAlive(const std::string& origin, Clock::time_point now) const {
  if (kept_.origin != origin) return false;
  auto limit = idle_limits_.find(origin);
  // Half the limit: the server's clock starts a little before ours, and a
  // request must arrive before the server gives up waiting for it.
  if (limit == idle_limits_.end() || now - kept_.idle_since >= limit->second / 2) return false;
  // An idle connection is readable or in error once the peer hung up or
  // reset it. libcurl looks too, but takes a reset one for alive.
  pollfd p{kept_.socket, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

// One handle for every request: libcurl keeps its buffers between them, and
// the options that never change are set once. Every request sets all the
// others itself (Do), to its own value or libcurl's default, so that none is
// left over from the one before. After a request that did not simply
// succeed (it failed, was sent twice, or was answered other than 2xx), or
// that had credentials in its URL, the handle is reset first: libcurl keeps
// state of a transfer that only a reset clears, such as its count of resends
// (it gives up after five, counted across transfers until a reset) or what
// it learnt about authentication.
CURL* CurlHttpClient::Handle() {
  if (!easy_) {
    easy_.reset(curl_easy_init());
    if (!easy_) return nullptr;
    easy_dirty_ = true;
  }
  CURL* h = easy_.get();
  if (easy_dirty_) {
    curl_easy_reset(h);
    no_proxy_set_ = false;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Removing a transfer that is still resolving a name would otherwise wait
    // for the resolver thread, so a hung DNS lookup would hold a cancelled
    // request (and the stop) until it returns.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
    if (limits_.connect_timeout > Duration::zero())
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, Millis(limits_.connect_timeout)));
    if (limits_.total_timeout > Duration::zero())
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(limits_.total_timeout)));
    easy_dirty_ = false;
  }
  // The environment is read for every request, as libcurl reads its proxy
  // settings; the list is set again only when it changed.
  const std::string_view user = UserNoProxy();
  if (!no_proxy_set_ || user != no_proxy_user_) {
    std::string list(kLocalNoProxy);
    if (!user.empty()) {
      list += ',';
      list += user;
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, list.c_str());  // libcurl keeps a copy
    no_proxy_user_ = user;
    no_proxy_set_ = true;
  }
  return h;
}

curl_slist* CurlHttpClient::HeaderList(const HttpRequest& req) {
  const bool without_body = WithoutBody(req);
  for (size_t i = 0; i < header_lists_.size(); ++i) {
    Headers& cached = header_lists_[i];
    if (cached.without_body != without_body || cached.fields != req.headers) continue;
    std::rotate(header_lists_.begin(), header_lists_.begin() + ptrdiff_t(i), header_lists_.begin() + ptrdiff_t(i) + 1);
    return header_lists_.front().list.get();
  }
  SlistPtr headers;
  auto add_header = [&headers](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return nullptr;
  }
  // libcurl's own additions, removed unless the caller set them. It adds
  // "Expect" and "Content-Type" only to a request with a body.
  for (const char* name : {"Expect", "Accept", "Content-Type"}) {
    if (without_body && std::string_view(name) != "Accept") continue;
    if (!HasHeader(req, name) && !add_header(std::string(name) + ":")) return nullptr;
  }
  // At most four lists. easy_ may still point to the one dropped, but only
  // until the request sets its own: libcurl reads it during a transfer.
  if (header_lists_.size() == 4) header_lists_.pop_back();
  header_lists_.insert(header_lists_.begin(), Headers{req.headers, without_body, std::move(headers)});
  return header_lists_.front().list.get();
}

Result<HttpResponse> CurlHttpClient::Do(const Context& ctx, const HttpRequest& req) {
  // The request's name, for error texts only.
  auto what = [&req] { return Describe(req); };
  if (Error e = ctx.Err()) return Fail(Wrap(what(), e));
  if (req.method.empty()) return Fail(what() + ": missing method");

  for (const auto& [name, value] : req.headers) {
    // Only the name goes into the error: values carry tokens.
    if (!ValidHeaderName(name)) return Fail(what() + ": invalid header field name \"" + name + "\"");
    if (!ValidHeaderValue(value)) return Fail(what() + ": invalid header field value for \"" + name + "\"");
  }
  curl_slist* headers = HeaderList(req);
  if (headers == nullptr) return Fail(what() + ": out of memory");

  CURL* h = Handle();
  if (h == nullptr) return Fail(what() + ": cannot initialise libcurl");
  // Until the request has simply succeeded.
  easy_dirty_ = true;
  Transfer t;
  t.max_body = limits_.max_body;
  const std::string origin = Origin(req.url);
  if (req.on_body) t.on_body = &req.on_body;

  // Every option that differs between requests is set here, for every
  // request (see Handle).
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // A streamed answer is bounded by its receiver; the limit on the body of
  // any other answer is applied as it arrives. 0 is libcurl's "no limit".
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(req.on_body ? 0 : limits_.max_body));
  bool fresh = false;
  if (WithoutBody(req)) {
    // libcurl's defaults, then the method: setting the fields makes the
    // method a POST, and HTTPGET or NOBODY makes it what it is.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
  } else {
    static const char kEmpty[] = "";
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kEmpty);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method != "POST" ? req.method.c_str() : nullptr);
    // A request that changes something (a completion, a release) reaches
    // the peer at most once per call: it is never sent a second time, and
    // it goes on a kept connection only while that one is known alive, so
    // that a connection the server is closing cannot turn it into a "maybe
    // sent" failure; one that may not be is closed first. A server that
    // never said how long it keeps an idle connection may close it at any
    // moment: there such a request has a connection of its own, closed
    // after the answer, and the one kept stays for reads. Reads (GET) may
    // be sent again on a fresh connection and reuse whatever libcurl keeps.
    t.single_attempt = true;
    if (!idle_limits_.contains(origin)) {
      fresh = true;
    } else if (!KnownAlive(origin, Clock::now())) {
      DropConnections();
    }
  }
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, fresh ? 1L : 0L);

  if (multi_ == nullptr) return Fail(what() + ": cannot initialise libcurl");
  if (curl_multi_add_handle(multi_, h) != CURLM_OK) return Fail(what() + ": cannot start transfer");

  bool done = false;
  bool waited = false;  // wait_fds_ holds the context's
  CURLcode result = CURLE_OK;
  Error ctx_err;
  std::string multi_err;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      multi_err = curl_multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done) break;
    if (Error e = ctx.Err()) {
      ctx_err = e;
      break;
    }
    if (!waited) {
      wait_fds_.clear();
      for (int fd : ctx.WaitFds()) wait_fds_.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});
      waited = true;
    }
    // libcurl shortens the wait to its own timers; the cap only bounds the
    // time between deadline checks when the context has none.
    int timeout = PollTimeoutMs(ctx.GetDeadline(), std::nullopt);
    if (timeout < 0 || timeout > 1000) timeout = 1000;
    mc = curl_multi_poll(multi_, wait_fds_.data(), static_cast<unsigned>(wait_fds_.size()), timeout, nullptr);
    if (mc != CURLM_OK) {
      multi_err = curl_multi_strerror(mc);
      break;
    }
    if (Error e = ctx.Err()) {
      ctx_err = e;
      break;
    }
  }
  // libcurl has returned the connection of a finished transfer to its cache
  // or closed it; which one, it tells while the transfer is still added.
  curl_socket_t kept_socket = CURL_SOCKET_BAD;
  if (done) curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &kept_socket);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi_, h);
  if (kept_socket == CURL_SOCKET_BAD) {
    kept_ = {};
  } else {
    kept_.origin = origin;
    kept_.socket = kept_socket;
    kept_.idle_since = Clock::now();
  }
  if (done && t.head_complete) {
    if (auto limit = IdleLimit(t.headers)) {
      idle_limits_[origin] = *limit;
    } else {
      idle_limits_.erase(origin);
    }
  }

  // Once libcurl began to send it, a failed request that changes something
  // may have been received and acted on; the caller decides what to do.
  auto failed = [&](std::string cause) {
    std::string text = what() + ": " + cause;
    return Fail(t.single_attempt && t.attempts > 0 ? WrapWith(ErrMaybeSent, std::move(text)) : Error(std::move(text)));
  };
  if (!ctx_err && !(done && result == CURLE_OK)) ctx_err = ctx.Err();
  if (ctx_err) return Fail(Wrap(what(), ctx_err));
  if (!multi_err.empty()) return failed(multi_err);
  if (t.on_body_error) return Fail(Wrap(what(), t.on_body_error));
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return failed("response body larger than " + std::to_string(limits_.max_body) + " bytes");
  if (result == CURLE_ABORTED_BY_CALLBACK && t.attempts > 1)
    return failed("connection closed before an answer; the request is not sent again");
  if (result != CURLE_OK) return failed(curl_easy_strerror(result));
  // libcurl takes a head cut off by the server for a complete answer.
  if (!t.head_complete) return failed("unexpected EOF");

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  HttpResponse resp;
  resp.status = static_cast<int>(code);
  // Sent once without credentials, answered with a success: nothing of it
  // stays in the handle that the next request's options do not set anew.
  easy_dirty_ = t.attempts != 1 || resp.status < 200 || resp.status > 299 || UserInfoEnd(req.url) != std::string::npos;
  std::string reason = t.line_code == resp.status ? t.reason : std::string();
  if (reason.empty()) reason = StatusReason(resp.status);
  resp.status_text = std::to_string(resp.status);
  if (!reason.empty()) {
    resp.status_text += ' ';
    resp.status_text += reason;
  }
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace

std::unique_ptr<HttpClient> NewCurlHttpClient(HttpLimits limits) {
  return std::make_unique<CurlHttpClient>(limits);
}

const char* StatusReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace velmora
