// The cost of one coordinator request through the worker's HTTP client
// (NewCurlHttpClient), against its floor: the same request written by hand
// on one kept-alive TCP socket, its answer read to the end of its
// Content-Length body. The coordinator double runs as a program of its own,
// so that the figures are the CPU of the calling thread alone
// (CLOCK_THREAD_CPUTIME_ID: user and system, the kernel's work for the
// socket included).
//
// Each kind of request is timed as N requests in a row on a kept-alive
// connection, several rounds, client and floor taking turns, each round on
// new connections; the median round is printed, in microseconds of thread
// CPU per request (and the user-space part of it, and how often a request
// put the thread to sleep), with the median of the rounds' ratios:
//   get            GET of the event feed, a small JSON answer
//   get streamed   GET of the task list handed to an on_body receiver
//   post 200 B     POST of a heartbeat with a 200-byte JSON body
//   post 4 KiB     the same with a 4 KiB body
//   mixed          heartbeat, feed, task list, commands, acknowledgement in
//                  turn, as in an idle pass: each request after another kind
//
// Requests in a row find the caches warm with what the one before used. In
// an idle pass the worker does much else between two requests (agent host
// calls, transcripts, JSON): --cold writes over 8 MiB of memory before each
// request, outside the time taken, so that each finds the caches as one in
// a pass does (each request is then timed alone, the clock read included).
//
//   http_bench [--rounds R] [--kind NAME] [--client-only | --floor-only] [--cold] [N]
//       N defaults to 2000 (300 with --cold), R to 7; --kind times that
//       kind alone, and --client-only and --floor-only time one side alone
//       (for a profile); the coordinator double is taken from the directory
//       of this program or $VELMORA_BIN_DIR
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_process.h"
#include "bench/hand_written_http.h"
#include "internal/platform/files.h"
#include "internal/platform/http.h"

namespace {

using namespace velmora;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "http_bench: %s\n", what.c_str());
  std::exit(1);
}

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// What this thread has spent so far: CPU, the user-space share of it, and
// its voluntary context switches (each a wait for the peer that put it to
// sleep).
struct Usage {
  double cpu = 0, user = 0, sleeps = 0;
};

Usage UsageNow() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return {ThreadCpu(), double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6, double(ru.ru_nvcsw)};
}


struct Kind {
  const char* name;
  std::vector<HttpRequest> cycle;  // sent in turn
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr char kUsage[] = "usage: http_bench [--rounds R] [--kind NAME] [--client-only | --floor-only] [--cold] [N]\n";

}  // namespace

