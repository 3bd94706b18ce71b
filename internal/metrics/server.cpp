#include "internal/metrics/server.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cstring>
#include <exception>
#include <vector>

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include "internal/platform/socket.h"
#include "internal/platform/text.h"

namespace velmora::metrics {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr char kHealthBody[] = "ok\n";

Error BadAddress(std::string_view text) {
  return Error("want [host:]port, host an IPv4 address or localhost, got " + Quote(text));
}

// /healthz is answered before the exporter sees the request; every other
// path goes on to it (and /metrics is its only one).
int BeginRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr || info->local_uri == nullptr || std::strcmp(info->local_uri, "/healthz") != 0) return 0;
  const size_t n = sizeof kHealthBody - 1;
  mg_send_http_ok(conn, "text/plain; charset=utf-8", static_cast<long long>(n));
  if (info->request_method == nullptr || std::strcmp(info->request_method, "HEAD") != 0) mg_write(conn, kHealthBody, n);
  return 200;
}

// The server's complaints are not logged: what fails at start is reported
// through Start's error, and a peer's bad request is its own affair.
int QuietLog(const mg_connection*, const char*) { return 1; }

// Threads started while this lives inherit a mask that blocks every
// signal, so that the stop signals reach the loop's thread and no server
// thread is interrupted by them.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  std::string_view host, port = text;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return Fail(BadAddress(text));
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(BadAddress(text));
    number = number * 10 + (c - '0');
  }
  if (number > 65535) return Fail(BadAddress(text));
  ListenAddress addr;
  addr.port = number;
  if (host.empty() || host == "localhost") {
    addr.host = kLoopback;
    return addr;
  }
  // inet_pton takes only the dotted quad: no "1.2.3", no octal, no names,
  // and nothing the server would read as more options (",", "s", "r").
  in_addr parsed;
  const std::string host_text(host);
  if (::inet_pton(AF_INET, host_text.c_str(), &parsed) != 1) return Fail(BadAddress(text));
  addr.host = host_text;
  return addr;
}

struct Server::Impl {
  ListenAddress addr;
  std::shared_ptr<prometheus::Collectable> collectable;
  std::unique_ptr<prometheus::Exposer> exposer;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

const ListenAddress& Server::Address() const { return impl_->addr; }

Result<std::unique_ptr<Server>> Server::Start(const ListenAddress& addr, std::shared_ptr<const WorkerMetrics> m) {
  const std::string prefix = "metrics: listen tcp " + addr.Text();
  auto impl = std::make_unique<Impl>();
  impl->addr = addr;
  impl->collectable = m->Collectable();
  CivetCallbacks callbacks;
  callbacks.begin_request = BeginRequest;
  callbacks.log_message = QuietLog;
  const std::vector<std::string> options = {
      "listening_ports", addr.Text(), "num_threads", "2", "request_timeout_ms", "10000", "max_request_size", "16384",
  };
  std::string failure;
  try {
    SignalsBlocked blocked;
    impl->exposer = std::make_unique<prometheus::Exposer>(options, &callbacks);
    impl->exposer->RegisterCollectable(impl->collectable);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // The server says only that it could not start; a bind of our own
    // says why (the port is taken, the address is not this machine's).
    auto probe = ListenTCP(addr.Text());
    if (!probe) return Fail(Wrap("metrics", probe.error()));
    return Fail(Wrap(prefix, Error(failure)));
  }
  const std::vector<int> ports = impl->exposer->GetListeningPorts();
  if (!ports.empty()) impl->addr.port = ports.front();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace velmora::metrics
