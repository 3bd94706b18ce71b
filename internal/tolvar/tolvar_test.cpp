/*
 * Runs Client against TolvarDouble, a scripted host on a Unix socket or on TCP, and checks the
 * address rules and the in-memory maps without a host. Each ClientTest case starts its own host
 * and client, so request ids begin at 1 and the recorded requests belong to that case alone. A
 * fault set for a method shapes the host's reply, and the test then checks the result, the exact
 * error text where it is fixed, and whether the error wraps ErrProtocol. Several tests also
 * measure elapsed time, with bounds chosen to lie between the outcome wanted and the one ruled
 * out.
 */
#include "internal/tolvar/tolvar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/temp_dir.h"

namespace velmora::tolvar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using velmora::testing::TempDir;
using velmora::testing::TolvarDouble;
using velmora::testing::TolvarFault;

class ClientTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so no test runs with a null client_.
  void SetUp() override {
    auto host = TolvarDouble::Start(dir_.Path("tolvar.sock"));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    client_ = New(host_->address());
  }

  // Raw lines the host received, in order.
  std::vector<std::string> RawRequests() const {
    std::vector<std::string> out;
    for (const auto& r : host_->Requests()) out.push_back(r.raw);
    return out;
  }

  // Members are destroyed in reverse order: the client first, then the host, and last the
  // directory that holds the host's socket.
  TempDir dir_;
  std::unique_ptr<TolvarDouble> host_;
  std::unique_ptr<Client> client_;
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Covers the id counter and both ways of giving no parameters. The refused second call still uses
// up id 2, so the third request carries 3, and a null pointer and a null JSON value both go out as
// an empty object.
TEST_F(ClientTest, RequestLinesCountIdsAndSendParamsAsSortedObject) {
  EXPECT_EQ(client_->Timeout, seconds(10));
  ASSERT_TRUE(client_->Call(Context::Background(), "ping", nullptr));
  json::Value params = {{"text", "<a&b>"}, {"pane_id", "p1"}};
  EXPECT_FALSE(client_->Call(Context::Background(), "pane.send_text", &params));  // unknown pane
  json::Value null_params;
  ASSERT_TRUE(client_->Call(Context::Background(), "ping", &null_params));

  EXPECT_EQ(RawRequests(), (std::vector<std::string>{
                               "{\"id\":\"1\",\"method\":\"ping\",\"params\":{}}\n",
                               "{\"id\":\"2\",\"method\":\"pane.send_text\",\"params\":{\"pane_id\":"
                               "\"p1\",\"text\":\"\\u003ca\\u0026b\\u003e\"}}\n",
                               "{\"id\":\"3\",\"method\":\"ping\",\"params\":{}}\n",
                           }));
}

TEST_F(ClientTest, ErrorReplyWrapsProtocolErrorWithTheHostMessage) {
  json::Value params = {{"pane_id", "p9"}};
  // Filled beforehand to show that an error reply returns before the result place is written.
  std::string raw = "untouched";
  auto st = client_->Call(Context::Background(), "pane.get", &params, &raw);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tolvar protocol error: pane not found: p9");
  EXPECT_TRUE(IsError(st.error(), ErrProtocol));
  EXPECT_EQ(raw, "untouched");
}

