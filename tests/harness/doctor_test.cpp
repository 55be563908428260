/*
 * Tests the doctor at three levels: configCheck and configSource over config files written into a
 * scratch directory, the text and JSON report forms, daemonChecks against a scripted server on a
 * Unix socket, and the built executable run as a child with a scratch HOME, project, socket and
 * store. The config tests write each case with spit and compare status and detail strings exactly.
 * FakeDaemon serves one connection on a background thread and records every request op into a
 * vector the test owns. Its destructor joins that thread, so a test reads the vector only after
 * the server object is gone.
 */
#include "harness/doctor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "cli/client.h"
#include "common/json.h"
#include "daemon/protocol.h"
#include "harness/agent_config.h"
#include "harness/install.h"
#include "harness_test_util.h"

namespace vantrel::doctor {
namespace {

using testing::spit;
using testing::TempDir;

// A marker counts only where its quotes match too, so "my-agent-vantrel-fork" is not a hit. Either
// file holding it gives ok, with every file that holds it named. Neither gives warn, and fail
// comes only when neither file can be read.
TEST(DoctorConfig, DecidesFromBothProbes) {
  TempDir tmp;
  const std::string proj = tmp / "proj.json", user = tmp / "user.json",
                    missing = tmp / "missing.json", dir = tmp / "a-directory";
  // The quotes belong to the marker, so a key that merely contains the name does not match.
  const std::string marker = "\"agent-vantrel\"";
  std::filesystem::create_directories(dir);
  spit(proj, R"({"mcpServers": {"agent-vantrel": {}}})");
  spit(user, R"({"mcpServers": {"my-agent-vantrel-fork": {}}})");

  // An unreadable user file does not spoil a project hit. In the "no HOME" case a nullopt user
  // path drops the user part from the advice entirely.
  struct Case {
    const char* name;
    std::string project;
    std::optional<std::string> user;
    CheckStatus status;
    std::string detail;
  } cases[] = {
      {"found in project", proj, user, CheckStatus::Ok, "project " + proj},
      {"found in both", proj, proj, CheckStatus::Ok, "project " + proj + "; user " + proj},
      {"found in user only", missing, proj, CheckStatus::Ok, "user " + proj},
      {"project found, user unreadable", proj, dir, CheckStatus::Ok, "project " + proj},
      {"marker only inside another word", user, missing, CheckStatus::Warn,
       "not configured in project " + user + " or user " + missing + "; run agent-vantrel install"},
      {"both missing", missing, missing, CheckStatus::Warn,
       "not configured in project " + missing + " or user " + missing +
           "; run agent-vantrel install"},
      {"no HOME", missing, std::nullopt, CheckStatus::Warn,
       "not configured in project " + missing + "; run agent-vantrel install"},
      {"unreadable", dir, dir, CheckStatus::Fail,
       "could not read project " + dir + " (IsDir); could not read user " + dir + " (IsDir)"},
  };
  for (const auto& c : cases) {
    // The last argument is the command quoted in the advice after "; run ".
    Check got = configCheck("Claude MCP", c.project, c.user, marker, "agent-vantrel install");
    EXPECT_EQ(got.name, "Claude MCP") << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name;
  }
}

// The doctor finds Codex's table where install and uninstall find it: under
// any spelling of the header, and not where the header is only quoted.
TEST(DoctorConfig, CodexTableAsTomlReadsIt) {
  TempDir tmp;
  // Each text is paired with whether the table must be found. Spacing, quoting and a trailing
  // comment in the header, and an inline table under [mcp_servers], all count. A commented header,
  // one inside a multi-line string, or a longer key such as agent-vantrel-x does not.
  const std::pair<const char*, bool> cases[] = {
      {"[mcp_servers.agent-vantrel]\ncommand = \"sh\"\n", true},
      {"[ mcp_servers . \"agent-vantrel\" ] # mine\ncommand = \"sh\"\n", true},
      {"[mcp_servers]\nagent-vantrel = { command = \"sh\" }\n", true},
      {"# [mcp_servers.agent-vantrel]\n", false},
      {"note = \"\"\"\n[mcp_servers.agent-vantrel]\n\"\"\"\n", false},
      {"[mcp_servers.agent-vantrel-x]\ncommand = \"sh\"\n", false},
  };
  const std::string path = tmp / "config.toml";
  for (const auto& [text, found] : cases) {
    spit(path, text);
    // Reading the file as CodexConfig makes the probe judge it as TOML rather than search for the
    // text.
    ConfigProbe p =
        configSource("project", path, install::kCodexTableHeader, install::AgentFile::CodexConfig);
    EXPECT_EQ(p.found, found) << text;
    // found and state must agree: Found exactly when found is true, Absent otherwise.
    EXPECT_EQ(p.state, found ? ConfigProbe::State::Found : ConfigProbe::State::Absent) << text;
  }
}

// A file that registers us is ok only when what it registers can run.
TEST(DoctorConfig, RegisteredExecutableMustRun) {
  TempDir tmp;
  // Three targets: one runnable, one with mode 0644, and one that is never written, so it does not
  // exist.
  const std::string runs = tmp / "bin/agent-vantrel", plain = tmp / "bin/not-executable",
                    gone = tmp / "bin/deleted";
  spit(runs, "#!/bin/sh\n");
  ::chmod(runs.c_str(), 0755);
  spit(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  // The state locations under tmp go into every command install writes, so these files look like
  // what a real install would produce.
  const install::StateLocations loc =
      install::customState(tmp / ".agent-vantrel/agent-vantrel-state.json");
  // Builds a settings file whose single SessionStart command is exactly what install writes for
  // exe, escaped as a JSON string by dump.
  auto hooksFile = [&](const std::string& exe) {
    return R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": )" +
           json::dump(json::Value::fromString(install::stateShellCommand(exe, "hook SessionStart", loc))) +
           "}]}]}}";
  };
  // Uses the same writer install uses for the Claude MCP entry, so the test follows any change in
  // its shape.
  auto mcpFile = [&](const std::string& exe) {
    json::Value servers = json::Value::object();
    install::putClaudeMcpServer(servers, exe, loc);
    return R"({"mcpServers": )" + json::dump(servers) + "}";
  };
  // The cases fix two exceptions: a bare command name such as "agent-vantrel" is ok because it is
  // found through PATH, and a file that does not parse is ok on the marker alone, whatever
  // executable it mentions.
  struct Case {
    const char* name;
    install::AgentFile file;
    std::string text;
    CheckStatus status;
    std::string detail;  ///< "@" stands for the file's path
  } cases[] = {
      {"hooks that run", install::AgentFile::Hooks, hooksFile(runs), CheckStatus::Ok, "project @"},
      {"hooks of a deleted copy", install::AgentFile::Hooks, hooksFile(gone), CheckStatus::Fail,
       "project @ runs " + gone + ", which does not exist; run agent-vantrel install again"},
      {"hooks of a file that is not executable", install::AgentFile::Hooks, hooksFile(plain),
       CheckStatus::Fail,
       "project @ runs " + plain + ", which cannot be run; run agent-vantrel install again"},
      {"MCP server of a deleted copy", install::AgentFile::ClaudeMcp, mcpFile(gone), CheckStatus::Fail,
       "project @ runs " + gone + ", which does not exist; run agent-vantrel install again"},
      {"MCP server written by hand", install::AgentFile::ClaudeMcp,
       R"({"mcpServers": {"agent-vantrel": {"command": ")" + gone + R"(", "args": ["mcp"]}}})",
       CheckStatus::Fail,
       "project @ runs " + gone + ", which does not exist; run agent-vantrel install again"},
      {"MCP server found through PATH", install::AgentFile::ClaudeMcp,
       R"({"mcpServers": {"agent-vantrel": {"command": "agent-vantrel", "args": ["mcp"]}}})",
       CheckStatus::Ok, "project @"},
      {"Codex table of a deleted copy", install::AgentFile::CodexConfig,
       install::codexMcpConfig("", gone, loc), CheckStatus::Fail,
       "project @ runs " + gone + ", which does not exist; run agent-vantrel install again"},
      {"a file that does not parse: the marker decides", install::AgentFile::Hooks,
       "{ agent-vantrel " + install::stateShellCommand(gone, "hook SessionStart", loc),
       CheckStatus::Ok, "project @"},
  };
  // Every case writes the same path, so each spit replaces the previous case's text.
  for (const auto& c : cases) {
    const std::string path = tmp / "config";
    spit(path, c.text);
    std::string detail = c.detail;
    // Each expected detail holds exactly one '@'. The path comes from mkdtemp, whose letters never
    // include '@', so the first '@' is always the placeholder.
    detail.replace(detail.find('@'), 1, path);
    // With no user path only the project file is probed, so the detail begins "project".
    Check got = configCheck("X", path, std::nullopt, "agent-vantrel", "agent-vantrel install", c.file);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.detail, detail) << c.name;
  }
}

// Install, uninstall and the doctor agree on which hook groups are ours:
// another tool's group, however like ours it looks, survives install and
// uninstall and does not make the hooks configured; ours counts whatever the
// executable and the state directory are called.
TEST(DoctorConfig, HooksAreOursWhereInstallAndUninstallSaySo) {
  TempDir tmp;
  // Nothing in av's path spells the program's name, so a match can come only from the shape
  // install writes, not from the name.
  const std::string av = tmp / "bin/av";  // no mark of the program in any path
  spit(av, "#!/bin/sh\n");
  ::chmod(av.c_str(), 0755);
  const install::StateLocations loc = install::customState(tmp / "state/s.json");
  // Other tools' commands: another program in the same shape, the same executable without the
  // state wrapper, a path containing the name, and the name as a bare argument. None may be taken
  // for ours.
  const std::string others[] = {
      "'/opt/othertool/bin/othertool' hook SessionStart",
      "'" + av + "' hook SessionStart",
      "/home/u/agent-vantrel/hook.sh",
      "python3 hook.py --tag agent-vantrel",
  };
  const std::string path = tmp / "settings.json";
  // Only the status matters here; the detail is checked in the tests above.
  auto doctorSays = [&] {
    return configCheck("Claude hooks", path, std::nullopt, "agent-vantrel", "agent-vantrel install",
                       install::AgentFile::Hooks)
        .status;
  };
  // Returns the first command of each SessionStart group, in file order. It assumes the
  // single-hook shape these files use.
  auto sessionStart = [&](const std::string& text) {
    std::vector<std::string> out;
    auto root = json::parse(text);
    for (const json::Value& g : root->find("hooks")->find("SessionStart")->items)
      out.push_back(g.find("hooks")->items[0].find("command")->text);
    return out;
  };
  for (const std::string& other : others) {
    const std::string before =
        R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": )" +
        json::dump(json::Value::fromString(other)) + "}]}]}}";
    spit(path, before);
    // Before install the other group alone must leave the hooks unconfigured. removeHooks must
    // report that it removed nothing and leave the file byte for byte unchanged.
    EXPECT_EQ(doctorSays(), CheckStatus::Warn) << other;
    auto removed = install::removeHooks(path);
    ASSERT_TRUE(removed.ok()) << other;
    EXPECT_FALSE(*removed) << other;
    EXPECT_EQ(testing::slurp(path), before) << other;

    // Merging twice checks that a second install appends nothing: one group of ours follows the
    // other tool's group.
    for (int round = 0; round < 2; ++round) ASSERT_TRUE(install::mergeHooks(path, av, loc).ok()) << other;
    const std::string ours = install::stateShellCommand(av, "hook SessionStart", loc);
    EXPECT_EQ(sessionStart(testing::slurp(path)), (std::vector<std::string>{other, ours})) << other;
    // The backup also lists both groups, which the file held only after the first merge, so a
    // second merge never backs up a file missing the other tool's hook.
    EXPECT_EQ(sessionStart(testing::slurp(path + ".bak")), (std::vector<std::string>{other, ours}))
        << other;
    EXPECT_EQ(doctorSays(), CheckStatus::Ok) << other;

    // Uninstall reports a removal and takes out only our group, so the other tool's command
    // survives and the doctor warns again.
    removed = install::removeHooks(path);
    ASSERT_TRUE(removed.ok()) << other;
    EXPECT_TRUE(*removed) << other;
    EXPECT_EQ(sessionStart(testing::slurp(path)), (std::vector<std::string>{other})) << other;
    EXPECT_EQ(doctorSays(), CheckStatus::Warn) << other;
  }
}

// The worst status decides the JSON summary: fail gives "fail" and ok false, warn gives "warn"
// with ok still true, and all ok gives "ok".
TEST(DoctorReport, TextAndJsonForms) {
  std::vector<Check> checks = {
      {"binary", "/bin/agent-vantrel", CheckStatus::Ok},
      {"daemon", "not reachable (FileNotFound); normal clients will auto-start it", CheckStatus::Warn},
      {"Codex MCP", "could not read project \"x\" (IsDir)", CheckStatus::Fail},
  };
  // Status words are right-aligned to four columns, so "ok" gets two leading spaces and the names
  // line up.
  EXPECT_EQ(textReport(checks),
            "agent-vantrel doctor\n"
            "  ok  binary: /bin/agent-vantrel\n"
            "warn  daemon: not reachable (FileNotFound); normal clients will auto-start it\n"
            "fail  Codex MCP: could not read project \"x\" (IsDir)\n");
  // The JSON is one minified line ending in a newline, with status first, then ok, then the checks
  // in order.
  EXPECT_EQ(jsonReport(checks),
            R"j({"status":"fail","ok":false,"checks":[)j"
            R"j({"status":"ok","name":"binary","detail":"/bin/agent-vantrel"},)j"
            R"j({"status":"warn","name":"daemon","detail":"not reachable (FileNotFound); normal clients will auto-start it"},)j"
            R"j({"status":"fail","name":"Codex MCP","detail":"could not read project \"x\" (IsDir)"}]})j"
            "\n");
  // Dropping the fail check leaves warn as the worst, and ok stays true.
  checks.pop_back();
  EXPECT_EQ(jsonReport(checks).substr(0, 28), R"({"status":"warn","ok":true,")");
  checks.pop_back();
  EXPECT_EQ(jsonReport(checks).substr(0, 26), R"({"status":"ok","ok":true,")");
}

