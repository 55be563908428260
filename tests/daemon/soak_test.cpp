// The daemon under a sustained mixed load from every kind of client at once:
// 32 command-line client processes started over and over, 12 MCP sessions
// held open and making tool calls, hooks fired throughout, and a few
// connections that time each request. Nothing may hang, every change a reply
// acknowledged must be in the state file read back afterwards, and the
// latencies are reported.
//
//   VANTREL_SOAK_SECONDS   length of the load (default 45; 20 under ASan)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <iostream>
#include <random>
#include <thread>

#include "common/json.h"
#include "daemon/ops_fixture.h"
#include "daemon/whole_program.h"
#include "mcp/mcp_process.h"

namespace vantrel {
namespace {

using namespace wholeprog;
using protocol::DaemonRequest;
using protocol::DaemonResponse;

// Every client works in this single scope, so all the readers see each other's writes.
constexpr const char* kScope = "repo:/soak";
// Each thread of each client type loops until the shared deadline.
constexpr int kCliClients = 32;
constexpr int kMcpSessions = 12;
constexpr int kHookFirers = 2;
constexpr int kTimedClients = 4;
/// A child process or a reply that takes this long is hung.
constexpr int kHangMs = 60'000;
// These are the kinds passed when recording, each picked with equal chance.
constexpr const char* kKinds[] = {"decision", "finding", "rejected", "todo", "artifact", "note"};
// Record bodies and query words are drawn from these 30 words. None contains a quote, so a query
// can be spliced into JSON unescaped.
constexpr const char* kWords[] = {
    "cache",  "sqlite", "index",  "socket", "daemon",  "parser", "schema", "retry",  "timeout", "queue",
    "worker", "lock",   "branch", "merge",  "vector",  "token",  "header", "deploy", "config",  "budget",
    "thread", "buffer", "flush",  "commit", "rollback", "quota", "shard",  "replica", "latency", "backoff"};

/// What the test was told about one entry, and so expects in the state file.
struct Expected {
  std::string body;
  // Appears in failure messages to show which client recorded the entry.
  std::string who;
  bool forgotten = false;
  bool resolved = false;
  bool pinned = false;
  // Set by a touch. It is checked against whether the entry in the file has a confirmation time.
  bool touched = false;
  std::optional<uint64_t> supersedes;
  std::optional<uint64_t> superseded_by;
};

/// Every acknowledged change, from all clients. Each client changes only
/// entries it recorded itself, one request at a time, so the expected end
/// state of every entry is exact.
struct Ledger {
  // Guards every member, since all client threads report here.
  std::mutex m;
  std::map<uint64_t, Expected> entries;
  std::vector<std::string> problems;
  std::map<std::string, int> counts;

  void problem(const std::string& p) {
    std::lock_guard<std::mutex> g(m);
    // At most 40 problems are kept, so a widespread failure still gives a readable report.
    if (problems.size() < 40) problems.push_back(p);
  }
  void count(const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    ++counts[what];
  }
  void recorded(uint64_t id, Expected e) {
    std::lock_guard<std::mutex> g(m);
    // A failed emplace means the id is already present, which the daemon must never allow.
    if (!entries.emplace(id, std::move(e)).second && problems.size() < 40)
      problems.push_back("id #" + std::to_string(id) + " handed out twice");
  }
  template <class F>
  void change(uint64_t id, F f) {
    std::lock_guard<std::mutex> g(m);
    // Callers pass only ids they recorded earlier, so the entry already exists when it is changed.
    f(entries[id]);
  }
};

/// One client's own entries.
struct Own {
  // The flags below decide which follow-up operations this client may aim at the entry.
  uint64_t id = 0;
  bool forgotten = false;
  bool resolved = false;
  bool superseded = false;
  bool pinned = false;
  // Marks entries recorded with a file reference, the only ones on which a refs refresh is
  // attempted.
  bool has_ref = false;
};

// State shared by every client thread and the file editor.
struct Soak {
  mcp::testing::StateDir dir;
  OwnedDaemon daemon;
  Ledger ledger;
  /// Requests on open connections, by op (filled in before the threads start).
  std::map<std::string, Latencies> socket_lat;
  Latencies mcp_lat, cli_lat, hook_lat;
  Clock::time_point deadline;
  // Paths of the files entries refer to, which the editor thread rewrites during the load.
  std::vector<std::string> ref_files;

