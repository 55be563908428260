#include "store/refs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/wyhash.h"
#include "store_fixture.h"

namespace vantrel::refs {
namespace {

using vantrel::testing::TempDir;
using vantrel::testing::writeText;

TEST(RefPath, WhatARefNames) {
  struct Case {
    const char* ref;
    std::optional<std::string> path;
  } cases[] = {
      {"src/a.txt", "src/a.txt"},
      {"src/a.txt:12", "src/a.txt"},                // line suffix
      {"src/a.txt:12:5", "src/a.txt:12"},           // only one suffix goes
      {"src/a.txt#intro the parser", "src/a.txt"},  // anchor, then comment
      {"  \tsrc/a.txt \r\n", "src/a.txt"},
      {"src/a.txt the parser", "src/a.txt"},
      {"a.c:", "a.c:"},
      {"a.c:x1", "a.c:x1"},
      {"entry:12", std::nullopt},
      {"https://example.com/a", std::nullopt},
      {"src/a.txt see http://x", std::nullopt},     // URL test sees the whole ref
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"#anchor", std::nullopt},
      {":12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pathText(c.ref), c.path) << '"' << c.ref << '"';
}

TEST(RefPath, ResolutionOrder) {
  struct Case {
    const char* path;
    const char* scope;
    std::optional<std::string> root;
    const char* resolved;
  } cases[] = {
      {"/abs/b.txt", "repo:/r", std::string("/w"), "/abs/b.txt"},
      {"b.txt", "repo:/r", std::string("/w"), "/w/b.txt"},
      {"b.txt", "repo:/r", std::string("/w/"), "/w/b.txt"},  // exactly one "/"
      {"b.txt", "repo:/r/branch/dev", std::nullopt, "/r/b.txt"},
      {"b.txt", "repo:/r/branch/dev", std::string(""), "/r/b.txt"},
      {"b.txt", "repo:/r/x/branch/a/branch/b", std::nullopt, "/r/x/b.txt"},
      {"b.txt", "repo:", std::nullopt, "b.txt"},
      {"b.txt", "misc", std::nullopt, "b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.path, c.scope, c.root), c.resolved) << c.path << " " << c.scope;
}

TEST(RefCapture, KeepsTheRefTextAndHashesTheFile) {
  TempDir dir;
  writeText(dir.file("a.txt"), "hello");
  auto st = capture("repo:/elsewhere", dir.path, " a.txt:3 # note");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ref, " a.txt:3 # note");
  EXPECT_EQ(st->path, dir.file("a.txt"));
  EXPECT_EQ(st->hash, wyhash(std::string_view("hello"), 0));
  EXPECT_FALSE(capture("", dir.path, "missing.txt"));
}

TEST(RefCapture, SizeLimitIsStrict) {
  TempDir dir;
  for (off_t size : {off_t{8'388'607}, off_t{8'388'608}}) {
    std::string p = dir.file("f" + std::to_string(size));
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  EXPECT_TRUE(capture("", std::nullopt, dir.file("f8388607")));
  EXPECT_FALSE(capture("", std::nullopt, dir.file("f8388608")));
}

// A FIFO with no writer would block a plain open forever; a directory or a
// device is not a file to hash. All of them count as unreadable.
TEST(RefCapture, NonRegularFilesNeverBlockAndAreNotTracked) {
  TempDir dir;
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(capture("", std::nullopt, fifo));
  EXPECT_FALSE(hashFile(fifo));
  EXPECT_FALSE(capture("", std::nullopt, dir.path));
  EXPECT_FALSE(capture("", std::nullopt, "/dev/null"));
  EXPECT_FALSE(capture("", std::nullopt, "/dev/zero"));
}

TEST(RefStatus, MissingChangedAndRestored) {
  TempDir dir;
  std::string p = dir.file("a.txt");
  writeText(p, "v1");
  std::vector<RefState> states{*capture("", std::nullopt, p)};
  EXPECT_TRUE(statuses(states)->empty());
  EXPECT_FALSE(anyProblem(states));

  writeText(p, "v2");
  auto changed = statuses(states);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].status, "changed");
  EXPECT_FALSE((*changed)[0].suggestion);
  EXPECT_TRUE(anyProblem(states));

  writeText(p, "v1");  // content restored: no longer changed
  EXPECT_TRUE(statuses(states)->empty());

  ::unlink(p.c_str());
  auto missing = statuses(states);
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ((*missing)[0].status, "missing");
  EXPECT_EQ((*missing)[0].ref, p);
}

TEST(RefStatus, OnlyProblemsAreReportedInStateOrder) {
  TempDir dir;
  writeText(dir.file("ok.txt"), "ok");
  writeText(dir.file("gone.txt"), "x");
  writeText(dir.file("edit.txt"), "x");
  std::vector<RefState> states;
  for (const char* n : {"gone.txt", "ok.txt", "edit.txt", "ok.txt:2", "edit.txt:9"})
    states.push_back(*capture("", dir.path, n));
  ::unlink(dir.file("gone.txt").c_str());
  writeText(dir.file("edit.txt"), "y");
  auto st = statuses(states);
  ASSERT_EQ(st->size(), 3u);
  EXPECT_EQ((*st)[0].ref, "gone.txt");
  EXPECT_EQ((*st)[0].status, "missing");
  EXPECT_EQ((*st)[1].ref, "edit.txt");
  EXPECT_EQ((*st)[1].status, "changed");
  EXPECT_EQ((*st)[2].ref, "edit.txt:9");  // the same file under another ref
  EXPECT_EQ((*st)[2].status, "changed");
}

TEST(NameTokens, Table) {
  using T = std::vector<std::string>;
  EXPECT_EQ(nameTokens("fooBar"), (T{"foo", "bar"}));
  EXPECT_EQ(nameTokens("fooBarBaz"), (T{"foo", "bar", "baz"}));
  EXPECT_EQ(nameTokens("store_test-v2"), (T{"store", "test"}));  // "_" ends a run; "v2" is short
  EXPECT_EQ(nameTokens("HTTPServer"), (T{"httpserver"}));        // split only lower -> upper
  EXPECT_EQ(nameTokens("a"), T{});
  EXPECT_EQ(nameTokens("main2Loop"), (T{"main2loop"}));  // a digit is not lower-case
}

TEST(RefSuggestion, FindsTheRenamedFileWithTheSameExtension) {
  TempDir dir;
  std::string src = dir.file("src");
  ::mkdir(src.c_str(), 0755);
  writeText(src + "/fooBarBaz.ts", "x");
  writeText(src + "/foo.ts", "x");       // scores 3, less than 6
  writeText(src + "/fooBar.js", "x");    // other extension
  ::mkdir((src + "/fooBarDir.ts").c_str(), 0755);  // not a regular file
  auto s = suggestMove(src + "/fooBar.ts");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, src + "/fooBarBaz.ts");

  // Only another extension, or a stem without a 3-byte token: no suggestion.
  EXPECT_EQ(*suggestMove(src + "/fooBar.rs"), std::nullopt);
  writeText(src + "/b.c", "x");
  EXPECT_EQ(*suggestMove(src + "/a.c"), std::nullopt);
  // A directory that cannot be opened gives none, not an error.
  EXPECT_EQ(*suggestMove(dir.file("nowhere/fooBar.ts")), std::nullopt);
}

TEST(RefSuggestion, SymlinksAreNotCandidatesAndRelativeDirsKeepDotSlash) {
  TempDir dir;
  writeText(dir.file("target.txt"), "x");
  ASSERT_EQ(::symlink(dir.file("target.txt").c_str(), dir.file("parserNotes.txt").c_str()), 0);
  EXPECT_EQ(*suggestMove(dir.file("parser.txt")), std::nullopt);

  writeText(dir.file("parserCore.txt"), "x");
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  auto s = suggestMove("parser.txt");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(*s, "./parserCore.txt");
}

// ---- Hashes kept between reads ----------------------------------------------------

/// A clock far past every file's ctime: each hash read is kept.
int64_t farFuture() { return INT64_MAX / 2; }

int64_t ctimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

void setMtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

/// Makes a change and repeats it until the file's ctime has moved: a file
/// system's clock may step more coarsely than the test makes changes, and
/// the cache's clock here claims every change lies far back.
void change(const std::string& path, const std::function<void()>& make) {
  const int64_t before = ctimeOf(path);
  do {
    ::usleep(1'000);
    make();
  } while (ctimeOf(path) == before);
}

// Whatever changes about a file, however it hides the change, its hash is
// read again; while nothing changes, the kept one serves without a read.
TEST(RefHashCache, AHashIsReusedOnlyWhileItsFileIsUnchanged) {
  TempDir dir;
  HashCache cache;
  cache.now_ns = farFuture;
  const std::string p = dir.file("a.txt");
  const std::string other = dir.file("other.txt");
  writeText(p, "v1");
  setMtime(p, 1'000'000'000);
  EXPECT_EQ(hashFile(p, cache), wyhash(std::string_view("v1"), 0));
  EXPECT_EQ(hashFile(p, cache), wyhash(std::string_view("v1"), 0));
  EXPECT_EQ(cache.reads, 1u);

  const struct {
    const char* name;
    std::function<void()> make;
    std::string content;
  } steps[] = {
      {"rewritten, same size, mtime put back", [&] { writeText(p, "v2"); setMtime(p, 1'000'000'000); }, "v2"},
      {"a new size", [&] { writeText(p, "v33"); setMtime(p, 1'000'000'000); }, "v33"},
      {"only a new mtime", [&] { setMtime(p, 2'000'000'000); }, "v33"},
      {"another file renamed over it, same size and mtime",
       [&] {
         writeText(other, "v44");
         setMtime(other, 2'000'000'000);
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       },
       "v44"},
  };
  for (const auto& s : steps) {
    change(p, s.make);
    const uint64_t reads = cache.reads;
    EXPECT_EQ(hashFile(p, cache), wyhash(std::string_view(s.content), 0)) << s.name;
    EXPECT_EQ(cache.reads, reads + 1) << s.name;
    EXPECT_EQ(hashFile(p, cache), wyhash(std::string_view(s.content), 0)) << s.name;
    EXPECT_EQ(cache.reads, reads + 1) << s.name << ": read again although unchanged";
  }
  ASSERT_EQ(::unlink(p.c_str()), 0);
  EXPECT_FALSE(hashFile(p, cache));
}

// On the real clock a file changed within the last two seconds is read every
// time: a change within the same tick of a coarse file clock would not move
// its ctime. The number of paths kept is bounded.
TEST(RefHashCache, RecentFilesAreReadEachTimeAndTheCacheIsBounded) {
  TempDir dir;
  HashCache fresh;
  const std::string p = dir.file("a.txt");
  writeText(p, "just written");
  EXPECT_EQ(hashFile(p, fresh), wyhash(std::string_view("just written"), 0));
  EXPECT_EQ(hashFile(p, fresh), wyhash(std::string_view("just written"), 0));
  EXPECT_EQ(fresh.reads, 2u);
  EXPECT_TRUE(fresh.by_path.empty());

  HashCache small;
  small.now_ns = farFuture;
  small.capacity = 2;
  for (int i = 0; i < 5; ++i) {
    const std::string f = dir.file("f" + std::to_string(i));
    writeText(f, std::to_string(i));
    EXPECT_EQ(hashFile(f, small), wyhash(std::string_view(std::to_string(i)), 0));
    EXPECT_LE(small.by_path.size(), 2u);
  }
}

}  // namespace
}  // namespace vantrel::refs
