// The daemon killed with SIGKILL, round after round, while clients write.
// Two tests: several clients writing every kind of change at once, and one
// connection streaming records with each kill placed inside a round trip.
// After every kill the state file must hold every change a reply
// acknowledged; the change in flight at the kill may or may not be there,
// never half. Every restart must load, also over a torn temporary file that
// an earlier kill left beside the state file.
//
// No check depends on when a kill lands, and no fixed wait stands in for an
// event: a kill comes after a number of acknowledged changes, then at once,
// as the next write's temporary file appears or as it is renamed over the
// state file (seen through inotify), or at a random point of a round trip's
// or a start-up's time. The deadlines only bound a daemon that stopped
// answering. A loaded machine makes the tests slower, not different.
//
//   VANTREL_CRASH_ROUNDS   number of kills in each test (default 20 and 40)
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "daemon/ops_fixture.h"
#include "daemon/whole_program.h"

namespace vantrel {
namespace {

using namespace wholeprog;
using protocol::DaemonRequest;
using protocol::DaemonResponse;

constexpr int kWriters = 6;
constexpr const char* kScope = "repo:/crash";
/// Bounds on a live daemon, far beyond what any of it takes on a loaded
/// machine: past them it has stopped serving, which is a failure.
constexpr int kStartBoundMs = 120'000;
constexpr int kReplyBoundMs = 120'000;

/// What the replies said about one entry.
struct Expected {
  std::string body;
  int writer = 0;
  bool forgotten = false;
  bool resolved = false;
  bool pinned = false;
  bool touched = false;
  std::optional<uint64_t> supersedes;
  std::optional<uint64_t> superseded_by;
};

/// The request a writer sent whose reply never came.
struct InFlight {
  std::string op;
  uint64_t target = 0;  ///< the entry it changes (done, pin, forget, supersede)
  std::string body;     ///< of a record or supersede
};

struct Model {
  std::mutex m;
  std::map<uint64_t, Expected> entries;
  std::vector<std::optional<InFlight>> in_flight = std::vector<std::optional<InFlight>>(kWriters);
  std::vector<std::string> problems;
  // This round's progress, for the moment of the kill.
  std::condition_variable progressed;  ///< on every acknowledgement and when a writer stops
  size_t acknowledged = 0;
  int connected = 0;
  int running = 0;  ///< writers not yet stopped