  // Points each child process at this test's socket, store and scope.
  std::vector<std::string> clientEnv() const {
    std::vector<std::string> env = passThroughEnv();
    env.push_back("AGENT_VANTREL_SOCKET=" + dir.socket());
    env.push_back("AGENT_VANTREL_STORE=" + dir.store());
    env.push_back("AGENT_VANTREL_SCOPE=" + std::string(kScope));
    return env;
  }
  bool running() const { return Clock::now() < deadline; }
};

// Picks n words from kWords and joins them with single spaces.
std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

/// Picks one of the client's entries that passes `ok`, or none.
Own* pick(std::vector<Own>& own, std::mt19937& rng, bool (*ok)(const Own&)) {
  std::vector<Own*> c;
  for (Own& o : own)
    if (ok(o)) c.push_back(&o);
  return c.empty() ? nullptr : c[rng() % c.size()];
}
bool notForgotten(const Own& o) { return !o.forgotten; }
bool unsuperseded(const Own& o) { return !o.forgotten && !o.superseded; }
bool withRef(const Own& o) { return !o.forgotten && o.has_ref; }

/// "recorded #12 (40 total)" → 12.
std::optional<uint64_t> recordedId(const std::string& out) {
  unsigned long long id = 0;
  // The match must start at the beginning of the output and read a number, or no id is returned.
  if (std::sscanf(out.c_str(), "recorded #%llu (", &id) != 1) return std::nullopt;
  return id;
}

// ---- The command-line clients ------------------------------------------------------

void cliClient(Soak& s, int n) {
  std::mt19937 rng(1000 + n);
  const std::string who = "cli" + std::to_string(n);
  const std::vector<std::string> env = s.clientEnv();
  std::vector<Own> own;
  int seq = 0;
  while (s.running()) {
    const int r = static_cast<int>(rng() % 100);
    std::vector<std::string> args;
    std::string op;
    Own* target = nullptr;
    std::string body;
    bool with_ref = false;
    // Records whenever the client owns nothing yet, and otherwise 35% of the time.
    if (own.empty() || r < 35) {
      op = "record";
      body = who + " #" + std::to_string(seq++) + ": " + words(rng, 6);
      const char* kind = kKinds[rng() % std::size(kKinds)];
      args = {"record", kind, body, "--author", who};
      // One record in four carries a reference to one of the tracked files.
      if (rng() % 4 == 0) {
        with_ref = true;
        args.insert(args.end(), {"--ref", s.ref_files[rng() % s.ref_files.size()]});
      }
      // One record in six becomes a supersede, provided the client still has a live entry that has
      // not been superseded.
      if (rng() % 6 == 0 && (target = pick(own, rng, unsuperseded))) {
        op = "supersede";
        args.insert(args.end(), {"--supersedes", std::to_string(target->id)});
      }
    } else if (r < 55) {
      op = "recall";
      args = {"recall", words(rng, 3), "--limit", std::to_string(1 + rng() % 10)};
    } else if (r < 65) {
      op = "header";
      args = {"header"};
    } else if (r < 70) {
      op = "handoff";
      args = {"handoff"};
    } else if (r < 80 && (target = pick(own, rng, notForgotten))) {
      op = "done";
      args = {"done", std::to_string(target->id)};
    } else if (r < 90 && (target = pick(own, rng, notForgotten))) {
      op = "forget";
      args = {"forget", std::to_string(target->id)};
    } else if ((target = pick(own, rng, withRef))) {
      op = "refs";
      args = {"refs", "refresh", std::to_string(target->id)};
    } else {
      op = "timeline";
      args = {"timeline", "--limit", "10"};
    }

    // Runs the client in the state directory with empty input. A run that exceeds kHangMs is
    // reported as hung.
    ProcResult p = runProgram(args, env, s.dir.path, "", kHangMs);
    s.cli_lat.add(p.ms, "agent-vantrel " + op);
    s.ledger.count("cli " + op);
    if (p.hung) {
      s.ledger.problem(who + ": agent-vantrel " + op + " hung");
      continue;
    }
    if (p.status != 0) {
      s.ledger.problem(who + ": agent-vantrel " + op + " exited " + std::to_string(p.status) + ": " + p.out + p.err);
      continue;
    }
    // The ledger changes only after exit status 0 and a parsed id, so it holds exactly what the
    // client was told succeeded.
    if (op == "record" || op == "supersede") {
      std::optional<uint64_t> id = recordedId(p.out);
      if (!id) {
        s.ledger.problem(who + ": unexpected record output: " + p.out);
        continue;
      }
      Expected e;
      e.body = body;
      e.who = who;
      if (op == "supersede") e.supersedes = target->id;
      s.ledger.recorded(*id, e);
      if (op == "supersede") {
        target->superseded = true;
        s.ledger.change(target->id, [&](Expected& t) { t.superseded_by = *id; });
      }
      // A superseding entry is counted as having a ref when its target had one, so a later refs
      // refresh may be aimed at it.
      own.push_back(Own{*id, false, false, false, false, with_ref || (op == "supersede" && target->has_ref)});
    } else if (op == "done") {
      target->resolved = true;
      s.ledger.change(target->id, [](Expected& t) { t.resolved = true; });
    } else if (op == "forget") {
      target->forgotten = true;
      s.ledger.change(target->id, [](Expected& t) { t.forgotten = true; });
    } else if (op == "refs" && p.out.rfind("Refreshed #" + std::to_string(target->id) + ": ", 0) != 0) {
      s.ledger.problem(who + ": unexpected refs output: " + p.out);
    }
  }
}

// ---- The MCP sessions -----------------------------------------------------------------

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"soak","version":"1"}}})";
// Sent after the initialize reply. A notification carries no id, so the session sends nothing
// back.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The raw line is kept only for problem messages.
struct ToolReply {
  bool ok = false;     ///< a result that is not an error
  std::string text;    ///< the first text block
  std::string raw;
};

