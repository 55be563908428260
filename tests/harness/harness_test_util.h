// Test helpers for the harness: scratch directories, running the real
// executable (or python3) in a chosen directory and environment, and the
// python oracles for the JSON and TOML the installer writes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

/// A copy of an executable under another name: a hard link where the file
/// system allows one (the binary is large), else a copy with its mode.
inline bool copyExecutable(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  std::error_code ec;
  return std::filesystem::copy_file(from, to, ec);
}

/// A fresh directory under /tmp, removed with everything in it at the end.
/// Paths stay short so socket paths fit a socket address.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vth-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    path = p ? std::string(p) : std::string();
    // Resolved, so that paths compare with what getcwd reports.
    char buf[4096];
    if (p && ::realpath(p, buf)) path = buf;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

struct RunResult {
  int status = -1;  ///< exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

/// Environment for a child: the test's own PATH and LANG, nothing else unless given.
inline std::map<std::string, std::string> baseEnv() {
  std::map<std::string, std::string> env;
  if (const char* p = ::getenv("PATH")) env["PATH"] = p;
  env["LANG"] = "C.UTF-8";
  env["NO_COLOR"] = "1";
  return env;
}

/// Runs argv in `cwd` with exactly `env`, feeding `input` on standard input.
inline RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::map<std::string, std::string>& env, const std::string& input = "") {
  RunResult r;
  char dir_tmpl[] = "/tmp/vtr-XXXXXX";
  std::string io = ::mkdtemp(dir_tmpl);
  std::string in_path = io + "/in", out_path = io + "/out", err_path = io + "/err";
  spit(in_path, input);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::error_code ec;
  std::filesystem::remove_all(io, ec);
  return r;
}

/// Starts argv in the background (streams on /dev/null); the caller stops it by its pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::map<std::string, std::string>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

inline bool havePython() {
  static const bool ok = run({"python3", "-c", "import tomllib, json"}, "/", baseEnv()).status == 0;
  return ok;
}

// Python starts slowly, so every oracle takes a batch of texts in one run.
// Texts travel separated by 0x1e, which valid JSON and TOML never hold raw.

inline std::vector<std::string> splitRecords(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sep = s.find('\x1e', start);
    out.push_back(s.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return out;
}

inline std::string joinRecords(const std::vector<std::string>& texts) {
  std::string in;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) in.push_back('\x1e');
    in += texts[i];
  }
  return in;
}

/// json.dumps(json.loads(t), indent=2, ensure_ascii=False) of each text
/// (or "python: " and the complaint).
inline std::vector<std::string> pythonDumps(const std::vector<std::string>& texts) {
  static const char* kScript =
      "import json, sys\n"
      "out = []\n"
      "for t in sys.stdin.buffer.read().decode('utf-8').split('\\x1e'):\n"
      "    try:\n"
      "        out.append(json.dumps(json.loads(t), indent=2, ensure_ascii=False))\n"
      "    except Exception as e:\n"
      "        out.append('python: %s' % e)\n"
      "sys.stdout.buffer.write('\\x1e'.join(out).encode('utf-8'))\n";
  RunResult r = run({"python3", "-c", kScript}, "/", baseEnv(), joinRecords(texts));
  if (r.status != 0) return std::vector<std::string>(texts.size(), "python failed: " + r.err);
  return splitRecords(r.out);
}

/// tomllib's complaint about each text, empty when it parses.
inline std::vector<std::string> tomllibErrors(const std::vector<std::string>& texts) {
  static const char* kScript =
      "import tomllib, sys\n"
      "out = []\n"
      "for t in sys.stdin.buffer.read().decode('utf-8').split('\\x1e'):\n"
      "    try:\n"
      "        tomllib.loads(t)\n"
      "        out.append('')\n"
      "    except Exception as e:\n"
      "        out.append('tomllib: %s' % e)\n"
      "sys.stdout.buffer.write('\\x1e'.join(out).encode('utf-8'))\n";
  RunResult r = run({"python3", "-c", kScript}, "/", baseEnv(), joinRecords(texts));
  if (r.status != 0) return std::vector<std::string>(texts.size(), "python failed: " + r.err);
  return splitRecords(r.out);
}

/// Collects written files' contents and has python judge them all at once.
struct OracleBatch {
  std::vector<std::pair<std::string, std::string>> json;  ///< label, content
  std::vector<std::pair<std::string, std::string>> toml;
  /// One line per file that python would have written differently or could not parse.
  std::string problems() const {
    std::string out;
    std::vector<std::string> texts;
    for (const auto& [label, text] : json) texts.push_back(text);
    if (!texts.empty()) {
      auto want = pythonDumps(texts);
      for (size_t i = 0; i < json.size(); ++i)
        if (i >= want.size() || want[i] != json[i].second)
          out += json[i].first + ": python gives\n" + (i < want.size() ? want[i] : "?") + "\n";
    }
    texts.clear();
    for (const auto& [label, text] : toml) texts.push_back(text);
    if (!texts.empty()) {
      auto errs = tomllibErrors(texts);
      for (size_t i = 0; i < toml.size(); ++i)
        if (i >= errs.size() || !errs[i].empty())
          out += toml[i].first + ": " + (i < errs.size() ? errs[i] : "?") + "\n";
    }
    return out;
  }
};

/// A daemon a test started through the pinned command lines: stopped through
/// its pid file (the socket path with ".pid").
inline void stopDaemon(const std::string& socket_path) {
  std::string pid_text = slurp(socket_path + ".pid");
  long pid = std::strtol(pid_text.c_str(), nullptr, 10);
  if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

}  // namespace vantrel::testing