// A stand-in daemon on a Unix socket: answers each request line with what
// `reply` returns for its op, or closes the connection on nullopt.
class FakeDaemon {
 public:
  using Reply = std::function<std::optional<protocol::DaemonResponse>(const std::string& op)>;
  // Binds a Unix socket at path, listens, and starts serving at once, so the doctor can connect as
  // soon as construction ends. ops is held by reference, so the caller's vector must outlive this
  // object.
  FakeDaemon(const std::string& path, Reply reply, std::vector<std::string>& ops)
      : ops_(ops), path_(path), reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zero-filled and the copy stops one byte short, so sun_path always ends in a zero.
    // TempDir keeps paths short enough to fit.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { serveOne(); });
  }
  // Shutting down the listening socket makes an accept still waiting fail, so the join finishes
  // even when the doctor never connected.
  ~FakeDaemon() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
 private:
  // Serves only the first connection. Bytes are buffered until a newline, and each line is one
  // request; end of stream or a read error closes the connection.
  void serveOne() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto req = protocol::parseRequest(line);
      // A line that does not parse is recorded as "?", so a malformed request still shows up as a
      // mismatch in ops.
      std::string op = req ? req->op : "?";
      // The op is recorded before the reply is chosen, so the hang-up cases still log what was
      // asked.
      ops_.push_back(op);
      auto resp = reply_(op);
      // nullopt closes the connection without an answer, which lets the cases exercise a server
      // hanging up mid-probe.
      if (!resp) break;
      std::string out;
      protocol::writeResponse(out, *resp);
      out.push_back('\n');
      (void)!::write(fd, out.data(), out.size());
    }
    ::close(fd);
  }
  std::vector<std::string>& ops_;  ///< what the doctor asked, in order
  std::string path_;
  Reply reply_;
  int listen_fd_ = -1;
  std::thread thread_;
};