// Replies scripted byte for byte: how each one decodes.
TEST_F(ClientTest, ReplyDecoding) {
  struct Case {
    const char* name;
    const char* reply;
    bool ok;
    const char* raw_result;  // on success: what the result place holds
    bool protocol;           // on failure: wraps ErrProtocol
    const char* text;        // on failure: exact text, when fixed
  };
  // An id must be a string but is not compared with the one sent, so "99" passes. An empty error
  // object still counts as an error, with an empty message after the colon. Junk after the value
  // is cut off where the outer brace closes. The garbage text starts with t, so the scanner first
  // takes it for a literal, and a later check refuses it. The last two differ in whether any byte
  // of a value came before the stream ended: "unexpected EOF" if so, "EOF" if not.
  static const Case kCases[] = {
      {"error null is success", R"({"id":"1","error":null,"result":{"a": [1, 2]}})", true,
       R"({"a": [1, 2]})", false, nullptr},
      {"other id accepted", R"({"id":"99","result":true})", true, "true", false, nullptr},
      {"missing result leaves place", R"({"id":"1"})", true, "untouched", false, nullptr},
      {"null result", R"({"id":"1","result":null})", true, "null", false, nullptr},
      {"no newline, junk after value", "{\"id\":\"1\",\"result\":7}trailing junk", true, "7",
       false, nullptr},
      {"leading white space", " \r\n\t{\"id\":\"1\",\"result\":\"x\"}\n", true, "\"x\"", false,
       nullptr},
      {"error with result", R"({"id":"1","result":{"ok":true},"error":{"code":"x","message":"busy pane"}})",
       false, nullptr, true, "tolvar protocol error: busy pane"},
      {"error without message", R"({"id":"1","error":{}})", false, nullptr, true,
       "tolvar protocol error: "},
      {"numeric id", R"({"id":1,"result":{}})", false, nullptr, false, nullptr},
      {"numeric error code", R"({"id":"1","error":{"code":7,"message":"m"}})", false, nullptr,
       false, nullptr},
      {"error is a string", R"({"id":"1","error":"bad"})", false, nullptr, false, nullptr},
      {"reply is null", "null", false, nullptr, false, nullptr},
      {"reply is an array", "[1,2]", false, nullptr, false, nullptr},
      {"garbage", "this is not json", false, nullptr, false, nullptr},
      {"cut off", R"({"id":"1","result":{"a")", false, nullptr, false, "unexpected EOF"},
      {"nothing", "", false, nullptr, false, "EOF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TolvarFault fault;
    fault.reply = c.reply;
    host_->SetFault("pane.get", fault);
    std::string raw = "untouched";
    json::Value params = {{"pane_id", "p1"}};
    // One client serves the whole table, so the ids it sends move on while most replies keep
    // saying "1".
    auto st = client_->Call(Context::Background(), "pane.get", &params, &raw);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Text());
    if (c.ok) {
      EXPECT_EQ(raw, c.raw_result);
      continue;
    }
    // Only a well-formed error reply wraps ErrProtocol; a reply that cannot be read or decoded
    // must not, or callers would take a broken exchange for a refusal.
    EXPECT_EQ(IsError(st.error(), ErrProtocol), c.protocol) << st.error().Text();
    if (c.text != nullptr) {
      EXPECT_EQ(st.error().Text(), c.text);
    }
    EXPECT_EQ(raw, "untouched");
  }
}

TEST_F(ClientTest, CallValueParsesResultAndLeavesItWithoutOne) {
  json::Value params = {{"cwd", "/base"}, {"path", "/wt/a"}};
  json::Value result;
  ASSERT_TRUE(client_->CallValue(Context::Background(), "worktree.create", &params, &result));
  EXPECT_EQ(result["root_pane"]["pane_id"], "p1");

  TolvarFault fault;
  // Without a result member the raw text stays empty, and DecodeResult returns before it touches
  // its target. A null result would differ: its text is not empty, so it would be parsed and would
  // replace the value.
  fault.reply = R"({"id":"2"})";
  host_->SetFault("pane.get", fault);
  json::Value kept = {{"kept", true}};
  ASSERT_TRUE(client_->CallValue(Context::Background(), "pane.get", &params, &kept));
  EXPECT_EQ(kept, (json::Value{{"kept", true}}));
}

