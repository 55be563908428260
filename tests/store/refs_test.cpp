#include "store/refs.h"

#include <fcntl.h>
#include <sys/mman.h>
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

// A look of a request of its own: every file is read afresh.
Result<std::vector<RefStatus>> freshStatuses(const std::vector<RefState>& states) {
  FileHashes files;
  return statuses(states, files);
}
bool freshAnyProblem(const std::vector<RefState>& states) {
  FileHashes files;
  return anyProblem(states, files);
}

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
  EXPECT_TRUE(freshStatuses(states)->empty());
  EXPECT_FALSE(freshAnyProblem(states));

  writeText(p, "v2");
  auto changed = freshStatuses(states);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].status, "changed");
  EXPECT_FALSE((*changed)[0].suggestion);
  EXPECT_TRUE(freshAnyProblem(states));

  writeText(p, "v1");  // content restored: no longer changed
  EXPECT_TRUE(freshStatuses(states)->empty());

  ::unlink(p.c_str());
  auto missing = freshStatuses(states);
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
  auto st = freshStatuses(states);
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

// ---- Every request reads its files again -----------------------------------

// A write through a shared mapping to a page already dirty moves neither
// mtime nor ctime, so only the content can tell. The file is left alone long
// enough first that its times lie in the past, as for a file edited long ago:
// anything trusting unchanged times would take it for unchanged.
TEST(RefStatus, AChangeThatMovesNoTimeIsSeenByTheNextLook) {
  TempDir dir;
  const std::string p = dir.file("mapped.txt");
  writeText(p, std::string(4096, 'a'));
  const int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(at, MAP_FAILED);
  char* bytes = static_cast<char*>(at);
  bytes[0] = 'b';  // the page is dirty from now on
  ::usleep(2'200'000);

  std::vector<RefState> states{*capture("", std::nullopt, p)};
  EXPECT_TRUE(freshStatuses(states)->empty());
  bytes[1] = 'b';
  auto changed = freshStatuses(states);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].status, "changed");
  bytes[1] = 'a';  // back to the bytes tracked
  EXPECT_TRUE(freshStatuses(states)->empty());
  ::munmap(at, 4096);
}

void setMtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Changes that leave the size and the mtime as they were are seen as well.
TEST(RefStatus, ChangesKeepingSizeAndMtimeAreSeen) {
  TempDir dir;
  const std::string p = dir.file("a.txt");
  const std::string other = dir.file("other.txt");
  constexpr time_t kOld = 1'000'000'000;
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"rewritten in place, mtime put back", [&] { writeText(p, "v2"); setMtime(p, kOld); }},
      {"another file renamed over it",
       [&] {
         writeText(other, "v2");
         setMtime(other, kOld);
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    writeText(p, "v1");
    setMtime(p, kOld);
    std::vector<RefState> states{*capture("", std::nullopt, p)};
    EXPECT_TRUE(freshStatuses(states)->empty()) << c.name;
    c.make();
    auto st = freshStatuses(states);
    ASSERT_EQ(st->size(), 1u) << c.name;
    EXPECT_EQ((*st)[0].status, "changed") << c.name;
  }
}

// A pseudo-file's content changes while its times stay as they were.
TEST(RefStatus, APseudoFileThatChangesIsSeenChanged) {
  std::vector<RefState> states{*capture("", std::nullopt, "/proc/uptime")};
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    ::usleep(10'000);
    seen = !freshStatuses(states)->empty();
  }
  EXPECT_TRUE(seen);
}

// One request reads each distinct file once, however many refs and entries
// name it; the next request reads it again and sees what changed meanwhile.
TEST(RefFileHashes, OneRequestReadsEachFileOnce) {
  TempDir dir;
  writeText(dir.file("a.txt"), "a");
  writeText(dir.file("b.txt"), "b");
  std::vector<RefState> first, second;
  for (const char* n : {"a.txt", "a.txt:2", "b.txt", "a.txt#intro"}) first.push_back(*capture("", dir.path, n));
  for (const char* n : {"b.txt:9", "a.txt"}) second.push_back(*capture("", dir.path, n));
  ::unlink(dir.file("b.txt").c_str());

  FileHashes request;
  EXPECT_EQ(statuses(first, request)->size(), 1u);
  EXPECT_EQ(statuses(second, request)->size(), 1u);
  EXPECT_TRUE(anyProblem(second, request));
  EXPECT_EQ(request.reads, 2u);

  writeText(dir.file("b.txt"), "b");
  FileHashes next;
  EXPECT_TRUE(statuses(first, next)->empty());
  EXPECT_FALSE(anyProblem(second, next));
  EXPECT_EQ(next.reads, 2u);
}

}  // namespace
}  // namespace vantrel::refs
