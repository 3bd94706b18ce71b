/*
 * Moves a session's notice from pending through sending to either told or cleared. queueNotice
 * stores the text as pending, and sendNotice carries it from there. Both save each change through
 * store, so a process that starts later can tell from NoticeState how far a send got. noticeLines
 * stands apart: it works on text alone and touches no session.
 */
#include "internal/worker/notice.h"

#include <algorithm>
#include <vector>

#include "internal/continuity/task_file.h"
#include "internal/harness/adapter.h"
#include "internal/harness/release.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/prompt.h"
#include "internal/worker/last_error.h"
#include "internal/worker/state.h"

namespace velmora::daemon {

namespace {

constexpr std::string_view kNoticeStep = "notice";

void store(worker& w, const std::string& task_id, const tolvar::Session& s) {
  w.state.sessions[task_id] = s;
  (void)save(w);
}

// Sent or given up: a release's notice stays as told while its report waits.
void settle(tolvar::Session& s) {
  if (s.NoticeAbout == tolvar::kNoticeRelease) {
    s.NoticeState = tolvar::kNoticeTold;
  } else {
    clearNotice(s);
  }
}

}  // namespace

void queueNotice(worker& w, const std::string& task_id, tolvar::Session& s, const std::string& about,
                 const std::string& text) {
  s.Notice = text;
  s.NoticeAbout = about;
  s.NoticeState = tolvar::kNoticePending;
  store(w, task_id, s);
}

void clearNotice(tolvar::Session& s) {
  s.Notice.clear();
  s.NoticeAbout.clear();
  s.NoticeState.clear();
}

bool noticeWaiting(const tolvar::Session& s) {
  return s.NoticeState == tolvar::kNoticePending || s.NoticeState == tolvar::kNoticeSending;
}

void sendNotice(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session& s) {
  // Still marked sending on entry means an earlier call never reached its end. Whether the agent
  // saw the text is unknown, so it is settled as if sent.
  if (s.NoticeState == tolvar::kNoticeSending) {
    Log("task " + task_id + ": a notice to the agent may not have arrived (the worker stopped while sending it); "
        "not sent again");
    settle(s);
    return store(w, task_id, s);
  }
  if (s.NoticeAbout == tolvar::kNoticeDeliver) {
    // A directory or anything else of that name counts as the marker too.
    if (Status removed = RemoveAll(JoinPath(s.Worktree, continuity::kDoneMarker)); !removed) {
      // The notice is still pending here, so a later call tries the removal again before anything
      // is prompted.
      const Error err = Wrap("remove completion marker " + task_id, removed.error());
      recordError(w, err);
      return Log(err.Text());
    }
  }
  // Saved before the prompt goes out: if the process dies during the prompt, the saved state says
  // sending and not pending, which rules out a second send.
  s.NoticeState = tolvar::kNoticeSending;
  store(w, task_id, s);
  harness::CLIAdapter a = paneReader(w);
  Status sent = harness::prompt(ctx, a, s, s.Notice, Duration::zero(), w.services.promptTimings);
  if (!sent && tolvar::PromptNotSent(sent.error())) {
    // A blocked agent may stay so for long: the streak is reported, not
    // every pass.
    s.NoticeState = tolvar::kNoticePending;
    stepFailed(w, task_id, kNoticeStep, Wrap("notice to the agent not sent", sent.error()));
    return store(w, task_id, s);
  }
  // Reached also when the prompt failed in a way that leaves delivery uncertain. Only a definite
  // refusal counts towards the failure streak.
  stepSucceeded(w, task_id, kNoticeStep);
  if (!sent) {
    Log("task " + task_id + ": notice to the agent: " + sent.error().Text());
  } else {
    Log("task " + task_id + ": agent told why its work was not taken");
  }
  settle(s);
  store(w, task_id, s);
}

std::string noticeLines(std::string_view output, size_t max_lines, size_t max_bytes) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  std::vector<std::string_view> kept;  // last line first
  size_t bytes = 0;
  size_t end = output.size();
  while (kept.size() < max_lines) {
    // At end 0 the subtraction would wrap and rfind would search the whole text again. For "\na"
    // that would keep "a" repeatedly instead of finishing with the empty first line.
    const size_t nl = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = output.substr(begin, end - begin);
    // Each line is charged one byte for its line feed. With a bound of 10, "cccc" and "bbbb" use 5
    // each and "aaaa" no longer fits.
    if (bytes + line.size() + 1 > max_bytes) {
      // The last line alone is too long, so its tail is kept: "xxxxxxxxxxyz" with 4 bytes gives
      // "xxyz".
      if (kept.empty()) kept.push_back(line.substr(line.size() - std::min(line.size(), max_bytes)));
      break;
    }
    kept.push_back(line);
    bytes += line.size() + 1;
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += '\n';
    for (char c : *it) {
      if (c == '\r') continue;
      // Without the cast, bytes from 0x80 up could be negative where char is signed, and UTF-8
      // text would turn into question marks.
      const bool control = (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
      out += control ? '?' : c;
    }
  }
  return out;
}

}  // namespace velmora::daemon