TEST_F(ClientTest, CheckProtocol) {
  struct Case {
    const char* name;
    std::optional<json::Value> protocol;
    const char* want;
    const char* error;  // nullptr: passes
  };
  // Only a JSON string is unquoted; a number keeps its raw text, so 17.5 is reported as written
  // and does not match 17. An absent protocol and a null one both compare as empty, hence the same
  // message ending in "got ". With nothing wanted the ping must still succeed, but its answer is
  // not compared.
  static const Case kCases[] = {
      {"number", json::Value(17), "17", nullptr},
      {"string", json::Value("17"), "17", nullptr},
      {"other number", json::Value(18), "17", "tolvar protocol error: want 17, got 18"},
      {"other string", json::Value("16"), "17", "tolvar protocol error: want 17, got 16"},
      {"fraction is raw text", json::Value(17.5), "17", "tolvar protocol error: want 17, got 17.5"},
      {"only version", std::nullopt, "17", "tolvar protocol error: want 17, got "},
      {"null", json::Value(nullptr), "17", "tolvar protocol error: want 17, got "},
      {"nothing wanted", json::Value(3), "", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_->SetProtocol(c.protocol, "2.4.1");
    auto st = client_->CheckProtocol(Context::Background(), c.want);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_TRUE(IsError(st.error(), ErrProtocol));
  }
}

TEST_F(ClientTest, PingKeepsMembersAsRawText) {
  host_->SetProtocol(json::Value("17"), "1.0");
  auto ping = client_->Ping(Context::Background());
  ASSERT_TRUE(ping) << ping.error().Text();
  // The quotes belong to the raw text, four characters in all; CheckProtocol strips them, Ping
  // does not.
  EXPECT_EQ(ping->Protocol, "\"17\"");
  EXPECT_EQ(ping->Version, "\"1.0\"");

  // A ping whose exchange fails is returned unchanged.
  host_->SetFault("ping", TolvarFault{.refuse = "booting"});
  // The refusal comes back before any comparison, so the text names no wanted or received version.
  auto st = client_->CheckProtocol(Context::Background(), kProtocol);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tolvar protocol error: booting");
}

// Each broken exchange fails that call only; the next one works.
TEST_F(ClientTest, BrokenExchangesFailOnlyTheirCall) {
  struct Case {
    const char* name;
    TolvarFault fault;
    const char* text;  // exact text when fixed
  };
  // The huge reply exceeds the cap of 16 * 1048576 = 16777216 bytes and fails by size, whereas the
  // endless one is expected to run into the deadline before it reaches that cap. None of these is
  // an error reply from the host, so none wraps ErrProtocol.
  const Case kCases[] = {
      {"hang up", TolvarFault{.hang_up = true}, "EOF"},
      {"garbage", TolvarFault{.garbage = true}, nullptr},
      {"numeric id", TolvarFault{.numeric_id = true}, nullptr},
      {"huge reply", TolvarFault{.huge_bytes = kMaxReplyBytes + 1024},
       "tolvar: reply longer than 16777216 bytes"},
      {"endless reply", TolvarFault{.endless = true}, "read: i/o timeout"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TolvarFault fault = c.fault;
    fault.times = 1;
    host_->SetFault("pane.read", fault);
    json::Value params = {{"pane_id", "p1"}, {"source", "recent"}};
    // Only the endless reply should meet the deadline.
    const Duration deadline = c.fault.endless ? Duration(milliseconds(500)) : Duration(seconds(8));
    auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
    auto start = Clock::now();
    auto st = client_->Call(ctx, "pane.read", &params);
    cancel();
    ASSERT_FALSE(st);
    // One second of slack: the endless reply must fail within 1.5 s and the others within 9 s.
    EXPECT_LT(Clock::now() - start, deadline + seconds(1));
    EXPECT_FALSE(IsError(st.error(), ErrProtocol)) << st.error().Text();
    if (c.text != nullptr) {
      EXPECT_EQ(st.error().Text(), c.text);
    }
    // Goes over a new connection, so nothing left unread from the broken exchange can reach it.
    EXPECT_TRUE(client_->CheckProtocol(Context::Background(), kProtocol));
  }
}

TEST_F(ClientTest, LargeReplyUnderTheCapIsReadWhole) {
  // Half the cap. At no more than 64 KiB a read, the reply needs over 128 reads, so the scanner
  // has to carry its nesting and string state from one to the next.
  host_->SetFault("pane.read", TolvarFault{.huge_bytes = size_t(8) << 20});
  json::Value params = {{"pane_id", "p1"}};
  json::Value result;
  ASSERT_TRUE(client_->CallValue(Context::Background(), "pane.read", &params, &result));
  EXPECT_EQ(result["text"].get<std::string>().size(), size_t(8) << 20);
}

// The reply ends the read even while the host keeps the connection open.
TEST_F(ClientTest, ReplyWithoutNewlineOnOpenConnectionEndsTheRead) {
  // The outer brace brings the nesting depth back to zero, which ends the value. A read that
  // waited for a newline or for the host to close would take the 5 s linger and miss the 2 s bound
  // below.
  host_->SetFault("ping", TolvarFault{.reply = R"({"id":"1","result":{"protocol":17}})",
                                      .linger = seconds(5)});
  auto start = Clock::now();
  EXPECT_TRUE(client_->CheckProtocol(Context::Background(), kProtocol));
  EXPECT_LT(SecondsSince(start), 2.0);
}

TEST_F(ClientTest, ContextDeadlineBoundsTheExchange) {
  host_->SetFault("ping", TolvarFault{.delay = seconds(8), .times = 1});
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(3));
  auto start = Clock::now();
  auto st = client_->CheckProtocol(ctx, kProtocol);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsError(st.error(), ErrProtocol));
  // The lower bound shows that the call waited for its 3 s deadline instead of failing at once;
  // the upper one lies below both the host's 8 s delay and the client's 10 s Timeout.
  EXPECT_GE(SecondsSince(start), 2.9);
  EXPECT_LT(SecondsSince(start), 5.0);
}

