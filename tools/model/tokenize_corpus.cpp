// Model pipeline helper: tokenizes text with the program's own tokenizer, so
// that the ids the model is trained on are exactly the ids the embedder pools.
//
//   tokenize_corpus words MIN_COUNT < text > counts.tsv
//       Counts the normalized pieces (words split at punctuation, no "##")
//       of every input line; prints "piece<TAB>count" for each piece seen at
//       least MIN_COUNT times, most frequent first.
//   tokenize_corpus ids TOKENIZER_JSON [--whole] < text > ids.txt
//       For each input line, the ids of each tab-separated field, written as
//       decimal numbers separated by spaces, fields separated by a tab.
//       By default each field goes through the embedder's whole road (prefix
//       cap included); --whole skips the prefix cap, for long corpus lines.
//
// Input lines are split at '\n' only; a field may hold any other byte.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embedding/tokenizer.h"

namespace {

// The piece boundaries of the tokenizer's word split (ASCII and general
// punctuation), applied to already normalized text.
bool isPunct(uint32_t cp) {
  return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
         (cp >= 0x7B && cp <= 0x7E) || cp == 0xA1 || cp == 0xAB || cp == 0xBB || cp == 0xBF ||
         (cp >= 0x2010 && cp <= 0x2027) || (cp >= 0x2030 && cp <= 0x205E);
}

// Normalized text is valid UTF-8, so a plain decode suffices.
size_t decodeAt(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *cp = v;
  return n;
}

template <typename F>
void forEachPiece(std::string_view norm, F&& f) {
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (end > start) f(norm.substr(start, end - start));
  };
  while (i < norm.size()) {
    if (norm[i] == ' ') {
      flush(i);
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decodeAt(norm, i, &cp);
    if (isPunct(cp)) {
      flush(i);
      f(norm.substr(i, n));
      start = i + n;
    }
    i += n;
  }
  flush(i);
}

int countWords(long min_count) {
  std::unordered_map<std::string, uint64_t> counts;
  counts.reserve(1 << 22);
  std::string line;
  std::string norm;
  while (std::getline(std::cin, line)) {
    norm.clear();
    vantrel::normalizeAppend(line, norm);
    forEachPiece(norm, [&](std::string_view p) {
      auto it = counts.find(std::string(p));
      if (it == counts.end())
        counts.emplace(std::string(p), 1);
      else
        ++it->second;
    });
  }
  std::vector<std::pair<std::string, uint64_t>> out;
  for (auto& kv : counts)
    if (kv.second >= static_cast<uint64_t>(min_count)) out.emplace_back(kv.first, kv.second);
  // Ties broken by bytes, so the order is the same on every run.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (auto& kv : out) std::cout << kv.first << '\t' << kv.second << '\n';
  return 0;
}

int writeIds(const char* tokenizer_path, bool whole) {
  FILE* f = std::fopen(tokenizer_path, "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", tokenizer_path);
    return 1;
  }
  std::string json;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) json.append(buf, n);
  std::fclose(f);
  auto tok = vantrel::parseTokenizerJson(json);
  if (!tok) {
    std::fprintf(stderr, "cannot parse %s\n", tokenizer_path);
    return 1;
  }
  std::string line;
  std::string norm;
  std::string out;
  std::vector<uint32_t> ids;
  while (std::getline(std::cin, line)) {
    out.clear();
    size_t pos = 0;
    for (bool first = true;; first = false) {
      size_t tab = line.find('\t', pos);
      std::string_view field = std::string_view(line).substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
      ids.clear();
      if (whole) {
        norm.clear();
        vantrel::normalizeAppend(field, norm);
        vantrel::tokenizeNormalized(*tok, norm, ids);
      } else {
        vantrel::tokenize(*tok, field, ids);
      }
      if (!first) out += '\t';
      for (size_t k = 0; k < ids.size(); ++k) {
        if (k) out += ' ';
        out += std::to_string(ids[k]);
      }
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc >= 3 && std::strcmp(argv[1], "words") == 0) return countWords(std::atol(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "ids") == 0)
    return writeIds(argv[2], argc >= 4 && std::strcmp(argv[3], "--whole") == 0);
  std::fprintf(stderr, "usage: tokenize_corpus words MIN_COUNT | ids TOKENIZER_JSON [--whole]\n");
  return 2;
}
