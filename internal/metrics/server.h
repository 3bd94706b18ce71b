// The metrics server: /metrics serves the worker's series in the Prometheus
// text format, /healthz answers "ok" while the process serves. Its threads
// (two, and the acceptor) only read the metric set under its lock, never
// the worker's records. Bound to loopback unless the address names another
// IPv4 host; requests are bounded by the server (16 KiB, 10 s).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/metrics/metrics.h"
#include "internal/platform/error.h"

namespace velmora::metrics {

struct ListenAddress {
  std::string host;  // an IPv4 address
  int port = 0;      // 0: any free port
  std::string Text() const { return host + ":" + std::to_string(port); }
};

// Reads "[host:]port": "9464" and ":9464" listen on 127.0.0.1, so do
// "localhost:9464"; "0.0.0.0:9464" or "192.0.2.7:9464" on what they name.
// The port is decimal, 0 to 65535. Anything else fails with
// `want [host:]port, host an IPv4 address or localhost, got "<text>"`.
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view text);

class Server {
 public:
  // Serves m on addr until destroyed. On failure the error names the
  // address and why: "metrics: listen tcp 127.0.0.1:9464: bind: Address
  // already in use".
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(const ListenAddress& addr,
                                                             std::shared_ptr<const WorkerMetrics> m);
  // Stops serving; waits for the server's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where it listens, with the port it got when asked for 0.
  const ListenAddress& Address() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::metrics
