// The daemon killed with SIGKILL at random moments, round after round, while
// several clients write as fast as they can: records, supersedes, done, pin,
// unpin, touch and forget. After every kill the state file must hold every
// change a reply acknowledged; the change in flight at the kill may or may
// not be there, never half. Every restart must load, also over a torn
// temporary file that an earlier kill left beside the state file.
// (OpsSocket.SigkillWhileRecordsStreamIn... is the single-connection,
// records-only version of this.)
//
//   VANTREL_CRASH_ROUNDS   number of kills (default 20)
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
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

/// One writer's loop for one round: connect once the daemon listens, then
/// change its own entries until the connection dies.
void writer(Model& model, const std::string& socket_path, int w, int round, std::atomic<bool>& killed) {
  std::mt19937 rng(static_cast<unsigned>(round * 100 + w));
  std::unique_ptr<TimedConnection> c;
  while (!killed) {
    c = std::make_unique<TimedConnection>(socket_path);
    if (c->open()) break;
    ::usleep(5'000);
  }
  if (!c || !c->open()) return;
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
    std::optional<DaemonResponse> resp = c->call(req, 30'000);
    if (!resp) return;  // killed: the request stays in flight
    std::lock_guard<std::mutex> g(model.m);
    model.in_flight[w].reset();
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

  // How long a start takes here sets the range of kill moments, so that
  // some kills land during start-up and most while the writers write.
  double start_ms = 0;
  {
    OwnedDaemon d(sock, state, dir.file("stderr-0.txt"));
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(d.start()) << readText(d.stderr_path);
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
    std::atomic<bool> killed{false};
    d.spawn();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back(writer, std::ref(model), sock, w, static_cast<int>(round), std::ref(killed));
    // One kill in four lands anywhere in the start-up, the others while
    // the writers write.
    if (round % 4 == 1) {
      ::usleep(static_cast<useconds_t>(rng() % static_cast<unsigned>(start_ms + 1)) * 1000);
    } else {
      EXPECT_TRUE(testing::waitServing(sock, 60'000)) << readText(d.stderr_path);
      ::usleep(static_cast<useconds_t>(20 + rng() % 800) * 1000);
    }
    const bool was_serving = testing::waitServing(sock, 1);
    d.kill9();
    killed = true;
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
  ASSERT_TRUE(d.start()) << readText(d.stderr_path);
  TimedConnection c(sock);
  size_t live = 0;
  {
    std::lock_guard<std::mutex> g(model.m);
    for (const auto& [id, e] : model.entries) live += e.forgotten ? 0 : 1;
  }
  std::optional<DaemonResponse> info = c.call(testing::request("info"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->count, live);
  DaemonRequest rec = testing::request("record");
  rec.kind = "note";
  rec.body = "after the last crash";
  std::optional<DaemonResponse> r = c.call(rec);
  ASSERT_TRUE(r && r->ok) << (r ? r->error.value_or("") : "no reply");
  EXPECT_EQ(d.stop(), 0);
  EXPECT_NE(::access(temp.c_str(), F_OK), 0) << "the temporary file outlived a successful write";
  EXPECT_EQ(readText(d.stderr_path), "");

  std::cout << rounds << " kills (" << kills_before_serving << " before the daemon served), start-up "
            << start_ms << " ms; " << acknowledged_total << " entries acknowledged, " << live
            << " live at the end; " << landed << " changes in flight at a kill reached the file; " << temp_left
            << " kills left a temporary file behind, and one was planted before " << temp_planted << " starts\n";
}

}  // namespace
}  // namespace vantrel