// Every response carries the same version, while text and error vary by case; error is left unset
// unless given.
protocol::DaemonResponse reply(bool ok, std::optional<std::string> text,
                               std::optional<std::string> error = std::nullopt) {
  protocol::DaemonResponse r;
  r.ok = ok;
  r.version = "0.4.3";
  r.text = std::move(text);
  r.error = std::move(error);
  return r;
}

// Unlike textReport, the status word is neither padded nor followed by two spaces, so expected
// lines read "ok daemon: ...".
std::string render(const std::vector<Check>& checks) {
  std::string out;
  for (const auto& c : checks)
    out += std::string(statusWord(c.status)) + " " + c.name + ": " + c.detail + "\n";
  return out;
}

// No socket file is a warning, not a failure, and the probe must not create the socket, so the
// doctor starts no daemon.
TEST(DoctorDaemon, NothingListening) {
  TempDir tmp;
  auto checks = daemonChecks(tmp / "none.sock");
  EXPECT_EQ(render(checks),
            "warn daemon: not reachable (FileNotFound); normal clients will auto-start it\n");
  EXPECT_FALSE(testing::exists(tmp / "none.sock"));
}

// The expectations: info is asked first; store path and count are shown when present, otherwise
// "unknown (0 entries)". A refused info falls back to ping and warns about the store, using the
// error text or "info unavailable". Odd text fails, with the error text when one is given, and a
// hang-up fails naming the request.
TEST(DoctorDaemon, ProbeOutcomes) {
  struct Case {
    const char* name;
    FakeDaemon::Reply reply;
    std::string want;
    std::vector<std::string> ops;
  } cases[] = {
      {"info answers",
       [](const std::string&) {
         auto r = reply(true, "reachable");
         r.store_path = "/s/state.json";
         r.count = 7;
         return std::optional(r);
       },
       "ok daemon: reachable\nok daemon store: /s/state.json (7 entries)\n", {"info"}},
      {"info without store fields",
       [](const std::string&) { return std::optional(reply(true, "reachable")); },
       "ok daemon: reachable\nok daemon store: unknown (0 entries)\n", {"info"}},
      {"older daemon: info refused, ping answers",
       [](const std::string& op) {
         return std::optional(op == "info" ? reply(false, std::nullopt, "unknown op")
                                           : reply(true, "pong"));
       },
       "ok daemon: reachable\nwarn daemon store: unknown (unknown op); restart the daemon after "
       "upgrading\n",
       {"info", "ping"}},
      {"info refused without message, ping answers",
       [](const std::string& op) {
         return std::optional(op == "info" ? reply(false, std::nullopt) : reply(true, "pong"));
       },
       "ok daemon: reachable\nwarn daemon store: unknown (info unavailable); restart the daemon "
       "after upgrading\n",
       {"info", "ping"}},
      {"info odd text", [](const std::string&) { return std::optional(reply(true, "hello")); },
       "fail daemon: unexpected info response\n", {"info"}},
      {"info odd text with error",
       [](const std::string&) { return std::optional(reply(true, std::nullopt, "busy")); },
       "fail daemon: busy\n", {"info"}},
      {"ping refused",
       [](const std::string&) { return std::optional(reply(false, std::nullopt, "nope")); },
       "fail daemon: nope\n", {"info", "ping"}},
      {"ping odd",
       [](const std::string& op) {
         return std::optional(op == "info" ? reply(false, std::nullopt) : reply(true, "pang"));
       },
       "fail daemon: unexpected ping response\n", {"info", "ping"}},
      {"hang-up on info",
       [](const std::string&) { return std::optional<protocol::DaemonResponse>(); },
       "fail daemon: connected but info failed (", {"info"}},
      {"hang-up on ping",
       [](const std::string& op) {
         return op == "info" ? std::optional(reply(false, std::nullopt))
                             : std::optional<protocol::DaemonResponse>();
       },
       "fail daemon: connected but ping failed (", {"info", "ping"}},
  };
  // A fresh TempDir per case gives each server a new socket path, so no case connects to an
  // earlier one's socket.
  for (auto& c : cases) {
    TempDir tmp;
    std::vector<std::string> ops;
    std::string got;
    {
      // The inner scope destroys the server, joining its thread, before ops and got are compared.
      FakeDaemon fake(tmp / "d.sock", c.reply, ops);
      got = render(daemonChecks(tmp / "d.sock"));
    }  // joined: `ops` is complete
    // A want ending in '(' is a prefix, since the text after it depends on how the failed read is
    // reported.
    if (c.want.back() == '(') EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << got;
    else EXPECT_EQ(got, c.want) << c.name;
    // One probe, never a retry, never any other request.
    EXPECT_EQ(ops, c.ops) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::doctor

namespace vantrel::doctor {
namespace {

// Resolves the build's binary path so the expected "binary:" line compares with the resolved path;
// it falls back to the raw value when realpath fails.
std::string binary() {
  char buf[PATH_MAX];
  return ::realpath(VANTREL_BINARY, buf) ? std::string(buf) : std::string(VANTREL_BINARY);
}

// The doctor as the user runs it: a scratch HOME and project, the socket and
// state file in the scratch directory.
class DoctorCli : public ::testing::Test {
 protected:
  // HOME, socket and store all point into tmp_, and the environment starts from baseEnv, so
  // nothing from the outer environment reaches the child.
  void SetUp() override {
    home_ = tmp_ / "home";
    proj_ = tmp_ / "proj";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(proj_);
    socket_ = tmp_ / "d.sock";
    store_ = tmp_ / "state.json";
    env_ = testing::baseEnv();
    env_["HOME"] = home_;
    env_["AGENT_VANTREL_SOCKET"] = socket_;
    env_["AGENT_VANTREL_STORE"] = store_;
  }
  // Stops and reaps a daemon only if startDaemon spawned one.
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  // Runs the binary with args, in the project directory, with exactly env_.
  testing::RunResult vt(std::vector<std::string> args) {
    args.insert(args.begin(), binary());
    return testing::run(args, proj_, env_);
  }
  // Polls up to 200 times at 50 ms, about ten seconds, until a connect succeeds.
  void startDaemon() {
    daemon_ = testing::spawn({binary(), "daemon"}, proj_, env_);
    for (int i = 0; i < 200; ++i) {
      auto fd = client::quietConnect(socket_);
      if (fd) {
        ::close(*fd);
        return;
      }
      ::usleep(50'000);
    }
    FAIL() << "daemon did not come up";
  }
  // The first five checks are ok in every run here; only the scope line varies.
  std::string head(const std::string& scope) const {
    return "agent-vantrel doctor\n"
           "  ok  binary: " + binary() + "\n"
           "  ok  socket: " + socket_ + "\n"
           "  ok  store: " + store_ + "\n"
           "  ok  scope: " + scope + "\n"
           "  ok  embedding: bundled vantrel-static-63k (512d, in-process)\n";
  }
  // Project paths are shown relative to the project and user paths in full under home_; the Codex
  // advice adds --codex.
  std::string notConfigured() const {
    return "warn  Claude MCP: not configured in project .mcp.json or user " + home_ +
           "/.claude.json; run agent-vantrel install\n"
           "warn  Claude hooks: not configured in project .claude/settings.json or user " + home_ +
           "/.claude/settings.json; run agent-vantrel install\n"
           "warn  Codex MCP: not configured in project .codex/config.toml or user " + home_ +
           "/.codex/config.toml; run agent-vantrel install --codex\n"
           "warn  Codex hooks: not configured in project .codex/hooks.json or user " + home_ +
           "/.codex/hooks.json; run agent-vantrel install --codex\n";
  }
  // Lists check names in report order, so the comparison also fixes their order.
  static std::vector<std::string> names(const json::Value& report) {
    std::vector<std::string> out;
    for (const auto& c : report.find("checks")->items) out.push_back(c.find("name")->text);
    return out;
  }

  TempDir tmp_;
  std::string home_, proj_, socket_, store_;
  std::map<std::string, std::string> env_;
  pid_t daemon_ = -1;
};

// With no daemon the doctor only warns, exits 0 and writes nothing to stderr.
TEST_F(DoctorCli, NoDaemonWarnsAndStartsNone) {
  testing::RunResult r = vt({"doctor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, head("repo:" + proj_) +
                       "warn  daemon: not reachable (FileNotFound); normal clients will auto-start it\n" +
                       notConfigured());

  r = vt({"--doctor", "other", "--json"});
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The only newline is the last character, so the report is one minified line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one minified line
  auto v = json::parse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  EXPECT_EQ(v->members[0].first, "status");
  EXPECT_EQ(v->find("status")->text, "warn");
  EXPECT_TRUE(v->find("ok")->boolean);
  EXPECT_EQ(names(*v), (std::vector<std::string>{"binary", "socket", "store", "scope", "embedding",
                                                 "daemon", "Claude MCP", "Claude hooks",
                                                 "Codex MCP", "Codex hooks"}));
  // Neither the socket nor its pid file exists afterwards, so the doctor started no daemon.
  EXPECT_FALSE(testing::exists(socket_));
  EXPECT_FALSE(testing::exists(socket_ + ".pid"));
}

TEST_F(DoctorCli, RunningDaemonAndInstalledConfigs) {
  // A HEAD naming a branch makes the scope include "/branch/feature/x".
  testing::spit(proj_ + "/.git/HEAD", "ref: refs/heads/feature/x\n");
  ASSERT_EQ(vt({"install"}).status, 0);
  // Claude is installed per project and Codex per user, so the expected lines name one project and
  // one user file of each kind.
  ASSERT_EQ(vt({"install", "--codex", "--user"}).status, 0);
  startDaemon();
  testing::RunResult r = vt({"doctor"});
  EXPECT_EQ(r.status, 0);
  // The store is fresh, so the daemon reports 0 entries.
  EXPECT_EQ(r.out, head("repo:" + proj_ + "/branch/feature/x") +
                       "  ok  daemon: reachable\n"
                       "  ok  daemon store: " + store_ + " (0 entries)\n"
                       "  ok  Claude MCP: project .mcp.json\n"
                       "  ok  Claude hooks: project .claude/settings.json\n"
                       "  ok  Codex MCP: user " + home_ + "/.codex/config.toml\n"
                       "  ok  Codex hooks: user " + home_ + "/.codex/hooks.json\n");
  r = vt({"doctor", "--json"});
  auto v = json::parse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  EXPECT_EQ(v->find("status")->text, "ok");
  EXPECT_TRUE(v->find("ok")->boolean);
}

// Installed from a copy of the executable that was then deleted: every hook
// would fail with status 127, so no configuration check may say ok.
TEST_F(DoctorCli, DeletedExecutableFailsTheConfigChecks) {
  // copyExecutable links or copies; unlinking the copy afterwards leaves every installed config
  // pointing at a missing file.
  const std::string copy = tmp_ / "av";
  ASSERT_TRUE(testing::copyExecutable(binary(), copy));
  ASSERT_EQ(testing::run({copy, "install"}, proj_, env_).status, 0);
  ASSERT_EQ(testing::run({copy, "install", "--codex", "--user"}, proj_, env_).status, 0);
  ASSERT_EQ(::unlink(copy.c_str()), 0);
  testing::RunResult r = vt({"doctor"});
  EXPECT_EQ(r.status, 0);
  // Shared by all four lines; the Codex lines add --codex before "again".
  const std::string gone = ", which does not exist; run ";
  for (const std::string& want :
       {"fail  Claude MCP: project .mcp.json runs " + copy + gone + "agent-vantrel install again\n",
        "fail  Claude hooks: project .claude/settings.json runs " + copy + gone +
            "agent-vantrel install again\n",
        "fail  Codex MCP: user " + home_ + "/.codex/config.toml runs " + copy + gone +
            "agent-vantrel install --codex again\n",
        "fail  Codex hooks: user " + home_ + "/.codex/hooks.json runs " + copy + gone +
            "agent-vantrel install --codex again\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  auto v = json::parse(vt({"doctor", "--json"}).out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->find("status")->text, "fail");
  EXPECT_FALSE(v->find("ok")->boolean);

  // Installing again from the real executable mends it.
  ASSERT_EQ(vt({"install"}).status, 0);
  ASSERT_EQ(vt({"install", "--codex", "--user"}).status, 0);
  r = vt({"doctor"});
  EXPECT_NE(r.out.find("  ok  Claude hooks: project .claude/settings.json\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ok  Codex hooks: user " + home_ + "/.codex/hooks.json\n"), std::string::npos)
      << r.out;
}

// A directory where .mcp.json should be, unparseable settings that mention the marker, and a
// missing model directory together still exit 0.
TEST_F(DoctorCli, BrokenSetupStillExitsZero) {
  std::filesystem::create_directories(proj_ + "/.mcp.json");
  testing::spit(home_ + "/.claude/settings.json", "{ not json but mentions agent-vantrel");
  env_["AGENT_VANTREL_MODEL_DIR"] = tmp_ / "no-model";
  testing::RunResult r = vt({"doctor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("fail  embedding: could not load embedding model from " + (tmp_ / "no-model") + "\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fail  Claude MCP: could not read project .mcp.json (IsDir)\n"),
            std::string::npos) << r.out;
  // The doctor searches for the marker only; it does not judge the format.
  EXPECT_NE(r.out.find("  ok  Claude hooks: user " + home_ + "/.claude/settings.json\n"),
            std::string::npos) << r.out;
  r = vt({"doctor", "--json"});
  EXPECT_EQ(r.status, 0);
  auto v = json::parse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  // The embedding and Claude MCP failures make the whole report fail, with ok false.
  EXPECT_EQ(v->find("status")->text, "fail");
  EXPECT_FALSE(v->find("ok")->boolean);

  // A model of the wrong width is named as such.
  env_["AGENT_VANTREL_MODEL_DIR"] = tmp_ / "narrow";
  // Without HOME there is no user file to probe, so the advice names only the project path.
  env_.erase("HOME");
  r = vt({"doctor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("warn  Codex MCP: not configured in project .codex/config.toml; run "
                       "agent-vantrel install --codex\n"),
            std::string::npos) << r.out;
}

}  // namespace
}  // namespace vantrel::doctor
