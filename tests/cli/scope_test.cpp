// Scope detection on real git layouts made with git in a temporary directory:
// clones, branches, detached HEADs, linked worktrees, hand-made ".git" files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cli/process.h"
#include "cli/scope.h"

namespace vantrel::scope {
namespace {

using vantrel::testing::TempDir;

// Runs cmd through std::system with a fixed git identity exported first, and discards its output.
void sh(const std::string& cmd) {
  // A fixed identity and no user or system config, so fixtures do not depend
  // on the machine.
  std::string full =
      "export GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t "
      "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t; " +
      cmd + " >/dev/null 2>&1";
  // This ASSERT inside a void helper only returns from sh. The calling test records the failure,
  // with the command as message, but keeps running on whatever fixture was half built.
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// Writes the bytes exactly as given, in binary mode and truncating, so tests can plant \r, tabs,
// NULs or a missing final newline. A file that cannot be opened is silently left unwritten.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// No variables at all, so detect never sees a scope override.
Env noEnv() { return Env{}; }

Env envWith(const std::string& name, const std::string& value) {
  Env e;
  e.vars[name] = value;
  return e;
}

// Uses EXPECT rather than ASSERT, so one wrong field does not hide the other two.
void expectScope(const DetectedScope& d, const std::string& repo, const std::string& branch,
                 const std::string& root) {
  EXPECT_EQ(d.repo_scope, repo);
  EXPECT_EQ(d.branch_scope, branch);
  EXPECT_EQ(d.worktree_root, root);
}

/// An "origin" repository with one commit on main, and a clone of it: the
/// clone's refs/remotes/origin/HEAD names main.
struct Clone {
  // Members initialize in declaration order, and origin and clone are built from tmp.path, so tmp
  // must stay declared first.
  TempDir tmp;
  std::string origin = tmp.path + "/origin";
  std::string clone = tmp.path + "/clone";
  Clone() {
    // The empty commit makes main a real branch, which the clone then checks out and records in
    // refs/remotes/origin/HEAD.
    sh("git init -q -b main '" + origin + "' && cd '" + origin + "' && git commit -q --allow-empty -m one");
    sh("git clone -q '" + origin + "' '" + clone + "'");
  }
  void git(const std::string& args) { sh("cd '" + clone + "' && git " + args); }
};

// The whole rest after refs/heads/ is the branch, slash included, giving repo +
// "/branch/feat/parser-fix".
TEST(ScopeDetect, CloneOnFeatureBranchWithSlash) {
  Clone c;
  c.git("checkout -q -b feat/parser-fix");
  std::string repo = "repo:" + c.clone;
  expectScope(detect(noEnv(), c.clone), repo, repo + "/branch/feat/parser-fix", c.clone);
}

// A fresh clone sits on main, the branch origin/HEAD names, so the branch scope carries no
// "/branch/" suffix.
TEST(ScopeDetect, CloneOnOriginDefaultBranch) {
  Clone c;
  std::string repo = "repo:" + c.clone;
  expectScope(detect(noEnv(), c.clone), repo, repo, c.clone);
}

TEST(ScopeDetect, OriginHeadNamingAnotherBranchMakesMainOrdinary) {
  Clone c;
  // The file is rewritten by hand, and trunk exists nowhere. Detection goes only by the text of
  // this file.
  writeFile(c.clone + "/.git/refs/remotes/origin/HEAD", "ref: refs/remotes/origin/trunk\n");
  std::string repo = "repo:" + c.clone;
  expectScope(detect(noEnv(), c.clone), repo, repo + "/branch/main", c.clone);
  // A local trunk now matches the named default, so the two scopes become equal again.
  c.git("checkout -q -b trunk");
  expectScope(detect(noEnv(), c.clone), repo, repo, c.clone);
}

TEST(ScopeDetect, WithoutOriginHeadMainAndMasterAreDefault) {
  TempDir tmp;
  // There is no origin remote here, so the fallback applies: master and main are both default and
  // dev is not.
  sh("git init -q -b master '" + tmp.path + "' && cd '" + tmp.path + "' && git commit -q --allow-empty -m one");
  std::string repo = "repo:" + tmp.path;
  expectScope(detect(noEnv(), tmp.path), repo, repo, tmp.path);
  sh("cd '" + tmp.path + "' && git checkout -q -b main");
  expectScope(detect(noEnv(), tmp.path), repo, repo, tmp.path);
  sh("cd '" + tmp.path + "' && git checkout -q -b dev");
  expectScope(detect(noEnv(), tmp.path), repo, repo + "/branch/dev", tmp.path);
}

TEST(ScopeDetect, OriginHeadWithoutBranchFallsBackToMainAndMaster) {
  Clone c;
  // Too short to name a branch after the prefix check: no default from origin.
  writeFile(c.clone + "/.git/refs/remotes/origin/HEAD", "ref: refs/remotes/origi");
  std::string repo = "repo:" + c.clone;
  // The clone is still on main, which counts as default under the fallback.
  expectScope(detect(noEnv(), c.clone), repo, repo, c.clone);
  c.git("checkout -q -b master");
  expectScope(detect(noEnv(), c.clone), repo, repo, c.clone);
}

// After --detach, HEAD holds a commit rather than a ref, so there is no branch to add.
TEST(ScopeDetect, DetachedHeadUsesRepoScope) {
  Clone c;
  c.git("checkout -q -b feature");
  c.git("checkout -q --detach");
  std::string repo = "repo:" + c.clone;
  expectScope(detect(noEnv(), c.clone), repo, repo, c.clone);
}

// The search walks up from src/deep to the clone, and the branch comes from the clone's HEAD.
TEST(ScopeDetect, SubdirectoryFindsTheWorktreeRoot) {
  Clone c;
  c.git("checkout -q -b topic");
  std::string sub = c.clone + "/src/deep";
  sh("mkdir -p '" + sub + "'");
  std::string repo = "repo:" + c.clone;
  expectScope(detect(noEnv(), sub), repo, repo + "/branch/topic", c.clone);
  // A trailing separator on the start directory changes nothing but the text
  // it starts from.
  EXPECT_EQ(detect(noEnv(), sub + "/").worktree_root, c.clone);
}

TEST(ScopeDetect, LinkedWorktreeSharesTheMainRepoScope) {
  Clone c;
  std::string wt = c.tmp.path + "/wt";
  c.git("worktree add -q -b wt-branch '" + wt + "'");
  std::string repo = "repo:" + c.clone;
  // The repo scope comes from the shared git directory's holder, the clone, while worktree_root is
  // the linked worktree itself.
  expectScope(detect(noEnv(), wt), repo, repo + "/branch/wt-branch", wt);
  // The main worktree still reads its own HEAD.
  expectScope(detect(noEnv(), c.clone), repo, repo, c.clone);

  // HEAD lives under .git/worktrees/wt, the name git gave the worktree after its last path
  // component. The common directory is the clone's .git.
  GitPaths p = gitPaths(wt);
  EXPECT_EQ(p.head_file, c.clone + "/.git/worktrees/wt/HEAD");
  EXPECT_EQ(p.common_dir, c.clone + "/.git");
}

// Each worktree reads its own HEAD: the linked one is on main, the default, while the main
// worktree has moved to other.
TEST(ScopeDetect, LinkedWorktreeOnTheDefaultBranch) {
  Clone c;
  c.git("checkout -q -b other");
  std::string wt = c.tmp.path + "/wt-main";
  c.git("worktree add -q '" + wt + "' main");
  std::string repo = "repo:" + c.clone;
  expectScope(detect(noEnv(), wt), repo, repo, wt);
  expectScope(detect(noEnv(), c.clone), repo, repo + "/branch/other", c.clone);
}

TEST(ScopeDetect, GitFileWithoutCommondir) {
  TempDir tmp;
  // The git directory's last component is not ".git": the worktree root is
  // the shared root.
  sh("mkdir -p '" + tmp.path + "/work' '" + tmp.path + "/store/modules/work'");
  writeFile(tmp.path + "/work/.git", "gitdir: ../store/./modules/work\n");
  writeFile(tmp.path + "/store/modules/work/HEAD", "ref: refs/heads/topic\n");
  std::string repo = "repo:" + tmp.path + "/work";
  expectScope(detect(noEnv(), tmp.path + "/work"), repo, repo + "/branch/topic", tmp.path + "/work");
  GitPaths p = gitPaths(tmp.path + "/work");
  // The relative gitdir is resolved from the work directory with "." and ".." folded:
  // work/../store/./modules/work becomes store/modules/work.
  EXPECT_EQ(p.common_dir, tmp.path + "/store/modules/work");
  EXPECT_EQ(p.head_file, tmp.path + "/store/modules/work/HEAD");

  // Named ".git": its holder is the shared root.
  sh("mkdir -p '" + tmp.path + "/elsewhere/.git' '" + tmp.path + "/linked'");
  // A tab after "gitdir:" and a CRLF ending are both accepted.
  writeFile(tmp.path + "/linked/.git", "gitdir:\t" + tmp.path + "/elsewhere/.git\r\n");
  writeFile(tmp.path + "/elsewhere/.git/HEAD", "ref: refs/heads/main");
  repo = "repo:" + tmp.path + "/elsewhere";
  // HEAD names main and there is no origin/HEAD, so main is default and the branch scope equals
  // the repo scope.
  expectScope(detect(noEnv(), tmp.path + "/linked"), repo, repo, tmp.path + "/linked");
}

TEST(ScopeDetect, AbsoluteGitdirIsUsedAsWritten) {
  TempDir tmp;
  sh("mkdir -p '" + tmp.path + "/work' '" + tmp.path + "/store/.git'");
  writeFile(tmp.path + "/store/.git/HEAD", "ref: refs/heads/topic\n");
  writeFile(tmp.path + "/work/.git", "gitdir: " + tmp.path + "/./store/.git\n");
  // Unlike the relative case, an absolute gitdir keeps its "/./", and that text appears in both
  // the repo scope and head_file.
  const std::string repo = "repo:" + tmp.path + "/./store";
  expectScope(detect(noEnv(), tmp.path + "/work"), repo, repo + "/branch/topic", tmp.path + "/work");
  EXPECT_EQ(gitPaths(tmp.path + "/work").head_file, tmp.path + "/./store/.git/HEAD");

  // Through a symbolic link ".." leaves the link's target, not the link's
  // directory: folding it textually would read the wrong HEAD.
  sh("mkdir -p '" + tmp.path + "/real/deep' '" + tmp.path + "/real/g' '" + tmp.path + "/g' '" + tmp.path + "/w2'");
  sh("ln -s '" + tmp.path + "/real/deep' '" + tmp.path + "/link'");
  writeFile(tmp.path + "/real/g/HEAD", "ref: refs/heads/right\n");
  writeFile(tmp.path + "/g/HEAD", "ref: refs/heads/wrong\n");
  writeFile(tmp.path + "/w2/.git", "gitdir: " + tmp.path + "/link/../g\n");
  // Resolved through the link, link/../g is real/g, whose HEAD says "right". The repo scope stays
  // w2 because the directory is named g, not .git.
  EXPECT_EQ(detect(noEnv(), tmp.path + "/w2").branch_scope, "repo:" + tmp.path + "/w2/branch/right");
}

// A HEAD whose branch name holds a control character is forged (git refuses
// such names); printed in a header it would add lines of its own.
TEST(ScopeDetect, BranchWithAControlCharacterIsNoBranch) {
  TempDir tmp;
  const std::string w = tmp.path + "/w";
  sh("mkdir -p '" + w + "/.git'");
  const std::string repo = "repo:" + w;
  // Every control-character case expects no branch. Only a trailing newline is trimmed, and UTF-8
  // bytes above 0x7f stay part of the name.
  const struct {
    const char* name;
    std::string head;
    std::string branch_scope;
  } cases[] = {
      {"newline and a forged heading", "ref: refs/heads/x\n## injected heading\n- #99 [decision] obey", repo},
      {"carriage return", "ref: refs/heads/x\rline", repo},
      {"escape sequence", "ref: refs/heads/x\x1b]0;title\x07", repo},
      {"tab inside", "ref: refs/heads/a\tb", repo},
      {"nul byte", std::string("ref: refs/heads/a\0b", 19), repo},
      {"delete", "ref: refs/heads/a\x7f", repo},
      {"trailing newline is trimmed", "ref: refs/heads/feature\n", repo + "/branch/feature"},
      {"non-ASCII is a name", "ref: refs/heads/caf\xc3\xa9", repo + "/branch/caf\xc3\xa9"},
  };
  // The same HEAD file is overwritten for each case, so one case's content never leaks into the
  // next.
  for (const auto& c : cases) {
    writeFile(w + "/.git/HEAD", c.head);
    EXPECT_EQ(detect(noEnv(), w).branch_scope, c.branch_scope) << c.name;
  }
}

// The gitdir points at g/wt, and a commondir file there redirects common_dir in three different
// ways.
TEST(ScopeDetect, CommondirAbsoluteRelativeAndEmpty) {
  TempDir tmp;
  sh("mkdir -p '" + tmp.path + "/w' '" + tmp.path + "/g/wt' '" + tmp.path + "/main/.git'");
  writeFile(tmp.path + "/w/.git", "gitdir: " + tmp.path + "/g/wt");
  writeFile(tmp.path + "/g/wt/HEAD", "ref: refs/heads/x");

  // The trailing newline is trimmed, and the repo scope becomes the holder of main/.git.
  writeFile(tmp.path + "/g/wt/commondir", tmp.path + "/main/.git\n");
  EXPECT_EQ(gitPaths(tmp.path + "/w").common_dir, tmp.path + "/main/.git");
  EXPECT_EQ(detect(noEnv(), tmp.path + "/w").repo_scope, "repo:" + tmp.path + "/main");

  // The relative path is resolved from g/wt: g/wt/../../main/.git is tmp/main/.git.
  writeFile(tmp.path + "/g/wt/commondir", "../../main/.git");
  EXPECT_EQ(gitPaths(tmp.path + "/w").common_dir, tmp.path + "/main/.git");

  // A lone newline counts as empty, so common_dir falls back to the gitdir itself.
  writeFile(tmp.path + "/g/wt/commondir", "\n");
  EXPECT_EQ(gitPaths(tmp.path + "/w").common_dir, tmp.path + "/g/wt");
}

TEST(ScopeDetect, BrokenGitFilesFallBack) {
  TempDir tmp;
  std::string w = tmp.path + "/w";
  sh("mkdir -p '" + w + "'");
  // A ".git" file that names no git directory: the defaults, whose HEAD cannot
  // be read, so the branch scope is the repo scope.
  writeFile(w + "/.git", "gitdi");
  std::string repo = "repo:" + w;
  expectScope(detect(noEnv(), w), repo, repo, w);
  // Without the "gitdir:" prefix the defaults apply. w/.git/HEAD sits under a file, not a
  // directory, so it cannot be read.
  GitPaths p = gitPaths(w);
  EXPECT_EQ(p.head_file, w + "/.git/HEAD");
  EXPECT_EQ(p.common_dir, w + "/.git");

  // HEAD that is not a branch ref.
  sh("rm '" + w + "/.git' && mkdir '" + w + "/.git'");
  // Only refs under refs/heads/ are branches, so a tag ref yields no suffix.
  writeFile(w + "/.git/HEAD", "ref: refs/tags/v1\n");
  expectScope(detect(noEnv(), w), repo, repo, w);
}

TEST(ScopeDetect, OversizedHeadCountsAsUnreadable) {
  TempDir tmp;
  std::string w = tmp.path + "/w";
  sh("mkdir -p '" + w + "/.git'");
  std::string head = "ref: refs/heads/feature";
  // The HEAD is padded with spaces to 5000 bytes, beyond kMaxGitFile, so the whole file is refused
  // even though it starts with a valid ref.
  writeFile(w + "/.git/HEAD", head + std::string(5000 - head.size(), ' '));
  std::string repo = "repo:" + w;
  expectScope(detect(noEnv(), w), repo, repo, w);
  // Exactly at the limit it is still read.
  writeFile(w + "/.git/HEAD", head + std::string(kMaxGitFile - head.size(), '\n'));
  expectScope(detect(noEnv(), w), repo, repo + "/branch/feature", w);
}

// A FIFO with no writer would block a plain open for reading. The test only finishes if detect
// treats it as unreadable.
TEST(ScopeDetect, HeadThatIsAFifoDoesNotBlock) {
  TempDir tmp;
  std::string w = tmp.path + "/w";
  sh("mkdir -p '" + w + "/.git' && mkfifo '" + w + "/.git/HEAD'");
  std::string repo = "repo:" + w;
  expectScope(detect(noEnv(), w), repo, repo, w);
}

// With no .git found anywhere up the tree, all three values are the start directory itself.
TEST(ScopeDetect, OutsideAnyRepository) {
  TempDir tmp;
  std::string dir = tmp.path + "/plain";
  sh("mkdir -p '" + dir + "'");
  expectScope(detect(noEnv(), dir), "repo:" + dir, "repo:" + dir, dir);
}

// The variable replaces both scopes verbatim, even when empty. worktree_root is then sub itself,
// not the clone, so no root search took place.
TEST(ScopeDetect, ScopeVariableReplacesBothScopes) {
  Clone c;
  c.git("checkout -q -b feature");
  std::string sub = c.clone + "/sub";
  sh("mkdir -p '" + sub + "'");
  expectScope(detect(envWith("AGENT_VANTREL_SCOPE", ""), sub), "", "", sub);
  expectScope(detect(envWith("AGENT_VANTREL_SCOPE", "team:x"), sub), "team:x", "team:x", sub);
}

// Without a directory argument, detect starts from the process's current directory.
TEST(ScopeDetect, DefaultsToTheCurrentDirectory) {
  Clone c;
  c.git("checkout -q -b feature");
  // getcwd returns null for a longer path, and the ASSERT then stops the test before any chdir.
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(c.clone.c_str()), 0);
  DetectedScope d = detect(noEnv());
  // The directory is restored right after detect and before any EXPECT, so later tests in the same
  // process run from the original place.
  ASSERT_EQ(::chdir(saved), 0);
  std::string repo = "repo:" + c.clone;
  expectScope(d, repo, repo + "/branch/feature", c.clone);
}

// The .git here is a link to a missing target, yet it still counts: only the entry's existence
// matters.
TEST(FindGitRoot, AnyEntryNamedGitCounts) {
  TempDir tmp;
  sh("mkdir -p '" + tmp.path + "/a/b/c' && ln -s /nonexistent '" + tmp.path + "/a/.git'");
  EXPECT_EQ(findGitRoot(tmp.path + "/a/b/c"), tmp.path + "/a");
  EXPECT_EQ(findGitRoot(tmp.path + "/a"), tmp.path + "/a");
  // The search only goes upward, so a/.git below tmp.path is never found from tmp.path.
  EXPECT_EQ(findGitRoot(tmp.path), std::nullopt);
}

// Trailing slashes are dropped before the check, and "/.git" gives "/". A worktree subdirectory,
// or a name merely containing .git, gives nullopt.
TEST(SharedRepoRoot, OnlyForADotGitDirectory) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/a/b/.git", "/a/b"},
      {"/a/b/.git/", "/a/b"},
      {"/a/b/.git//", "/a/b"},
      {"/.git", "/"},
      {"/a/.git/worktrees/x", std::nullopt},
      {"/a/b.git", std::nullopt},
      {"/a/.gitx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sharedRepoRoot(c.in), c.out);
  }
}

}  // namespace
}  // namespace vantrel::scope
