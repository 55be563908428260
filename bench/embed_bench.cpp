// Embedding throughput on one thread with the built-in model: texts per
// second and nanoseconds per token for short (10-word) and entry-sized
// (80-word) texts, and the built-in model's load time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "embedding/embedder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall seconds from t to now on the monotonic clock.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char* const kWords[] = {
    "the",      "cache",    "key",       "changed",   "after",    "we",        "moved",    "build",
    "step",     "into",     "daemon",    "socket",    "returns",  "error",     "when",     "path",
    "is",       "too",      "long",      "decision",  "use",      "arena",     "per",      "request",
    "index",    "rebuilt",  "at",        "start",     "finding",  "tokenizer", "splits",   "punctuation",
    "rejected", "approach", "because",   "latency",   "was",      "worse",     "todo",     "refactor",
    "config",   "loader",   "branch",    "main",      "merge",    "conflict",  "resolved", "by",
    "keeping",  "both",     "versions",  "of",        "function", "test",      "fails",    "on",
    "macOS",    "only",     "Linux",     "passes",    "timeout",  "increased", "to",       "thirty",
    "seconds",  "hook",     "injects",   "context",   "session",  "header",    "handoff",  "notes",
    "pinned",   "entry",    "scope",     "repository","state",    "file",      "written",  "atomically",
};
// The word count is derived from the table itself, so adding words needs no other change.
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Texts are reproducible. A 64-bit linear congruential step advances once per word. The top four
// bits choose the separator: they are zero in about 1 of 16 steps, which gives ", " instead of "
// ". Bits 33 and up pick the word. Each text ends with a period.
std::vector<std::string> makeTexts(size_t count, size_t words, uint64_t seed) {
  std::vector<std::string> texts;
  uint64_t x = seed;
  for (size_t i = 0; i < count; ++i) {
    std::string t;
    for (size_t w = 0; w < words; ++w) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      if (w) t += (x >> 60) == 0 ? ", " : " ";
      t += kWords[(x >> 33) % kWordCount];
    }
    t += ".";
    texts.push_back(std::move(t));
  }
  return texts;
}

void run(const vantrel::Embedder& e, const char* label, size_t words) {
  // The word count doubles as the seed, so the short and entry-sized sets come from different
  // streams.
  std::vector<std::string> texts = makeTexts(1000, words, words);
  size_t tokens = 0;
  // Tokens are counted once, outside any timing, and later turn the per-text time into a per-token
  // figure.
  for (const auto& t : texts) tokens += vantrel::tokenize(e.model->tokenizer, t).size();
  float out[vantrel::kDim];
  // Adds each vector's first value into sink, which the final print compares against a constant,
  // so every embed result is read.
  float sink = 0;
  // Warm up, then run for about a second and keep the best of three rounds.
  for (const auto& t : texts) (void)vantrel::embed(e, t, out);
  double best = 1e30;
  size_t reps = 0;
  // A round repeats whole 1,000-text passes until at least one second has gone by, so n is always
  // a multiple of 1,000. Only the fastest round's per-text time is kept.
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    size_t n = 0;
    do {
      for (const auto& t : texts) {
        (void)vantrel::embed(e, t, out);
        sink += out[0];
      }
      n += texts.size();
    } while (secondsSince(t0) < 1.0);
    double per_text = secondsSince(t0) / static_cast<double>(n);
    best = std::min(best, per_text);
    reps += n;
  }
  // Per-token time is the best per-text time in ns times texts over tokens. For example, 20 µs per
  // text at 15 tokens per text gives 20,000 / 15 ≈ 1,333 ns/token.
  double per_token_ns = best * 1e9 * static_cast<double>(texts.size()) / static_cast<double>(tokens);
  // The trailing %s prints a space only in the case where sink happens to equal 12345.
  std::printf("%-13s %3zu words  %6.1f tokens/text  %10.0f texts/s  %7.1f ns/token  (%zu texts timed)%s\n", label,
              words, static_cast<double>(tokens) / static_cast<double>(texts.size()), 1.0 / best, per_token_ns,
              reps, sink == 12345.0f ? " " : "");
}

}  // namespace

int main() {
  auto t0 = Clock::now();
  // The first load is timed on its own; the ten loads that follow are timed for their best case
  // and then dropped.
  auto first = vantrel::loadEmbedder(std::nullopt);
  double first_ms = secondsSince(t0) * 1e3;
  if (!first.ok()) {
    std::fprintf(stderr, "error: %s\n", std::string(vantrel::errorName(first.error())).c_str());
    return 1;
  }
  double best_ms = 1e30;
  for (int i = 0; i < 10; ++i) {
    auto t = Clock::now();
    auto again = vantrel::loadEmbedder(std::nullopt);
    best_ms = std::min(best_ms, secondsSince(t) * 1e3);
  }
  // The model details come from the first load.
  const vantrel::Model& m = *first->model;
  std::printf("built-in model: %s, %llu rows, %zu vocabulary tokens\n",
              std::string(vantrel::tableKindName(m.table.kind)).c_str(), static_cast<unsigned long long>(m.rows),
              m.tokenizer.vocab.count);
  std::printf("load: first %.2f ms, best of 10 more %.2f ms\n", first_ms, best_ms);
  run(*first, "short", 10);
  run(*first, "entry-sized", 80);
  return 0;
}