TEST_F(ClientTest, TimeoutBoundsOnlyCallsWithoutDeadline) {
  client_->Timeout = milliseconds(300);
  host_->SetFault("ping", TolvarFault{.delay = milliseconds(900)});
  auto start = Clock::now();
  EXPECT_FALSE(client_->Ping(Context::Background()));
  // Lies between the 0.3 s Timeout and the 0.9 s delay, so a call that waited for the reply would
  // fail here.
  EXPECT_LT(SecondsSince(start), 0.8);

  // A longer caller deadline wins over Timeout; cancelling does not interrupt.
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(3));
  // Cancelled before the call on purpose: an exchange asks the context only for its deadline, so
  // the ping still has its 3 s and can wait out a delay three times as long as Timeout.
  cancel();
  auto ping = client_->Ping(ctx);
  EXPECT_TRUE(ping) << ping.error().Text();
}

TEST_F(ClientTest, ConnectionFailureIsReturnedAndCounterAdvances) {
  auto missing = New(dir_.Path("missing.sock"));
  auto st = missing->Call(Context::Background(), "ping", nullptr);
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsError(st.error(), ErrProtocol));

  // The dial function takes the place of the Path rules, so the same client, with its counter, now
  // reaches the running host.
  missing->SetDial([this]() -> Result<std::unique_ptr<Conn>> {
    auto c = DialUnix(host_->address(), seconds(1));
    if (!c) return Fail(c.error());
    return std::make_unique<Conn>(std::move(*c));
  });
  ASSERT_TRUE(missing->Call(Context::Background(), "ping", nullptr));
  // The counter moves before the connection is opened, so the failed call used up id 1 and the
  // first request the host sees carries 2.
  EXPECT_EQ(RawRequests(), std::vector<std::string>{
                               "{\"id\":\"2\",\"method\":\"ping\",\"params\":{}}\n"});

  const Error refused("dial refused");
  missing->SetDial([refused]() -> Result<std::unique_ptr<Conn>> { return Fail(refused); });
  st = missing->Call(Context::Background(), "ping", nullptr);
  ASSERT_FALSE(st);
  // The dial function's own error must come through recognisable, not replaced by a general
  // connection failure.
  EXPECT_TRUE(IsError(st.error(), refused));
}