/// One tool call on a session; none when the session gave no reply in time.
std::optional<ToolReply> callTool(mcp::testing::McpProcess& p, int id, const std::string& tool,
                                  const std::string& arguments, double* ms) {
  // The tool name and the arguments are spliced in as given; the arguments must already be valid
  // JSON.
  const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                           tool + R"(","arguments":)" + arguments + "}}";
  const Clock::time_point t0 = Clock::now();
  if (!p.writeLine(line)) return std::nullopt;
  // Reads one line as the reply. Nothing within kHangMs counts as no reply.
  std::optional<std::string> got = p.readLine(kHangMs);
  *ms = msSince(t0);
  if (!got) return std::nullopt;
  ToolReply r;
  r.raw = *got;
  Result<json::Value> v = json::parse(*got);
  // An unparsable reply, a reply without a result, or a reply whose id differs from the request's
  // is returned with ok left false.
  if (!v) return r;
  const json::Value* result = v->find("result");
  const json::Value* rid = v->find("id");
  if (!result || !rid || rid->text != std::to_string(id)) return r;
  const json::Value* is_error = result->find("isError");
  const json::Value* content = result->find("content");
  if (content && content->isArray() && !content->items.empty())
    if (const json::Value* t = content->items[0].find("text")) r.text = t->text;
  // A result is treated as a success unless it has an isError field that is true.
  r.ok = !(is_error && is_error->isBool() && is_error->boolean);
  return r;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns s as a quoted, escaped JSON string.
std::string jsonText(const std::string& s) {
  std::string out;
  json::writeString(out, s);
  return out;
}

