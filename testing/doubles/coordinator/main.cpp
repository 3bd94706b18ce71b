// coordinator-double: the in-memory coordinator as a program, for the demo
// and for end-to-end tests that run the real worker binary. It prints
// "listening on http://127.0.0.1:PORT" as its first line of standard output,
// logs one line per request on standard error and runs until SIGINT or
// SIGTERM. Tests steer it through the "/_double/" endpoints.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <algorithm>

#include "testing/doubles/coordinator/coordinator_double.h"

namespace {

// The signal handler does nothing but set this flag, since little else is allowed inside a
// handler. The loop at the end of main polls it and does the real shutdown on the main thread.
std::atomic<bool> g_stop{false};

extern "C" void OnStopSignal(int) { g_stop.store(true); }

constexpr char kUsage[] =
    "usage: coordinator-double [--port N] [--admit-token TOKEN] [--relet-released]\n"
    "                          [--events-page-size N] [--lease-ttl-seconds N] [--quiet]\n"
    "                          [--stable-capture-revisions] [--renew-grant-seconds N]\n"
    "                          [--chaos-share P] [--chaos-seed N] [--chaos-stall-ms N]\n"
    "  --chaos-share spoils that share (0 to 1) of the workers' requests: 5xx, stalls,\n"
    "  connections dropped before the request is acted on, garbage or a dropped\n"
    "  connection after it was; seeded\n"
    "  the admit token may also come from COORDINATOR_DOUBLE_ADMIT_TOKEN\n";

// Accepts a whole number of zero or more. stoll stops at the first non-digit, so the count of used
// characters is compared with the length: "12x" uses 2 of 3 and is refused. Text without digits,
// or too large for long long, throws and is refused too. After "-5" the result is false although
// out has been written.
bool ParseInt(const std::string& text, long long& out) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    out = std::stoll(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::CoordinatorOptions options;
  options.log_requests = true;
  // Read before the arguments, so --admit-token overrides the environment.
  if (const char* token = std::getenv("COORDINATOR_DOUBLE_ADMIT_TOKEN")) options.admit_token = token;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument only if it parses. Either way a failed condition falls through to
    // the last else, which names the flag: "--port 70000" parses, fails the range test, matches no
    // other branch and ends as a bad argument.
    auto value = [&](long long& out) {
      if (i + 1 >= argc || !ParseInt(argv[i + 1], out)) return false;
      ++i;
      return true;
    };
    long long n = 0;
    if (arg == "--port" && value(n) && n <= 65535) {
      options.port = int(n);
    } else if (arg == "--events-page-size" && value(n)) {
      options.events_page_size = size_t(n);
    } else if (arg == "--lease-ttl-seconds" && value(n) && n > 0) {
      options.lease_ttl_seconds = n;
    } else if (arg == "--admit-token" && i + 1 < argc) {
      options.admit_token = argv[++i];
    } else if (arg == "--relet-released") {
      options.relet_released = true;
    } else if (arg == "--stable-capture-revisions") {
      options.stable_capture_revisions = true;
    } else if (arg == "--renew-grant-seconds" && value(n) && n > 0) {
      options.renew_grant_seconds = n;
    } else if (arg == "--chaos-share" && i + 1 < argc) {
      char* end = nullptr;
      const char* text = argv[++i];
      double share = std::strtod(text, &end);
      // Refuses text without a number, trailing characters and values out of range. The range test
      // is written as a negation so that NaN, which fails both comparisons, is refused as well.
      if (end == text || *end != '\0' || !(share >= 0 && share <= 1)) {
        std::cerr << "coordinator-double: --chaos-share wants a number from 0 to 1, got " << text << "\n";
        return 2;
      }
      options.chaos_share = share;
    } else if (arg == "--chaos-seed" && value(n)) {
      options.chaos_seed = uint64_t(n);
    } else if (arg == "--chaos-stall-ms" && value(n)) {
      // Capped while still a long long, so the narrowing to int cannot overflow.
      options.chaos_stall_ms = int(std::min<long long>(n, 600000));
    } else if (arg == "--quiet") {
      options.log_requests = false;
    } else {
      std::cerr << "coordinator-double: bad argument " << arg << "\n" << kUsage;
      return 2;
    }
  }

  // Installed before the start, so a signal that arrives during it is kept in g_stop and ends the
  // wait loop at once.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the program

  velmora::testing::CoordinatorDouble coordinator(options);
  if (!coordinator.Start()) {
    std::cerr << "coordinator-double: cannot listen on 127.0.0.1:" << options.port << "\n";
    return 1;
  }
  // Printed once the start has succeeded; endl flushes, so a parent process reading a pipe sees
  // the line right away.
  std::cout << "listening on " << coordinator.url() << std::endl;
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  coordinator.Stop();
  return 0;
}