TEST(AddressTest, ChoosesNetworkFromPath) {
  struct Case {
    const char* path;
    bool tcp;
    const char* host_port;
  };
  static const Case kCases[] = {
      {"/run/tolvar.sock", false, ""},
      {"tolvar.sock", false, ""},
      {"/tmp/odd:name.sock", false, ""},
      {"127.0.0.1:7420", true, "127.0.0.1:7420"},
      {"localhost:7420", true, "localhost:7420"},
      {"tcp://127.0.0.1:7420", true, "127.0.0.1:7420"},
      {"tcp://host:1/ignored/path", true, "host:1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string host_port;
    EXPECT_EQ(IsTCPAddress(c.path, &host_port), c.tcp);
    EXPECT_EQ(host_port, c.host_port);
  }
}

TEST(AddressTest, HostPortDialsTCP) {
  auto host = TolvarDouble::StartTCP();
  ASSERT_TRUE(host) << host.error().Text();
  for (const std::string& path : {(*host)->address(), "tcp://" + (*host)->address()}) {
    SCOPED_TRACE(path);
    auto client = New(path);
    auto st = client->CheckProtocol(Context::Background(), kProtocol);
    EXPECT_TRUE(st) << st.error().Text();
  }
  // Both spellings must have reached the same host, one ping each.
  EXPECT_EQ((*host)->Requests("ping").size(), 2u);
}

// Each exchange has its own connection: one the host holds (a prompt
// waiting for its agent) holds up no other, and every request has its own ID.
TEST_F(ClientTest, ConcurrentCallsOverlapWithUniqueIds) {
  host_->SetFault("ping", TolvarFault{.delay = milliseconds(200)});
  constexpr int kThreads = 4;
  constexpr int kCalls = 3;
  std::vector<std::thread> threads;
  // Counted across threads and checked after the joins, so the assertion itself runs on the test's
  // own thread.
  std::atomic<int> failures{0};
  auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (!client_->Ping(Context::Background())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // One at a time would take kThreads * kCalls delays (2.4 s).
  EXPECT_LT(SecondsSince(start), 0.2 * kThreads * kCalls * 0.6);
  std::set<std::string> ids;
  for (const auto& r : host_->Requests()) {
    auto v = json::Parse(r.raw);
    ASSERT_TRUE(v);
    ids.insert((*v)["id"].get<std::string>());
  }
  std::set<std::string> want;
  for (int i = 1; i <= kThreads * kCalls; ++i) want.insert(std::to_string(i));
  // Twelve calls must yield exactly the ids 1 to 12; a repeated id would shrink the set and a
  // skipped one would bring in a number outside it.
  EXPECT_EQ(ids, want);
}

TEST(ClientMapsTest, PanesAndBindings) {
  // Constructing a client does not connect, so the maps can be tested on a path where no host
  // listens.
  Client client("/nowhere.sock");
  EXPECT_EQ(client.RootPane("/wt/a"), "");
  client.RecordRootPane("/wt/a", "p1");
  client.RecordRootPane("/wt/a", "p2");
  EXPECT_EQ(client.RootPane("/wt/a"), "p2");

  client.BindAgent("p2", "cl-task");
  // A binding with either side empty is ignored, so this neither clears nor replaces cl-task; only
  // another non-empty name does, as the last binding shows.
  client.BindAgent("p2", "");
  client.BindAgent("", "cl-other");
  EXPECT_EQ(client.BoundAgent("p2"), "cl-task");
  EXPECT_EQ(client.BoundAgent(""), "");
  client.BindAgent("p2", "cl-next");
  EXPECT_EQ(client.BoundAgent("p2"), "cl-next");
}

}  // namespace
}  // namespace velmora::tolvar