// Seeding with 2000 + n keeps each session's operations reproducible. Call ids start at 1 because
// the handshake used id 0.
void mcpSession(Soak& s, mcp::testing::McpProcess& p, int n) {
  std::mt19937 rng(2000 + n);
  const std::string who = "mcp" + std::to_string(n);
  std::vector<Own> own;
  int seq = 0;
  int call_id = 1;
  while (s.running()) {
    const int r = static_cast<int>(rng() % 100);
    std::string tool, args, body;
    Own* target = nullptr;
    bool with_ref = false;
    if (own.empty() || r < 30) {
      tool = "record";
      body = who + " #" + std::to_string(seq++) + ": " + words(rng, 6);
      // The kind is spliced in unquoted by json, which works because every kind is a plain word.
      // The body is escaped.
      args = R"({"kind":")" + std::string(kKinds[rng() % std::size(kKinds)]) + R"(","body":)" + jsonText(body);
      if (rng() % 4 == 0) {
        with_ref = true;
        args += R"(,"refs":[)" + jsonText(s.ref_files[rng() % s.ref_files.size()]) + "]";
      }
      args += "}";
    } else if (r < 35 && (target = pick(own, rng, unsuperseded))) {
      tool = "supersede";
      body = who + " #" + std::to_string(seq++) + ": " + words(rng, 6);
      args = R"({"supersedes":)" + std::to_string(target->id) + R"(,"kind":"decision","body":)" + jsonText(body) + "}";
    } else if (r < 55) {
      tool = "recall";
      args = R"({"query":")" + words(rng, 3) + R"(","limit":)" + std::to_string(1 + rng() % 10) + "}";
    } else if (r < 63) {
      tool = "timeline";
      args = R"({"limit":15})";
    } else if (r < 73 && (target = pick(own, rng, notForgotten))) {
      tool = "done";
      args = R"({"id":)" + std::to_string(target->id) + "}";
    } else if (r < 80 && (target = pick(own, rng, notForgotten))) {
      tool = "touch";
      args = R"({"id":)" + std::to_string(target->id) + "}";
    } else if (r < 90 && (target = pick(own, rng, notForgotten))) {
      // Toggles the pin. Unpinning is sent through the "pin" tool with "unpin": true.
      tool = target->pinned ? "unpin" : "pin";
      args = R"({"id":)" + std::to_string(target->id) + (target->pinned ? R"(,"unpin":true})" : "}");
    } else if (r < 95 && (target = pick(own, rng, withRef))) {
      tool = "refs";
      args = R"({"action":"refresh","id":)" + std::to_string(target->id) + "}";
    } else {
      tool = "handoff";
      args = R"({"limit":5})";
    }

    double ms = 0;
    const int id = call_id++;
    std::optional<ToolReply> reply = callTool(p, id, tool == "unpin" ? "pin" : tool, args, &ms);
    s.mcp_lat.add(ms, "tool " + tool);
    s.ledger.count("mcp " + tool);
    // After a timeout, a late reply would be read as the answer to the next call. The session is
    // therefore abandoned rather than retried.
    if (!reply) {
      s.ledger.problem(who + ": no reply to tool " + tool + " within the limit; stderr: " + p.err_text);
      return;  // the session is of no further use
    }
    // A failed tool call changes nothing in the ledger.
    if (!reply->ok) {
      s.ledger.problem(who + ": tool " + tool + " failed: " + reply->raw);
      continue;
    }
    if (tool == "record" || tool == "supersede") {
      unsigned long long got = 0;
      // The record tool's text must begin with "Recorded #" followed by the new id.
      if (std::sscanf(reply->text.c_str(), "Recorded #%llu", &got) != 1) {
        s.ledger.problem(who + ": unexpected record text: " + reply->raw);
        continue;
      }
      Expected e;
      e.body = body;
      e.who = who;
      if (tool == "supersede") e.supersedes = target->id;
      s.ledger.recorded(got, e);
      if (tool == "supersede") {
        target->superseded = true;
        s.ledger.change(target->id, [&](Expected& t) { t.superseded_by = got; });
      }
      own.push_back(Own{got, false, false, false, false, with_ref || (tool == "supersede" && target->has_ref)});
    } else if (tool == "done") {
      target->resolved = true;
      s.ledger.change(target->id, [](Expected& t) { t.resolved = true; });
    } else if (tool == "touch") {
      // Only the ledger changes. The own list does not need to know about a touch.
      s.ledger.change(target->id, [](Expected& t) { t.touched = true; });
    } else if (tool == "pin" || tool == "unpin") {
      target->pinned = tool == "pin";
      // The ledger's pinned flag follows the last acknowledged pin or unpin.
      s.ledger.change(target->id, [&](Expected& t) { t.pinned = tool == "pin"; });
    }
  }
}

// ---- The hooks ----------------------------------------------------------------------------

