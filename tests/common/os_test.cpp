#include "common/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantrel::os {
namespace {

// Where a path leads decides whether the installer may write there: links
// are followed as the kernel follows them, dangling ones included.
TEST(ResolvePath, FollowsLinksAsTheKernelWould) {
  char tmpl[] = "/tmp/vto-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmpl, real), nullptr);
  const std::string b = real;
  const std::string up = b.substr(0, b.find_last_of('/'));
  std::filesystem::create_directories(b + "/d/e");
  std::ofstream(b + "/file") << "x";
  const std::pair<const char*, const char*> links[] = {
      {"l", "d/e"},          {"out", "../elsewhere/y"}, {"nodir", "missing"},
      {"c1", "c2"},          {"c2", "d"},               {"loop", "loop"},
      {"abs", "/"},
  };
  for (const auto& [at, to] : links) ASSERT_EQ(::symlink(to, (b + "/" + at).c_str()), 0) << at;

  struct Case {
    std::string path;
    std::string want;                ///< empty: the error below
    std::vector<std::string> hops;   ///< "link => leads_to", innermost first
    Error error = Error::Unexpected;
  } cases[] = {
      {b + "/d/e/f", b + "/d/e/f", {}},
      {b + "//d/./e/", b + "/d/e", {}},
      // ".." after a link is taken from where the link leads.
      {b + "/l/../g", b + "/d/g", {b + "/l => " + b + "/d/e"}},
      {b + "/out", up + "/elsewhere/y", {b + "/out => " + up + "/elsewhere/y"}},
      {b + "/nodir/settings.json", b + "/missing/settings.json", {b + "/nodir => " + b + "/missing"}},
      {b + "/c1/e", b + "/d/e", {b + "/c2 => " + b + "/d", b + "/c1 => " + b + "/d"}},
      {b + "/abs/tmp", "/tmp", {b + "/abs => /"}},
      // Past a missing component or a file, the rest is as written.
      {b + "/none/../g", b + "/g", {}},
      {b + "/file/x", b + "/file/x", {}},
      {b + "/loop/x", "", {}, Error::SymLinkLoop},
  };
  for (const auto& c : cases) {
    auto r = resolvePath(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(errorName(r.error()), errorName(c.error)) << c.path;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << errorName(r.error());
    EXPECT_EQ(r->path, c.want) << c.path;
    std::vector<std::string> hops;
    for (const auto& h : r->links) hops.push_back(h.link + " => " + h.leads_to);
    EXPECT_EQ(hops, c.hops) << c.path;
  }
  std::filesystem::remove_all(b);
}

}  // namespace
}  // namespace vantrel::os
