/*
 * Turns coordinator calls into single HTTP requests and their answers into values or errors. All
 * of them pass through send, which picks the HTTP client and reports route, duration and failure
 * to OnRequest. Calls made with the usual headers and an optional JSON body go through request
 * first, while Register and PutArtifact build their own. Lists differ in how they take a bad
 * entry: Events and Commands set it aside and go on, whereas the task list ends at the first one.
 * That list is also read piece by piece under fixed bounds.
 */
#include "internal/federation/client.h"

#include <algorithm>
#include <cctype>

#include "internal/platform/text.h"

namespace velmora::federation {

namespace {

bool Unreserved(unsigned char c) {
  // The parameter is unsigned because isalnum is undefined for negative char values. A slash is
  // not let through here or below, so an id such as a/b becomes a%2Fb and stays one segment.
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&':
    case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

HttpClient& DefaultHTTP() {
  // One client per thread, made on first use and kept until the thread ends, so callers that set
  // no HTTP share none across threads.
  thread_local std::unique_ptr<HttpClient> client = NewCurlHttpClient();
  return *client;
}

bool Success(int status) { return status >= 200 && status <= 299; }

// What an error keeps of an answer's body: enough to tell what went wrong,
// not a runaway body that would fill the log and every heartbeat.
constexpr size_t kMaxBodyInError = 4096;

Error StatusError(const char* prefix, const HttpResponse& resp) {
  std::string_view body = TrimSpace(resp.body);
  std::string kept(body.substr(0, kMaxBodyInError));
  // A trimmed body of 5000 bytes keeps its first 4096 and ends in "... (904 more bytes)".
  if (body.size() > kMaxBodyInError) kept += "... (" + std::to_string(body.size() - kMaxBodyInError) + " more bytes)";
  return Error(std::string(prefix) + ": " + resp.status_text + ": " + kept);
}

// The first JSON value of an answer body; whatever follows is ignored.
Result<std::string_view> FirstValue(std::string_view body) {
  auto end = json::ValueEnd(body);
  if (!end) return Fail(end.error());
  // A view into body, which must outlive it.
  return body.substr(0, *end);
}

// Every path the client asks for; "{...}" stands for one segment.
constexpr std::string_view kRoutes[] = {
    "/v1/federation/workers",
    "/v1/federation/workers/{id}/heartbeat",
    "/v1/federation/workers/{id}/renew",
    "/v1/federation/workers/{id}/handoff",
    "/v1/federation/workers/{id}/complete",
    "/v1/federation/workers/{id}/captures",
    "/v1/federation/events",
    "/v1/federation/events/ack",
    "/v1/federation/commands",
    "/v1/federation/commands/{id}",
    "/v1/tasks",
    "/v1/artifacts",
    "/v1/artifacts/{ref}",
};

bool RouteMatches(std::string_view route, std::string_view path) {
  for (;;) {
    // Searching from position 1 skips the slash that opens each piece, so pieces look like "/v1".
    // At the last piece the search gives npos and substr takes all that is left.
    const size_t r = route.find('/', 1), p = path.find('/', 1);
    const std::string_view want = route.substr(0, r), got = path.substr(0, p);
    if (want.starts_with("/{")) {
      // A placeholder wants at least one character after the slash, so "/v1/artifacts/" does not
      // match "/v1/artifacts/{ref}".
      if (got.size() < 2) return false;
    } else if (want != got) {
      return false;
    }
    // Once either side runs out, both must have: "/v1/tasks/7" still has a piece left when
    // "/v1/tasks" ends, so it does not match.
    if (r == std::string_view::npos || p == std::string_view::npos) {
      return r == std::string_view::npos && p == std::string_view::npos;
    }
    route.remove_prefix(r);
    path.remove_prefix(p);
  }
}

}  // namespace

// Reduces a path to its pattern, so that ids and queries do not multiply the names given to
// OnRequest: "/v1/federation/workers/w1/renew" becomes the row with {id}. The result points at
// static text and stays valid.
std::string_view RouteOf(std::string_view path) {
  path = path.substr(0, path.find('?'));
  for (std::string_view route : kRoutes) {
    if (RouteMatches(route, path)) return route;
  }
  return "other";
}

std::string EscapeSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High digit first, in capitals: a space, 0x20, becomes %20.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Client::URL(std::string_view path) const {
  // Paths begin with a slash, so trailing ones on the base are dropped to avoid doubling it.
  std::string_view base = BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

std::string Client::WorkerPath(const char* suffix) const {
  return "/v1/federation/workers/" + EscapeSegment(WorkerID) + suffix;
}

Result<HttpResponse> Client::send(const Context& ctx, HttpRequest req) const {
  HttpClient& http = HTTP ? *HTTP : DefaultHTTP();
  if (!OnRequest) return http.Do(ctx, req);
  // Recovers the path by cutting the same trimmed base off the full URL. The min keeps substr from
  // throwing should the URL be shorter than the base.
  const std::string base = URL("");
  const std::string_view path = std::string_view(req.url).substr(std::min(base.size(), req.url.size()));
  const std::string_view route = RouteOf(path);
  const Deadline started = Clock::now();
  auto resp = http.Do(ctx, req);
  // No answer at all and a status outside 200 to 299 both count as failed here; the result itself
  // is returned unchanged for the caller to judge.
  OnRequest(route, Clock::now() - started, !resp || !Success(resp->status));
  return resp;
}

// A null body sends neither a body nor a Content-Type, as the GET calls do. A transport failure
// and a non-2xx status both come back as errors, so a caller holding a response need not look at
// its status.
Result<HttpResponse> Client::request(const Context& ctx, const char* method, std::string path,
                                     const json::Object* body,
                                     std::function<Status(std::string_view)> on_body) const {
  HttpRequest req;
  req.method = method;
  req.url = URL(path);
  req.on_body = std::move(on_body);
  if (body != nullptr) req.body = json::Encode(*body);
  req.headers.emplace_back("X-Velmora-Worker", WorkerID);
  req.headers.emplace_back("Authorization", "Bearer " + Token);
  if (body != nullptr) req.headers.emplace_back("Content-Type", "application/json");
  auto resp = send(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (!Success(resp->status)) return Fail(StatusError("federation", *resp));
  return resp;
}

// Avoids request because the credentials differ: the worker's Token travels in the body, and the
// Authorization header carries AdmitToken, or is left out when that is empty.
Status Client::Register(const Context& ctx, const Worker& w) const {
  json::Object body;
  body["address"] = w.Address;
  body["build"] = buildinfo::EncodeInfo(w.Build);
  body["capacity"] = w.Capacity;
  body["id"] = w.ID;
  // Set before the loop so that a worker without projects sends [] instead of no member.
  body["supported_projects"] = json::Object::array();
  for (const auto& p : w.SupportedProjects) body["supported_projects"].push_back(p);
  body["token"] = Token;
  HttpRequest req;
  req.method = "POST";
  req.url = URL("/v1/federation/workers");
  req.body = json::Encode(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!AdmitToken.empty()) req.headers.emplace_back("Authorization", "Bearer " + AdmitToken);
  auto resp = send(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (!Success(resp->status)) return Fail(StatusError("federation register", *resp));
  return Ok();
}

Result<EventsAnswer> Client::Events(const Context& ctx, uint64_t since) const {
  auto resp = request(ctx, "GET", "/v1/federation/events?since=" + std::to_string(since), nullptr);
  if (!resp) return Fail(resp.error());
  // The answer is used in two forms: the parsed value gives the cursor, and the raw text gives
  // each event's exact bytes, which DecodeEvent needs to keep the payload as received.
  auto text = FirstValue(resp->body);
  if (!text) return Fail(text.error());
  auto parsed = json::Parse(*text);
  if (!parsed) return Fail(parsed.error());
  EventsAnswer answer;
  json::Reader r(*parsed);
  r.Uint64("cursor", answer.cursor);
  if (!r.ok()) return Fail(r.Done().error());
  if (!parsed->is_object()) return answer;  // null: no events
  auto members = json::RawMembers(*text);
  if (!members) return Fail(members.error());
  std::string_view events_text;
  for (const auto& [key, raw] : *members) {
    // The loop runs on after a match, so the last of several "events" members is the one used.
    if (key == "events") events_text = raw;
  }
  if (!events_text.empty()) {
    // Only an answer that is not a list of records at all fails.
    auto elements = json::RawElements(events_text);
    if (!elements) return Fail(elements.error());
    answer.events.reserve(elements->size());
    for (std::string_view el : *elements) {
      auto e = domain::DecodeEvent(el);
      if (e) {
        answer.events.push_back(std::move(*e));
        continue;
      }
      // A record that does not decode is set aside with its error, and those after it still
      // arrive. Its seq is read separately: {"seq":7,"version":"x"} is skipped as 7, and a seq
      // that is missing or unreadable is given as 0.
      SkippedEvent bad{0, e.error()};
      if (auto v = json::Parse(el); v && v->is_object()) {
        json::Reader seq(*v);
        seq.Uint64("seq", bad.seq);
        if (!seq.ok()) bad.seq = 0;
      }
      answer.skipped.push_back(std::move(bad));
    }
  }
  return answer;
}

Result<std::vector<domain::Task>> Client::Tasks(const Context& ctx) const {
  std::vector<domain::Task> out;
  VELMORA_TRY(EachTask(ctx, [&out](domain::Task& t) -> Status {
    // Moving from the reused record is fine, since the next Decode sets or resets every field. If
    // a later task fails, those gathered here are dropped.
    out.push_back(std::move(t));
    return Ok();
  }));
  return out;
}

Status Client::EachTask(const Context& ctx, const std::function<Status(domain::Task&)>& each) const {
  domain::TaskDecoder decoder;
  domain::Task task;  // reused: a list much like the last one allocates little
  return EachTaskText(ctx, [&](std::string_view text) -> Status {
    VELMORA_TRY(decoder.Decode(text, task));
    // The callback gets the shared record itself, which the next element overwrites, so it must
    // copy or move what it wants to keep.
    return each(task);
  });
}

Status Client::EachTaskText(const Context& ctx, const std::function<Status(std::string_view text)>& each) const {
  const TaskListBounds bounds = TaskList;
  json::ArrayStream stream(bounds.task_bytes);
  uint64_t bytes = 0, count = 0;
  bool bound_hit = false;
  auto element = [&](std::string_view text) -> Status {
    // Counted before the callback runs: with a bound of 3, three tasks are handed over and the
    // fourth ends the list.
    if (++count > bounds.tasks) {
      bound_hit = true;
      return Fail("task list: more than " + std::to_string(bounds.tasks) + " tasks, the bound of one list");
    }
    return each(text);
  };
  // A task that does not decode, or each's own failure, is returned as it
  // is, like any decoding failure; a bound that is hit ends the request and
  // reads as its failure.
  Error unwrapped;
  auto piece = [&](std::string_view p) -> Status {
    // Checked before parsing, so a piece that crosses the byte bound is not fed at all, though
    // tasks from earlier pieces have already been handed over.
    bytes += p.size();
    if (bytes > bounds.bytes) {
      return Fail("task list: more than " + std::to_string(bounds.bytes) + " bytes, the bound of one list");
    }
    auto fed = stream.Feed(p, element);
    if (fed) return Ok();
    if (IsError(fed.error(), json::ErrElementTooLarge)) {
      return Fail("task list: a task of more than " + std::to_string(bounds.task_bytes) +
                  " bytes, the bound of one task");
    }
    // The count bound comes out of Feed looking like a failure of each, and this flag tells them
    // apart. The other two bounds have returned by now.
    if (!bound_hit) unwrapped = fed.error();
    return fed;
  };

  auto resp = request(ctx, "GET", "/v1/tasks", nullptr, piece);
  // Looked at first, because the request's own error may only say that it was broken off.
  if (!resp && unwrapped) return Fail(unwrapped);
  if (!resp) return Fail(resp.error());
  // A client that does not stream hands the whole body over at the end.
  if (!resp->body.empty()) {
    // The same function as for streamed pieces, so the bounds hold here as well.
    if (Status st = piece(resp->body); !st) return Fail(unwrapped ? unwrapped : st.error());
  }
  VELMORA_TRY(stream.Finish());
  if (!stream.not_array()) return Ok();
  // Anything but an array is read as a whole, as it always was: null lists
  // nothing, any other value is the list's decoding error.
  auto parsed = json::ParseFirst(stream.text());
  if (!parsed) return Fail(parsed.error());
  auto none = domain::DecodeTasks(*parsed);
  if (!none) return Fail(none.error());
  return Ok();
}

Status Client::Ack(const Context& ctx, uint64_t cursor) const {
  json::Object body;
  body["cursor"] = cursor;
  auto resp = request(ctx, "POST", "/v1/federation/events/ack", &body);
  if (!resp) return Fail(resp.error());
  return Ok();
}

Status Client::Heartbeat(const Context& ctx, const WorkerHealth& h) const {
  json::Object body = EncodeWorkerHealth(h);
  auto resp = request(ctx, "POST", WorkerPath("/heartbeat"), &body);
  if (!resp) return Fail(resp.error());
  return Ok();
}

Status Client::Renew(const Context& ctx, const std::string& task_id, int64_t expected_version,
                     int64_t ttl_seconds) const {
  json::Object body;
  body["expected_version"] = expected_version;
  body["task_id"] = task_id;
  body["ttl_seconds"] = ttl_seconds;
  auto resp = request(ctx, "POST", WorkerPath("/renew"), &body);
  if (!resp) return Fail(resp.error());
  return Ok();
}

Result<std::string> Client::Artifact(const Context& ctx, const std::string& ref) const {
  auto resp = request(ctx, "GET", "/v1/artifacts/" + EscapeSegment(ref), nullptr);
  if (!resp) return Fail(resp.error());
  // The body is handed on unparsed. The move is explicit because returning a member of resp would
  // otherwise copy it.
  return std::move(resp->body);
}

// Builds its own request because the content is raw bytes, while request sends only JSON; the
// worker headers are repeated here for that reason.
Result<std::string> Client::PutArtifact(const Context& ctx, std::string_view bytes) const {
  HttpRequest req;
  req.method = "POST";
  req.url = URL("/v1/artifacts");
  req.body = std::string(bytes);
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.headers.emplace_back("X-Velmora-Worker", WorkerID);
  req.headers.emplace_back("Authorization", "Bearer " + Token);
  auto resp = send(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (!Success(resp->status)) return Fail(StatusError("artifact upload", *resp));
  auto parsed = json::ParseFirst(resp->body);
  if (!parsed) return Fail(parsed.error());
  std::string ref;
  json::Reader r(*parsed);
  r.String("ref", ref);
  VELMORA_TRY(r.Done());
  // A reference of nothing but white space counts as missing; any other is returned untrimmed.
  if (TrimSpace(ref).empty()) return Fail("artifact upload: the answer names no reference");
  return ref;
}

Status Client::Release(const Context& ctx, const std::string& task_id, const std::string& handoff_ref,
                       const std::string& anchor_sha) const {
  json::Object body;
  body["anchor_sha"] = anchor_sha;
  body["handoff_ref"] = handoff_ref;
  body["task_id"] = task_id;
  auto resp = request(ctx, "POST", WorkerPath("/handoff"), &body);
  if (!resp) return Fail(resp.error());
  return Ok();
}

Status Client::Complete(const Context& ctx, const std::string& task_id, const std::string& handoff_ref,
                        const std::string& result_sha, const std::string& branch, const std::string& remote,
                        int64_t expected_version, const json::Value& receipt) const {
  json::Object body;
  body["branch"] = branch;
  body["expected_version"] = expected_version;
  body["handoff_ref"] = handoff_ref;
  // Null or any other non-object receipt is sent as {}, so the member is an object in either case.
  body["receipt"] = receipt.is_object() ? json::Object(receipt) : json::Object::object();
  body["remote"] = remote;
  body["result_sha"] = result_sha;
  body["task_id"] = task_id;
  auto resp = request(ctx, "POST", WorkerPath("/complete"), &body);
  if (!resp) return Fail(resp.error());
  return Ok();
}

Result<Capture> Client::PublishCapture(const Context& ctx, const Capture& c) const {
  json::Object body = EncodeCapture(c);
  auto resp = request(ctx, "POST", WorkerPath("/captures"), &body);
  if (!resp) return Fail(resp.error());
  auto parsed = json::ParseFirst(resp->body);
  if (!parsed) return Fail(parsed.error());
  // Returns the capture as the answer describes it, not the one that was sent.
  return DecodeCapture(*parsed);
}

Result<CommandsAnswer> Client::Commands(const Context& ctx) const {
  auto resp = request(ctx, "GET", "/v1/federation/commands", nullptr);
  if (!resp) return Fail(resp.error());
  auto parsed = json::ParseFirst(resp->body);
  if (!parsed) return Fail(parsed.error());
  CommandsAnswer out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) {
    return Fail(std::string("json: cannot read command list: want array, got ") + json::TypeName(*parsed));
  }
  // Counts every item, decoded or not, so that it names the place in the answer: if the second of
  // three fails, commands gets two entries and skipped gets index 1.
  size_t index = 0;
  for (const auto& item : *parsed) {
    auto c = DecodeCommand(item);
    if (c) {
      out.commands.push_back(std::move(*c));
    } else {
      out.skipped.push_back({index, c.error()});
    }
    ++index;
  }
  return out;
}

Status Client::ResolveCommand(const Context& ctx, const std::string& id, const std::string& status,
                              const std::string& message) const {
  json::Object body;
  body["message"] = message;
  body["status"] = status;
  // The id travels only in the path, escaped so that a slash in it cannot change the route.
  auto resp = request(ctx, "POST", "/v1/federation/commands/" + EscapeSegment(id), &body);
  if (!resp) return Fail(resp.error());
  return Ok();
}

}  // namespace velmora::federation