void hookFirer(Soak& s, int n) {
  std::mt19937 rng(3000 + n);
  const std::vector<std::string> env = s.clientEnv();
  // "UserPromptSubmit" is listed twice, so about half of the events fired are prompts.
  const char* kEvents[] = {"UserPromptSubmit", "UserPromptSubmit", "SessionStart", "SubagentStart"};
  while (s.running()) {
    const std::string event = kEvents[rng() % std::size(kEvents)];
    // The event record goes to the hook's standard input as one JSON object with the event name
    // and the working directory. Prompts add a prompt, and other events add a startup source.
    std::string record = R"({"hook_event_name":")" + event + R"(","cwd":)" + jsonText(s.dir.path);
    if (event == "UserPromptSubmit") record += R"(,"prompt":"what did we decide about the )" + words(rng, 2) + R"("})";
    else record += R"(,"source":"startup"})";
    ProcResult p = runProgram({"hook", event}, env, s.dir.path, record, kHangMs);
    s.hook_lat.add(p.ms, "hook " + event);
    s.ledger.count("hook " + event);
    if (p.hung) {
      s.ledger.problem("hook " + event + " hung");
      continue;
    }
    // Any output on stderr counts as a problem, even with exit status 0.
    if (p.status != 0 || !p.err.empty()) {
      s.ledger.problem("hook " + event + " exited " + std::to_string(p.status) + ": " + p.err);
      continue;
    }
    // Empty output is a valid answer when there is no context to give.
    if (p.out.empty()) continue;  // no context to give
    Result<json::Value> v = json::parse(p.out);
    // Any output must be a single JSON line holding hookSpecificOutput, with its only newline at
    // the very end.
    if (!v || !v->find("hookSpecificOutput") || p.out.back() != '\n' || p.out.find('\n') != p.out.size() - 1)
      s.ledger.problem("hook " + event + " printed: " + p.out);
  }
}

// ---- Connections that time every request -----------------------------------------------------

void timedClient(Soak& s, int n) {
  // Seeding with 4000 + n keeps each connection's operations reproducible.
  std::mt19937 rng(4000 + n);
  const std::string who = "sock" + std::to_string(n);
  std::vector<Own> own;
  std::unique_ptr<TimedConnection> c;
  int seq = 0;
  while (s.running()) {
    // Reconnects whenever there is no connection yet or the last one has closed.
    if (!c || !c->open()) c = std::make_unique<TimedConnection>(s.dir.socket());
    const int r = static_cast<int>(rng() % 100);
    DaemonRequest req;
    Own* target = nullptr;
    std::string body;
    if (r < 15) {
      req.op = "ping";
    } else if (r < 25) {
      req.op = "info";
    } else if (r < 45) {
      req.op = "recall";
      req.text = words(rng, 3);
      req.scope = kScope;
    } else if (r < 55) {
      req.op = "header";
      req.scope = kScope;
    } else if (r < 60) {
      req.op = "timeline";
      req.scope = kScope;
      req.limit = 10;
    } else if (r < 65) {
      req.op = "activity";
    } else if (r < 85 || own.empty()) {
      req.op = "record";
      body = who + " #" + std::to_string(seq++) + ": " + words(rng, 6);
      req.kind = kKinds[rng() % std::size(kKinds)];
      req.body = body;
      // The body is sent as the text as well.
      req.text = body;
      req.scope = kScope;
      req.author = who;
    } else if (r < 93 && (target = pick(own, rng, notForgotten))) {
      req.op = "done";
      req.id = target->id;
    } else if ((target = pick(own, rng, notForgotten))) {
      req.op = "forget";
      req.id = target->id;
    } else {
      req.op = "ping";
    }
    std::optional<DaemonResponse> resp = c->call(req, kHangMs);
    // at() only reads the map, since every op this client sends was added to it before the threads
    // started.
    s.socket_lat.at(req.op).add(c->last_ms, req.op);
    s.ledger.count("socket " + req.op);
    if (!resp) {
      s.ledger.problem(who + ": no reply to " + req.op + " within the limit");
      continue;
    }
    if (!resp->ok) {
      s.ledger.problem(who + ": " + req.op + " failed: " + resp->error.value_or("?"));
      continue;
    }
    if (req.op == "record") {
      if (!resp->id) {
        s.ledger.problem(who + ": record reply without an id");
        continue;
      }
      Expected e;
      e.body = body;
      e.who = who;
      s.ledger.recorded(*resp->id, e);
      // A new entry starts with every flag false and no reference.
      own.push_back(Own{*resp->id});
    } else if (req.op == "done") {
      target->resolved = true;
      s.ledger.change(target->id, [](Expected& t) { t.resolved = true; });
    } else if (req.op == "forget") {
      target->forgotten = true;
      s.ledger.change(target->id, [](Expected& t) { t.forgotten = true; });
    }
  }
}

