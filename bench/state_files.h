// What the store and daemon benchmarks share to make their state files and
// time them: random unit vectors, sentences of given words, made-up entries
// and their whole objects appended to a state file's text, a plain `cp` to
// compare with, and the median of a set of timings.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "store/entry.h"
#include "store/state_file.h"
#include "store/store.h"

namespace vantrel::bench {

/// kDim normally distributed values scaled to unit length.
inline std::vector<float> randomUnit(std::mt19937& rng) {
  std::normal_distribution<float> nd;
  std::vector<float> v(store::kDim);
  double sum = 0;
  for (float& x : v) {
    x = nd(rng);
    sum += double(x) * x;
  }
  const float norm = static_cast<float>(std::sqrt(sum));
  for (float& x : v) x /= norm;
  return v;
}

/// Between min_words and max_words of `words`, drawn at random, joined by spaces.
inline std::string sentence(std::mt19937& rng, std::span<const char* const> words, int min_words, int max_words) {
  std::uniform_int_distribution<int> len(min_words, max_words);
  std::uniform_int_distribution<size_t> word(0, words.size() - 1);
  std::string out;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += words[word(rng)];
  }
  return out;
}

/// The i-th entry (from 0) of a made-up store: id i + 1, made one second
/// after the one before, the six kinds in turn, by "claude-code".
inline Entry nthEntry(size_t i, std::string scope, std::string body) {
  Entry e;
  e.id = i + 1;
  e.created_at = 1'760'000'000 + static_cast<int64_t>(i);
  e.updated_at = e.created_at;
  e.kind = static_cast<EntryKind>(i % 6);
  e.scope = std::move(scope);
  e.body = std::move(body);
  e.author = "claude-code";
  return e;
}

/// Appends an entry's object, with `vector` as its embedding, to a state
/// file's text begun by statefile::appendSnapshotHead; the caller closes it
/// with statefile::kSnapshotTail.
inline void appendEntry(std::string& text, const Entry& e, const std::vector<float>& vector) {
  if (text.back() != '[') text += ',';  // not the first entry
  statefile::appendEntryHead(text, e);
  statefile::appendEntryTail(text, vector);
  text += statefile::kEntryClose;
}

/// Seconds `cp from to` takes; exits when it fails.
inline double timeCp(const std::string& from, const std::string& to) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cp failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace vantrel::bench