int main(int argc, char** argv) {
  int n = 0, rounds = 7;
  std::string only;
  bool client_only = false, floor_only = false, cold = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--cold") {
      cold = true;
    } else if (arg == "--client-only") {
      client_only = true;
    } else if (arg == "--floor-only") {
      floor_only = true;
    } else if (arg == "--kind" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      n = std::max(1, std::atoi(arg.c_str()));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (client_only && floor_only) Die("--client-only and --floor-only leave nothing to time");
  if (n == 0) n = cold ? 300 : 2000;
  std::vector<char> evict(cold ? size_t(8) << 20 : 0);
  std::string bin = std::getenv("VELMORA_BIN_DIR") ? std::getenv("VELMORA_BIN_DIR") : "";
  if (bin.empty()) {
    std::string self = argv[0];
    bin = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  }
  char tmpl[] = "/tmp/velmora-http-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  pid_t coord = bench::Spawn({bin + "/coordinator-double", "--port", "0", "--quiet"}, dir + "/coord.out");
  const std::string listening = bench::FirstLine(dir + "/coord.out");
  if (coord < 0 || listening.rfind("listening on ", 0) != 0) Die("cannot start " + bin + "/coordinator-double");
  const std::string base = listening.substr(std::string("listening on ").size());

  const Context ctx = Context::Background();
  auto check = [](const Result<HttpResponse>& r, const std::string& what) {
    if (!r) Die(what + ": " + r.error().Text());
    if (r->status / 100 != 2) Die(what + ": " + r->status_text);
  };
  check(NewCurlHttpClient()->Do(ctx, {"POST", base + "/v1/federation/workers", {{"Content-Type", "application/json"}},
                       std::string(R"({"id":"bench","token":"bench-token"})")}),
        "registration");

  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Velmora-Worker", "bench"},
                                                                 {"Authorization", "Bearer bench-token"}};
  auto json_headers = auth;
  json_headers.emplace_back("Content-Type", "application/json");
  // A heartbeat body of about size bytes.
  auto heartbeat = [](size_t size) {
    std::string body = R"({"capacity":1,"running":0,"health":{"ok":true},"pad":")";
    body += std::string(size > body.size() + 2 ? size - body.size() - 2 : 0, 'x');
    body += "\"}";
    return body;
  };
  std::string streamed;
  auto receive = [&streamed](std::string_view piece) -> Status {
    streamed.append(piece);
    return Ok();
  };
  const HttpRequest get{"GET", base + "/v1/federation/events?since=0", auth, std::nullopt};
  HttpRequest tasks{"GET", base + "/v1/tasks", auth, std::nullopt};
  tasks.on_body = receive;
  const HttpRequest commands{"GET", base + "/v1/federation/commands", auth, std::nullopt};
  const HttpRequest post_small{"POST", base + "/v1/federation/workers/bench/heartbeat", json_headers, heartbeat(200)};
  const HttpRequest post_large{"POST", base + "/v1/federation/workers/bench/heartbeat", json_headers,
                               heartbeat(4096)};
  const HttpRequest ack{"POST", base + "/v1/federation/events/ack", json_headers, std::string(R"({"cursor":0})")};
  const std::vector<Kind> kinds = {
      {"get", {get}},
      {"get streamed", {tasks}},
      {"post 200 B", {post_small}},
      {"post 4 KiB", {post_large}},
      {"mixed", {post_small, get, tasks, commands, ack}},
  };

  std::printf("%d requests a round%s, median of %d rounds, per request: µs of thread CPU (of it in\n"
              "user space), and times the thread was put to sleep (voluntary context switches); ratio:\n"
              "median of the rounds' client/floor\n",
              n, cold ? ", each with the caches cold" : "", rounds);
  std::printf("%-14s %16s %16s %7s %8s %8s\n", "", "client", "floor", "ratio", "sleeps", "floor's");
  double sum_client = 0, sum_floor = 0;
  int timed = 0;
  for (const Kind& kind : kinds) {
    if (!only.empty() && only != kind.name) continue;
    ++timed;
    std::vector<Usage> client, floor;
    // Usage per request of n done by one().
    auto time = [&](auto one, std::vector<Usage>& out) {
      Usage sum;
      auto add = [&sum](const Usage& start, const Usage& end) {
        sum.cpu += end.cpu - start.cpu;
        sum.user += end.user - start.user;
        sum.sleeps += end.sleeps - start.sleeps;
      };
      if (cold) {
        for (int i = 0; i < n; ++i) {
          for (size_t at = 0; at < evict.size(); at += 64) ++evict[at];
          const Usage start = UsageNow();
          one(kind.cycle[size_t(i) % kind.cycle.size()]);
          add(start, UsageNow());
        }
      } else {
        const Usage start = UsageNow();
        for (int i = 0; i < n; ++i) one(kind.cycle[size_t(i) % kind.cycle.size()]);
        add(start, UsageNow());
      }
      out.push_back({sum.cpu * 1e6 / n, sum.user * 1e6 / n, sum.sleeps / n});
    };
    for (int round = 0; round < rounds; ++round) {
      // Each round on connections of its own, client and floor alike: how
      // much a request costs varies with the connection (which of the
      // double's threads serves it, and where it runs), and a median of
      // rounds on one connection would keep its luck. The untimed first
      // pass connects, and tells the client how long the double keeps an
      // idle connection, as the worker's first requests do.
      if (!floor_only) {
        auto client_http = NewCurlHttpClient();
        for (const HttpRequest& req : kind.cycle) check(client_http->Do(ctx, req), kind.name);
        time(
            [&](const HttpRequest& req) {
              streamed.clear();
              check(client_http->Do(ctx, req), kind.name);
            },
            client);
      }
      if (client_only) continue;
      bench::HandWrittenHttp hand(base);
      hand.Exchange(kind.cycle.front());
      time(
          [&](const HttpRequest& req) {
            if (hand.Exchange(req) / 100 != 2) Die("floor: not a success");
          },
          floor);
    }
    if (client.empty()) client.push_back({});
    if (floor.empty()) floor.push_back({});
    auto median = [](const std::vector<Usage>& v, double Usage::*field) {
      std::vector<double> values;
      for (const Usage& u : v) values.push_back(u.*field);
      return Median(values);
    };
    const double c = median(client, &Usage::cpu), f = median(floor, &Usage::cpu);
    sum_client += c;
    sum_floor += f;
    // The ratio of each round's pair, client and floor measured back to
    // back: steadier than the ratio of the medians on a busy machine.
    std::vector<double> rounds_cpu, ratios;
    for (size_t i = 0; i < client.size(); ++i) {
      rounds_cpu.push_back(client[i].cpu);
      if (i < floor.size() && floor[i].cpu > 0) ratios.push_back(client[i].cpu / floor[i].cpu);
    }
    // The kernel splits a thread's CPU into user and system time by where
    // its clock ticks fell: right over many requests in a row, not over
    // single requests with the cache thrashing between them.
    auto user = [&](const std::vector<Usage>& v) {
      char text[16] = "     -";
      if (!cold) std::snprintf(text, sizeof text, "%6.1f", median(v, &Usage::user));
      return std::string(text);
    };
    std::printf("%-14s %7.1f (%s) %7.1f (%s) %7.2f %8.2f %8.2f   (client rounds %.1f..%.1f)\n", kind.name, c,
                user(client).c_str(), f, user(floor).c_str(), ratios.empty() ? 0.0 : Median(ratios),
                median(client, &Usage::sleeps), median(floor, &Usage::sleeps),
                *std::min_element(rounds_cpu.begin(), rounds_cpu.end()),
                *std::max_element(rounds_cpu.begin(), rounds_cpu.end()));
  }
  if (timed == 0) Die("no kind of request named \"" + only + "\"");
  if (timed > 1) {
    std::printf("%-14s %16.1f %16.1f %7.2f\n", "mean", sum_client / timed, sum_floor / timed,
                sum_floor > 0 ? sum_client / sum_floor : 0.0);
  }

  kill(coord, SIGTERM);
  waitpid(coord, nullptr, 0);
  (void)RemoveAll(dir);
  return 0;
}