// ---- The test -------------------------------------------------------------------------------

TEST(Soak, EveryClientAtOnceNothingHangsNothingAcknowledgedIsLost) {
  // Runs are shorter under a sanitizer, whose slowdown would otherwise stretch the run.
  const long seconds = envNumber("VANTREL_SOAK_SECONDS", kSanitized ? 20 : 45);
  Soak s;
  s.daemon.socket_path = s.dir.socket();
  s.daemon.store_path = s.dir.store();
  s.daemon.stderr_path = s.dir.path + "/daemon-stderr.txt";
  // The four reference files must exist before any client records a ref to them.
  for (int i = 0; i < 4; ++i) {
    s.ref_files.push_back(s.dir.path + "/ref" + std::to_string(i) + ".txt");
    testing::writeFileText(s.ref_files.back(), "contents of ref " + std::to_string(i) + "\n");
  }
  // The daemon and the MCP sessions are forked before any thread exists.
  ASSERT_TRUE(s.daemon.start()) << "the daemon did not start";
  std::vector<std::unique_ptr<mcp::testing::McpProcess>> sessions;
  for (int i = 0; i < kMcpSessions; ++i) {
    sessions.push_back(std::make_unique<mcp::testing::McpProcess>());
    // Each MCP session runs as a child process on the shared state directory, in the soak scope.
    sessions.back()->start(s.dir, {"AGENT_VANTREL_SCOPE=" + std::string(kScope), "AGENT_VANTREL_AUTHOR=mcp"});
  }
  // Each session must answer initialize with a result before the initialized notification is sent,
  // or the test stops.
  for (auto& p : sessions) {
    ASSERT_TRUE(p->writeLine(kInit));
    std::optional<std::string> init = p->readLine(kHangMs);
    ASSERT_TRUE(init && init->find("\"result\"") != std::string::npos) << init.value_or("<none>") << p->err_text;
    ASSERT_TRUE(p->writeLine(kInitialized));
  }

  // Creates one latency bucket for every op a timed client can send.
  for (const char* op : {"ping", "info", "recall", "header", "timeline", "activity", "record", "done", "forget"})
    s.socket_lat[op];
  const Clock::time_point t0 = Clock::now();
  s.deadline = t0 + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCliClients; ++i) threads.emplace_back(cliClient, std::ref(s), i);
  // Each MCP thread drives exactly one of the sessions started above.
  for (int i = 0; i < kMcpSessions; ++i) threads.emplace_back(mcpSession, std::ref(s), std::ref(*sessions[i]), i);
  for (int i = 0; i < kHookFirers; ++i) threads.emplace_back(hookFirer, std::ref(s), i);
  for (int i = 0; i < kTimedClients; ++i) threads.emplace_back(timedClient, std::ref(s), i);
  // Meanwhile the tracked files change now and then.
  std::thread editor([&s] {
    std::mt19937 rng(5000);
    while (s.running()) {
      ::usleep(200'000);
      // Every 200 ms a randomly chosen reference file gets new contents, so refs refreshes run
      // against files that are changing.
      testing::writeFileText(s.ref_files[rng() % s.ref_files.size()], "edited " + std::to_string(rng()) + "\n");
    }
  });
  for (auto& t : threads) t.join();
  editor.join();
  // Measures the actual length of the load, which can exceed the requested length while the
  // threads finish their last calls.
  const double load_s = msSince(t0) / 1000;

  // Every MCP session ends cleanly when its input ends.
  for (size_t i = 0; i < sessions.size(); ++i) {
    // Closes the session's input and waits up to kHangMs for it to exit. A clean exit means status
    // 0.
    int status = sessions[i]->finish(kHangMs);
    EXPECT_EQ(status, 0) << "MCP session " << i << ": " << sessions[i]->err_text;
  }

  std::cout << "soak: " << seconds << " s asked, " << load_s << " s run\n";
  for (const auto& [what, n] : s.ledger.counts) std::cout << "  " << what << ": " << n << "\n";
  for (auto& [op, lat] : s.socket_lat)
    std::cout << "latency, \"" << op << "\" on an open connection: " << lat.summary() << "\n";
  std::cout << "latency, MCP tool calls:                " << s.mcp_lat.summary() << "\n"
            << "latency, client processes (whole run):  " << s.cli_lat.summary() << "\n"
            << "latency, hook processes (whole run):    " << s.hook_lat.summary() << "\n";
  // Problems are turned into failures only after the report is printed, so the counts and
  // latencies appear even in a failing run.
  for (const std::string& p : s.ledger.problems) ADD_FAILURE() << p;

  // The daemon stops cleanly; what it wrote is read back.
  std::optional<int> stopped = s.daemon.stop();
  // A status of 0 means the daemon answered shutdown and exited cleanly.
  EXPECT_EQ(stopped, 0) << "the daemon did not answer shutdown";
  // If the socket still answers within 200 ms, another daemon is serving it.
  if (testing::waitServing(s.dir.socket(), 200)) {
    // A daemon a client started after ours died: stop it too.
    ADD_FAILURE() << "something else serves the socket";
    testing::stopDaemon(s.dir.socket());
  }
  const std::string daemon_err = slurp(s.daemon.stderr_path);
  // Only the first 4096 bytes are compared, so a flood of errors does not swamp the failure
  // message.
  EXPECT_EQ(daemon_err.substr(0, 4096), "") << "the daemon reported problems";
  // The temporary file must be gone, which shows that the last write was renamed into place.
  EXPECT_NE(::access((s.dir.store() + ".tmp").c_str(), F_OK), 0) << "a temporary state file was left behind";
  Result<StateOnDisk> state = readState(s.dir.store());
  ASSERT_TRUE(state.ok()) << errorName(state.error());
  // Builds the by_id lookup used below.
  indexState(*state);

  size_t live_expected = 0, checked = 0;
  uint64_t max_id = 0;
  for (const auto& [id, want] : s.ledger.entries) {
    max_id = std::max(max_id, id);
    auto it = state->by_id.find(id);
    // A forgotten entry must be absent from the file entirely, not merely marked.
    if (want.forgotten) {
      EXPECT_EQ(it, state->by_id.end()) << "#" << id << " (" << want.who << ") was forgotten but is in the file";
      continue;
    }
    ++live_expected;
    if (it == state->by_id.end()) {
      ADD_FAILURE() << "#" << id << " (" << want.who << ") was acknowledged but is not in the file";
      continue;
    }
    const Entry& got = *it->second;
    EXPECT_EQ(got.body, want.body) << "#" << id;
    EXPECT_EQ(got.resolved, want.resolved) << "#" << id << " done";
    EXPECT_EQ(got.pinned, want.pinned) << "#" << id << " pinned";
    // An entry was touched exactly when it has a confirmation time in the file.
    EXPECT_EQ(got.confirmed_at.has_value(), want.touched) << "#" << id << " touched";
    EXPECT_EQ(got.supersedes, want.supersedes) << "#" << id << " supersedes";
    EXPECT_EQ(got.superseded_by, want.superseded_by) << "#" << id << " superseded_by";
    ++checked;
  }
  // Nothing else records: the file holds exactly what was acknowledged.
  EXPECT_EQ(state->snapshot.entries.size(), live_expected);
  // The next id must exceed every id handed out, so a restarted daemon cannot reuse one.
  EXPECT_GT(state->snapshot.next_id, max_id);
  // Fewer than 100 checked entries would mean the clients did too little to test anything.
  EXPECT_GT(checked, 100u) << "too little load to mean anything";
  std::cout << "state file: " << state->snapshot.entries.size() << " entries, " << state->bytes.size
            << " bytes; " << s.ledger.entries.size() << " acknowledged records checked\n";

  // And a new daemon loads it.
  OwnedDaemon again(s.dir.socket(), s.dir.store(), s.dir.path + "/daemon2-stderr.txt");
  // The restarted daemon must load the file written by the first daemon.
  ASSERT_TRUE(again.start()) << "the state file did not load";
  TimedConnection c(s.dir.socket());
  std::optional<DaemonResponse> info = c.call(testing::request("info"));
  ASSERT_TRUE(info.has_value());
  // The restarted daemon must count exactly the entries the ledger expects to be live.
  EXPECT_EQ(info->count, live_expected);
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace vantrel