  void problem(const std::string& p) {
    std::lock_guard<std::mutex> g(m);
    if (problems.size() < 40) problems.push_back(p);
  }
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Watches a directory for a file's creation or a rename onto it, by name.
struct DirWatch {
  int fd = -1;
  explicit DirWatch(const std::string& dir) : fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd >= 0 && ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~DirWatch() {
    if (fd >= 0) ::close(fd);
  }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  /// Forgets what happened so far.
  void drain() {
    alignas(struct inotify_event) char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  /// Waits for `mask` on `name`; false at the deadline.
  bool waitFor(uint32_t mask, const std::string& name, int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if ((e->mask & mask) && e->len && name == e->name) return true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }
};

/// One writer's loop for one round: connect once the daemon listens, then
/// change its own entries until the kill closes the connection.
void writer(Model& model, const std::string& socket_path, int w, int round, std::atomic<bool>& killing) {
  struct Stopped {
    Model& model;
    ~Stopped() {
      std::lock_guard<std::mutex> g(model.m);
      --model.running;
      model.progressed.notify_all();
    }
  } stopped{model};
  std::mt19937 rng(static_cast<unsigned>(round * 100 + w));
  std::unique_ptr<TimedConnection> c;
  while (!killing) {
    c = std::make_unique<TimedConnection>(socket_path);
    if (c->open()) break;
    ::usleep(5'000);  // not listening yet
  }
  if (!c || !c->open()) return;
  {
    std::lock_guard<std::mutex> g(model.m);
    ++model.connected;
  }
  int seq = 0;
  for (;;) {
    // Choose among this writer's own entries.
    std::vector<uint64_t> mine, unsuperseded;
    {
      std::lock_guard<std::mutex> g(model.m);
      for (const auto& [id, e] : model.entries) {
        if (e.writer != w || e.forgotten) continue;
        mine.push_back(id);
        if (!e.superseded_by) unsuperseded.push_back(id);
      }
    }
    DaemonRequest req;
    InFlight f;
    const int r = static_cast<int>(rng() % 100);
    if (mine.empty() || r < 45) {
      req.op = "record";
      f.body = "writer " + std::to_string(w) + " round " + std::to_string(round) + " #" + std::to_string(seq++);
      req.kind = (rng() % 2) ? "decision" : "todo";
      req.body = f.body;
      req.scope = kScope;
      req.author = "crash";
      if (!unsuperseded.empty() && rng() % 4 == 0) {
        f.target = unsuperseded[rng() % unsuperseded.size()];
        req.supersedes = f.target;
        f.op = "supersede";
      } else {
        f.op = "record";
      }
    } else {
      f.target = mine[rng() % mine.size()];
      req.id = f.target;
      if (r < 60) {
        f.op = req.op = "done";
      } else if (r < 70) {
        f.op = req.op = "pin";
      } else if (r < 78) {
        f.op = req.op = "unpin";
      } else if (r < 85) {
        f.op = req.op = "touch";
      } else {
        f.op = req.op = "forget";
      }
    }
    {
      std::lock_guard<std::mutex> g(model.m);
      model.in_flight[w] = f;
    }
    std::optional<DaemonResponse> resp = c->call(req, kReplyBoundMs);
    if (!resp) {
      // Killed: the request stays in flight. Before the kill, the daemon
      // died by itself or stopped answering.
      if (!killing) model.problem("writer " + std::to_string(w) + ": no reply to " + f.op + " from a live daemon");
      return;
    }
    std::lock_guard<std::mutex> g(model.m);
    model.in_flight[w].reset();
    ++model.acknowledged;
    model.progressed.notify_all();
    if (!resp->ok) {
      if (model.problems.size() < 40)
        model.problems.push_back("writer " + std::to_string(w) + ": " + f.op + " failed: " + resp->error.value_or("?"));
      return;
    }
    if (f.op == "record" || f.op == "supersede") {
      if (!resp->id || model.entries.count(*resp->id)) {
        model.problems.push_back("record reply without a fresh id");
        return;
      }
      Expected& e = model.entries[*resp->id];
      e.body = f.body;
      e.writer = w;
      if (f.op == "supersede") {
        e.supersedes = f.target;
        model.entries[f.target].superseded_by = *resp->id;
      }
    } else {
      Expected& e = model.entries[f.target];
      if (f.op == "done") e.resolved = true;
      if (f.op == "pin") e.pinned = true;
      if (f.op == "unpin") e.pinned = false;
      if (f.op == "touch") e.touched = true;
      if (f.op == "forget") e.forgotten = true;
    }
  }
}

/// Compares the state file with the model; an effect of a request in flight
/// may be present or not, and the model then takes what the file says.
/// Returns the number of in-flight changes that made it to the file.
int reconcile(Model& model, const StateOnDisk& file, int round) {
  std::lock_guard<std::mutex> g(model.m);
  auto fail = [&](const std::string& p) {
    if (model.problems.size() < 40) model.problems.push_back("round " + std::to_string(round) + ": " + p);
  };
  auto inFlight = [&](const std::string& op, uint64_t target) {
    for (const auto& f : model.in_flight)
      if (f && f->op == op && f->target == target) return true;
    return false;
  };
  int landed = 0;
  for (auto& [id, want] : model.entries) {
    auto it = file.by_id.find(id);
    const std::string name = "#" + std::to_string(id) + " (" + want.body + ")";
    if (want.forgotten) {
      if (it != file.by_id.end()) fail(name + " was forgotten but is in the file");
      continue;
    }
    if (it == file.by_id.end()) {
      if (inFlight("forget", id)) {
        want.forgotten = true;
        ++landed;
      } else {
        fail(name + " was acknowledged but is not in the file");
      }
      continue;
    }
    const Entry& got = *it->second;
    if (got.body != want.body) fail(name + " has the body " + got.body);
    if (got.supersedes != want.supersedes) fail(name + " supersedes the wrong entry");
    if (got.resolved != want.resolved) {
      if (!want.resolved && inFlight("done", id)) want.resolved = true, ++landed;
      else fail(name + (want.resolved ? " lost its done" : " is done without being asked"));
    }
    if (got.pinned != want.pinned) {
      if (inFlight(got.pinned ? "pin" : "unpin", id)) want.pinned = got.pinned, ++landed;
      else fail(name + " lost its pin or unpin");
    }
    if (want.touched && !got.confirmed_at) fail(name + " lost its touch");
    if (!want.touched && got.confirmed_at) {
      if (inFlight("touch", id)) want.touched = true, ++landed;
      else fail(name + " is confirmed without being touched");
    }
    if (got.superseded_by != want.superseded_by) {
      // Only a supersede in flight may have marked it, and only with an id
      // that is new to the model (checked below).
      if (!want.superseded_by && got.superseded_by && inFlight("supersede", id)) {
        want.superseded_by = got.superseded_by;
      } else {
        fail(name + " has the wrong superseded_by");
      }
    }
  }
  // Entries the model does not know must be records in flight.
  for (const auto& [id, got] : file.by_id) {
    if (model.entries.count(id)) continue;
    std::optional<InFlight> match;
    int w = -1;
    for (size_t i = 0; i < model.in_flight.size(); ++i) {
      const auto& f = model.in_flight[i];
      if (f && (f->op == "record" || f->op == "supersede") && f->body == got->body) match = f, w = static_cast<int>(i);
    }
    if (!match) {
      fail("#" + std::to_string(id) + " (" + got->body + ") was never sent");
      continue;
    }
    ++landed;
    Expected& e = model.entries[id];
    e.body = got->body;
    e.writer = w;
    e.supersedes = got->supersedes;
    if (match->op == "supersede") {
      if (got->supersedes != match->target) fail("#" + std::to_string(id) + " supersedes the wrong entry");
      auto t = file.by_id.find(match->target);
      if (t == file.by_id.end() || t->second->superseded_by != id)
        fail("#" + std::to_string(id) + " was written without marking what it supersedes");
    }
  }
  // An in-flight supersede that did not land must have left its target alone.
  for (auto& [id, want] : model.entries)
    if (want.superseded_by && !model.entries.count(*want.superseded_by))
      fail("#" + std::to_string(id) + " is superseded by an entry that is not there");
  for (auto& f : model.in_flight) f.reset();
  return landed;
}

TEST(Crash, SigkillAtRandomMomentsLosesNothingAcknowledged) {
  const long rounds = envNumber("VANTREL_CRASH_ROUNDS", 20);
  testing::TempDir dir;
  const std::string sock = dir.file("d.sock");
  const std::string state = dir.file("state.json");
  const std::string temp = state + ".tmp";
  Model model;
  std::mt19937 rng(20250101);
  DirWatch watch(dir.path);
  ASSERT_GE(watch.fd, 0);

  // How long a start takes here sets the range in which the kills of the
  // start-up rounds land.
  double start_ms = 0;
  {
    OwnedDaemon d(sock, state, dir.file("stderr-0.txt"));
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(d.start(kStartBoundMs)) << readText(d.stderr_path);
    start_ms = msSince(t0);
    d.stop();
  }

  int kills_before_serving = 0, temp_left = 0, temp_planted = 0, landed = 0;
  size_t acknowledged_total = 0;
  for (long round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Now and then a torn temporary file from an earlier crash lies beside
    // the state file; it must neither be loaded nor get in the way.
    if (round % 4 == 0) {
      const std::string text = readText(state);
      testing::writeFileText(temp, text.substr(0, text.size() / 2));
      ++temp_planted;
    }
    OwnedDaemon d(sock, state, dir.file("stderr-" + std::to_string(round) + ".txt"));
    std::atomic<bool> killing{false};
    {
      std::lock_guard<std::mutex> g(model.m);
      model.acknowledged = 0;
      model.connected = 0;
      model.running = kWriters;
    }
    d.spawn();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back(writer, std::ref(model), sock, w, static_cast<int>(round), std::ref(killing));
    bool was_serving;
    if (round % 4 == 1) {
      // One kill in four lands anywhere in the start-up (or, on a machine
      // slower than at the first start, a little later): every moment is
      // one the checks below must hold for.
      ::usleep(static_cast<useconds_t>(rng() % static_cast<unsigned>(start_ms + 1)) * 1000);
      std::lock_guard<std::mutex> g(model.m);
      was_serving = model.connected > 0;
    } else {
      // The others after a number of acknowledged changes (with six writers
      // each waiting on a reply, the kill lands inside several requests):
      // at once, as the next write's temporary file appears, or as it is
      // renamed over the state file.
      const size_t after = 1 + rng() % 80;
      const unsigned when = rng() % 3;
      std::unique_lock<std::mutex> l(model.m);
      if (!model.progressed.wait_for(l, std::chrono::milliseconds(kStartBoundMs + kReplyBoundMs),
                                     [&] { return model.acknowledged >= after || model.running == 0; }))
        ADD_FAILURE() << "no " << after << " acknowledgements: " << readText(d.stderr_path);
      const bool writing = model.running > 0;
      l.unlock();
      if (writing && when > 0) {
        watch.drain();
        const bool seen = when == 1 ? watch.waitFor(IN_CREATE, "state.json.tmp", kReplyBoundMs)
                                    : watch.waitFor(IN_MOVED_TO, "state.json", kReplyBoundMs);
        EXPECT_TRUE(seen) << "no write while six writers write: " << readText(d.stderr_path);
      }
      was_serving = true;
    }
    killing = true;
    d.kill9();
    for (auto& t : writers) t.join();
    if (!was_serving) ++kills_before_serving;

    if (round % 4 != 0 && ::access(temp.c_str(), F_OK) == 0) ++temp_left;
    if (::access(state.c_str(), F_OK) != 0) {
      // Killed before anything was ever written.
      std::lock_guard<std::mutex> g(model.m);
      for (const auto& [id, e] : model.entries)
        if (!e.forgotten) ADD_FAILURE() << "the state file is gone but #" << id << " was acknowledged";
      for (auto& f : model.in_flight) f.reset();
      continue;
    }
    Result<StateOnDisk> file = readState(state);
    ASSERT_TRUE(file.ok()) << "the state file does not parse after a kill: " << errorName(file.error());
    indexState(*file);
    landed += reconcile(model, *file, static_cast<int>(round));
    {
      std::lock_guard<std::mutex> g(model.m);
      acknowledged_total = model.entries.size();
    }
    if (!model.problems.empty()) break;
  }
  for (const std::string& p : model.problems) ADD_FAILURE() << p;

  // A last start loads what the kills left, serves it, and a write clears
  // any temporary file left behind.
  OwnedDaemon d(sock, state, dir.file("stderr-last.txt"));
  ASSERT_TRUE(d.start(kStartBoundMs)) << readText(d.stderr_path);
  TimedConnection c(sock);
  size_t live = 0;
  {
    std::lock_guard<std::mutex> g(model.m);
    for (const auto& [id, e] : model.entries) live += e.forgotten ? 0 : 1;
  }
  std::optional<DaemonResponse> info = c.call(testing::request("info"), kReplyBoundMs);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->count, live);
  DaemonRequest rec = testing::request("record");
  rec.kind = "note";
  rec.body = "after the last crash";
  std::optional<DaemonResponse> r = c.call(rec, kReplyBoundMs);
  ASSERT_TRUE(r && r->ok) << (r ? r->error.value_or("") : "no reply");
  testing::stopDaemon(sock);
  EXPECT_EQ(d.waitEnd(kReplyBoundMs), 0);
  EXPECT_NE(::access(temp.c_str(), F_OK), 0) << "the temporary file outlived a successful write";
  EXPECT_EQ(readText(d.stderr_path), "");

  std::cout << rounds << " kills (" << kills_before_serving << " before the daemon served), start-up "
            << start_ms << " ms; " << acknowledged_total << " entries acknowledged, " << live
            << " live at the end; " << landed << " changes in flight at a kill reached the file; " << temp_left
            << " kills left a temporary file behind, and one was planted before " << temp_planted << " starts\n";
}

// One connection streams records; after a random number of acknowledged
// ones the next is sent and the daemon killed: as its temporary file
// appears (inside the write), as that file is renamed over the state file
// (before the reply), or at a random point of the time its round trips take
// (anywhere from before it reads the request to after it answers). A reply
// sent before the kill is still read and counts. After every kill the state
// file holds each acknowledged record under its id with its body, and at
// most the one record in flight besides; the daemon restarts from it and
// never hands out an id twice.
TEST(Crash, SigkillWhileRecordsStreamInLosesAtMostTheRecordInFlight) {
  const long kills = envNumber("VANTREL_CRASH_ROUNDS", 40);
  testing::TempDir dir;
  const std::string sock = dir.file("d.sock");
  const std::string state = dir.file("state.json");
  std::mt19937 rng(20240607);
  auto recordOf = [](const std::string& body) {
    DaemonRequest r = testing::request("record");
    r.kind = "note";
    r.body = body;
    r.scope = "repo:/w";
    r.author = "tester";
    return r;
  };

  DirWatch watch(dir.path);
  ASSERT_GE(watch.fd, 0);
  std::map<uint64_t, std::string> stored;  // acknowledged, and the in-flight ones the file kept
  size_t acknowledged = 0, in_flight_kept = 0, answered_before_kill = 0;
  enum When { kAnyPoint, kTempCreated, kRenamed };
  int by_when[3] = {};
  int next = 0;
  for (long k = 1; k <= kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    OwnedDaemon d(sock, state, dir.file("stderr-" + std::to_string(k) + ".txt"));
    ASSERT_TRUE(d.start(kStartBoundMs)) << readText(d.stderr_path);
    TimedConnection c(sock);
    ASSERT_TRUE(c.open());
    const int before_kill = 1 + static_cast<int>(rng() % 12);
    std::vector<double> round_trips_ms;
    for (int i = 0; i < before_kill; ++i) {
      const std::string body = "streamed record " + std::to_string(next++);
      std::optional<DaemonResponse> r = c.call(recordOf(body), kReplyBoundMs);
      ASSERT_TRUE(r.has_value()) << "no reply from a live daemon: " << readText(d.stderr_path);
      ASSERT_TRUE(r->ok && r->id) << r->error.value_or("no id");
      ASSERT_TRUE(stored.emplace(*r->id, body).second) << "id " << *r->id << " handed out twice";
      ++acknowledged;
      round_trips_ms.push_back(c.last_ms);
    }

    const std::string body = "streamed record " + std::to_string(next++);
    std::string line;
    protocol::writeRequest(line, recordOf(body));
    const When when = static_cast<When>(rng() % 3);
    ++by_when[when];
    std::sort(round_trips_ms.begin(), round_trips_ms.end());
    const std::chrono::duration<double, std::milli> kill_after(
        std::uniform_real_distribution<double>(0, round_trips_ms[round_trips_ms.size() / 2])(rng));
    watch.drain();
    ASSERT_TRUE(testing::sendRaw(c.fd, line + "\n"));
    if (when == kAnyPoint) {
      // Slept to within a millisecond, the rest spun: a short sleep
      // overshoots, more so under load.
      const auto kill_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(kill_after);
      std::this_thread::sleep_until(kill_at - std::chrono::milliseconds(1));
      while (Clock::now() < kill_at) std::this_thread::yield();
    } else {
      const bool seen = when == kTempCreated ? watch.waitFor(IN_CREATE, "state.json.tmp", kReplyBoundMs)
                                             : watch.waitFor(IN_MOVED_TO, "state.json", kReplyBoundMs);
      EXPECT_TRUE(seen) << "the record was never written: " << readText(d.stderr_path);
    }
    d.kill9();  // returns once the process is gone, its end of the socket closed
    std::optional<std::string> reply = testing::readLine(c.fd, kReplyBoundMs);
    bool in_flight = true;
    if (reply) {
      Result<DaemonResponse> r = protocol::parseResponse(*reply);
      ASSERT_TRUE(r.ok() && r->ok && r->id) << *reply;
      ASSERT_TRUE(stored.emplace(*r->id, body).second) << "id " << *r->id << " handed out twice";
      ++acknowledged, ++answered_before_kill;
      in_flight = false;
    }

    Result<StateOnDisk> file = readState(state);
    ASSERT_TRUE(file.ok()) << "the state file does not parse after a kill: " << errorName(file.error());
    indexState(*file);
    for (const auto& [id, want] : stored) {
      auto it = file->by_id.find(id);
      ASSERT_NE(it, file->by_id.end()) << "#" << id << " (" << want << ") was acknowledged but is not in the file";
      EXPECT_EQ(it->second->body, want) << "#" << id;
    }
    for (const auto& [id, got] : file->by_id) {
      if (stored.count(id)) continue;
      ASSERT_TRUE(in_flight && got->body == body) << "#" << id << " (" << got->body << ") was never sent";
      stored.emplace(id, body);
      ++in_flight_kept;
      in_flight = false;  // a second one would be never sent
    }
  }

  // A last start serves exactly what the file holds.
  OwnedDaemon d(sock, state, dir.file("stderr-last.txt"));
  ASSERT_TRUE(d.start(kStartBoundMs)) << readText(d.stderr_path);
  TimedConnection c(sock);
  DaemonRequest all = testing::request("timeline");
  all.limit = std::numeric_limits<uint64_t>::max();
  std::optional<DaemonResponse> r = c.call(all, kReplyBoundMs);
  ASSERT_TRUE(r && r->ok && r->hits) << (r ? r->error.value_or("") : "no reply");
  std::map<uint64_t, std::string> served;
  for (const auto& h : *r->hits) served.emplace(h.id, h.body);
  EXPECT_EQ(served, stored);
  testing::stopDaemon(sock);
  EXPECT_EQ(d.waitEnd(kReplyBoundMs), 0);
  EXPECT_EQ(readText(d.stderr_path), "");

  std::cout << kills << " kills (" << by_when[kAnyPoint] << " at a random point, " << by_when[kTempCreated]
            << " as the temporary file appeared, " << by_when[kRenamed] << " as it was renamed); " << acknowledged
            << " records acknowledged (" << answered_before_kill << " of them answered just before a kill), "
            << kills - static_cast<long>(answered_before_kill) << " in flight at a kill, " << in_flight_kept
            << " of those kept\n";
}

}  // namespace
}  // namespace vantrel
