// libcurl opened on demand: which libraries are taken as libcurl, and the
// real daemon, which maps libcurl only once a sweep needs it and, when the
// libcurl.so.4 it finds is unusable, sweeps nothing and serves on.
#include "daemon/libcurl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/json.h"
#include "daemon/harness.h"
#include "daemon/llm_server.h"

namespace vantrel::libcurl {
namespace {

namespace llm = testing::llm;

/// The path the loader resolves a soname to; empty when it is not loadable.
std::string resolvedPath(const char* soname) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return "";
  link_map* map = nullptr;
  std::string path;
  if (::dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map) path = map->l_name;
  ::dlclose(lib);
  return path;
}

/// In `dir`, a file named libcurl.so.4 that is no usable libcurl.
using BadLibcurl = void (*)(const std::string& dir);

void emptyFile(const std::string& dir) { llm::writeAll(dir + "/" + kSoname, ""); }

void anotherLibrary(const std::string& dir) {
  const std::string libm = resolvedPath("libm.so.6");
  ASSERT_FALSE(libm.empty());
  ASSERT_EQ(::symlink(libm.c_str(), (dir + "/" + kSoname).c_str()), 0);
}

TEST(LibcurlOpen, OnlyACompleteLibcurlIsTaken) {
  testing::TempDir dir;
  emptyFile(dir.path);
  const struct {
    const char* name;
    std::string library;
    std::optional<Error> error;  ///< none: it opens with every entry point
  } cases[] = {
      {"the installed libcurl", kSoname, std::nullopt},
      {"no such library", "libvantrel-absent.so.4", Error::FileNotFound},
      {"an empty file", dir.file(kSoname), Error::FileNotFound},
      {"a library without curl's entry points", "libm.so.6", Error::OperationNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Api> api = open(c.library.c_str());
    if (c.error) {
      ASSERT_FALSE(api.ok());
      EXPECT_EQ(api.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(api.ok()) << errorName(api.error());
    EXPECT_TRUE(api->global_init && api->easy_init && api->easy_setopt && api->easy_perform &&
                api->easy_getinfo && api->easy_cleanup && api->slist_append && api->slist_free_all);
  }
}

/// The real daemon on a private socket and store, extracting from a
/// stand-in server.
class LibcurlDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!llm::havePython()) GTEST_SKIP() << "python3 is needed for the test server";
    ASSERT_TRUE(server.start(dir.path));
    server.setReply(llm::replyWith(R"({"entries":[{"kind":"decision","body":"Use SQLite for the cache"}]})"));
    ::mkdir(dir.file("lib").c_str(), 0700);
  }
  void TearDown() override {
    testing::stopDaemon(sock());
    if (pid > 0 && !testing::waitExit(pid, 10'000)) testing::killChild(pid);
  }

  std::string sock() const { return dir.file("d.sock"); }
  void start(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = testing::daemonEnv(sock(), dir.file("state.json"));
    env.push_back("AGENT_VANTREL_EXTRACT_URL=" + server.url("plain"));
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid = testing::startDaemon(env, dir.file("stderr.txt"));
    ASSERT_TRUE(testing::waitServing(sock())) << llm::readAll(dir.file("stderr.txt"));
  }
  /// The reply's "count" to a sweep, as written; none when the reply is not ok.
  std::optional<std::string> sweep() {
    std::optional<std::string> line =
        testing::exchangeLine(sock(), R"({"op":"sweep","text":"transcript tail","scope":"repo:/r"})");
    if (!line) return std::nullopt;
    Result<json::Value> reply = json::parse(*line);
    if (!reply) return std::nullopt;
    const json::Value* ok = reply->find("ok");
    const json::Value* count = reply->find("count");
    if (!ok || !ok->isBool() || !ok->boolean || !count || !count->isNumber()) return std::nullopt;
    return count->text;
  }
  bool mapsLibcurl() const {
    return llm::readAll("/proc/" + std::to_string(pid) + "/maps").find("libcurl") != std::string::npos;
  }

  testing::TempDir dir;
  llm::Server server;
  pid_t pid = -1;
};

TEST_F(LibcurlDaemon, IsMappedOnlyOnceASweepNeedsIt) {
  start();
  EXPECT_FALSE(mapsLibcurl());
  EXPECT_EQ(sweep(), "1");
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_TRUE(mapsLibcurl());
}

TEST_F(LibcurlDaemon, UnusableLibcurlSweepsNothingAndTheDaemonServesOn) {
  const struct {
    const char* name;
    BadLibcurl make;
  } cases[] = {{"an empty file", emptyFile}, {"another library under its name", anotherLibrary}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file(std::string("lib/") + kSoname).c_str());
    c.make(dir.file("lib"));
    // Found before the system's copy. An executable that still linked
    // libcurl would not even start.
    start({"LD_LIBRARY_PATH=" + dir.file("lib")});
    EXPECT_EQ(sweep(), "0");
    EXPECT_EQ(sweep(), "0");
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_EQ(testing::exchangeLine(sock(), R"({"op":"ping"})"), testing::pongLine());
    TearDown();
    pid = -1;
  }
}

}  // namespace
}  // namespace vantrel::libcurl
