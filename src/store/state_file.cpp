#include "store/state_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_set>

#include "common/json.h"

namespace vantrel::statefile {

// ---- Writing ----------------------------------------------------------------

namespace {

void appendOptU64(std::string& out, const std::optional<uint64_t>& v) {
  if (v) json::writeU64(out, *v);
  else out.append("null");
}

void appendOptI64(std::string& out, const std::optional<int64_t>& v) {
  if (v) json::writeI64(out, *v);
  else out.append("null");
}

}  // namespace

void appendEntryHead(std::string& out, const Entry& e) {
  out.append("{\"id\":");
  json::writeU64(out, e.id);
  out.append(",\"created_at\":");
  json::writeI64(out, e.created_at);
  out.append(",\"updated_at\":");
  json::writeI64(out, e.updated_at);
  out.append(",\"confirmed_at\":");
  appendOptI64(out, e.confirmed_at);
  out.append(",\"kind\":");
  json::writeString(out, kindName(e.kind));
  out.append(",\"scope\":");
  json::writeString(out, e.scope);
  out.append(",\"body\":");
  json::writeString(out, e.body);
  out.append(",\"refs\":[");
  for (size_t i = 0; i < e.refs.size(); ++i) {
    if (i) out.push_back(',');
    json::writeString(out, e.refs[i]);
  }
  out.append("],\"ref_states\":[");
  for (size_t i = 0; i < e.ref_states.size(); ++i) {
    const RefState& s = e.ref_states[i];
    if (i) out.push_back(',');
    out.append("{\"ref\":");
    json::writeString(out, s.ref);
    out.append(",\"path\":");
    json::writeString(out, s.path);
    out.append(",\"hash\":");
    json::writeU64(out, s.hash);
    out.push_back('}');
  }
  out.append("],\"author\":");
  json::writeString(out, e.author);
  out.append(",\"supersedes\":");
  appendOptU64(out, e.supersedes);
  out.append(",\"superseded_by\":");
  appendOptU64(out, e.superseded_by);
  out.append(",\"resolved\":");
  out.append(e.resolved ? "true" : "false");
  out.append(",\"pinned\":");
  out.append(e.pinned ? "true" : "false");
  out.append(",\"embedding\":");
}

// Hot path: every stored value goes through here once (at record, or at load
// for the file's own vectors). Formats straight into a buffer reserved for
// the whole array; the forms are json::writeF32's, which the tests check.
void appendEntryTail(std::string& out, const std::vector<float>& embedding) {
  out.reserve(out.size() + embedding.size() * 24 + 4);
  out.push_back('[');
  char buf[96];
  for (size_t i = 0; i < embedding.size(); ++i) {
    if (i) out.push_back(',');
    double v = embedding[i];
    if (!std::isfinite(v) || v == 0) {
      json::writeF64(out, v);  // "nan", "inf", "-0.0" and "0"
      continue;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  out.push_back(']');
}

void appendSnapshotHead(std::string& out, uint64_t next_id, std::optional<uint64_t> fingerprint) {
  out.append("{\"next_id\":");
  json::writeU64(out, next_id);
  out.append(",\"embedder_fingerprint\":");
  appendOptU64(out, fingerprint);
  out.append(",\"entries\":[");
}

Status writeAtomic(const std::string& path, const std::string& temp_path,
                   const std::vector<std::string_view>& pieces) {
  unsigned mode = 0600;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Whatever a crash (or anyone) left at the temporary path is removed, not
  // opened: a FIFO there would block us and a symlink would redirect the write.
  ::unlink(temp_path.c_str());
  int fd;
  do {
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errorFromErrno(errno);
  ::fchmod(fd, mode);  // the umask may have narrowed it

  // Hot path: the pieces are the store's cached entry texts, handed to the
  // kernel in batches of iovecs without being copied into one buffer first.
  Status result;
  std::vector<struct iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  size_t at = 0;
  while (at < iov.size()) {
    int n = static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX));
    ssize_t w = ::writev(fd, iov.data() + at, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      result = errorFromErrno(errno);
      break;
    }
    size_t left = static_cast<size_t>(w);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (left > 0) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  if (::close(fd) != 0 && result) result = errorFromErrno(errno);
  if (!result) {
    ::unlink(temp_path.c_str());
    return result.error() == Error::Unexpected ? Error::WriteFailed : result;
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return errorFromErrno(errno);
  return {};
}

// ---- Whole-file read -------------------------------------------------------------

FileBytes::~FileBytes() {
  if (data) ::munmap(data, mapped);
}

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  std::swap(data, o.data);
  std::swap(size, o.size);
  std::swap(mapped, o.mapped);
  return *this;
}

Result<FileBytes> readWhole(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errorFromErrno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return errorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? Error::IsDir : Error::NotRegularFile;

  // Anonymous memory rather than a string: no zero-fill pass over 100 MB,
  // and the pages go back to the system as a whole when the store lets go.
  FileBytes out;
  size_t want = static_cast<size_t>(st.st_size) + 1;  // one more byte tells a file that grew
  for (;;) {
    FileBytes grown;
    grown.mapped = (want + 4095) & ~size_t{4095};
    void* p = ::mmap(nullptr, grown.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Error::OutOfMemory;
    grown.data = static_cast<char*>(p);
    if (out.size) std::memcpy(grown.data, out.data, out.size);
    grown.size = out.size;
    out = std::move(grown);
    while (out.size < out.mapped) {
      ssize_t n = ::read(fd, out.data + out.size, out.mapped - out.size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::ReadFailed;
      }
      if (n == 0) return out;
      out.size += static_cast<size_t>(n);
    }
    want = out.mapped * 2;
  }
}

// ---- Reading ------------------------------------------------------------------
//
// The file is read by a reader of its own rather than through the JSON
// layer's event interface: at 10,000 entries the file holds five million
// numbers, and the general reader spent 1.7 s on them before doing any work
// (this one takes about a tenth of that). It keeps the JSON layer's rules:
// strict syntax and UTF-8, a key repeated in any object is DuplicateField,
// nesting is bounded, and the same number and string forms are accepted
// through the same literal parsers.

namespace {

// Keys met in one open object. Objects here are small; a skipped unknown
// value could be large, so past 32 keys a hash set takes over.
struct KeySet {
  std::vector<std::string> small;
  std::unordered_set<std::string> large;
  bool use_large = false;

  void clear() {
    small.clear();
    large.clear();
    use_large = false;
  }
  bool insert(std::string_view k) {
    if (use_large) return large.emplace(k).second;
    for (const std::string& s : small)
      if (s == k) return false;
    small.emplace_back(k);
    if (small.size() > 32) {
      for (std::string& s : small) large.emplace(std::move(s));
      small.clear();
      use_large = true;
    }
    return true;
  }
};

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Result<Snapshot> run() {
    if (!document()) return err_;
    return std::move(snap_);
  }

 private:
  bool fail(Error e) {
    err_ = e;
    return false;
  }
  // A syntax fault; running out of input is reported as such.
  bool syntax() { return fail(p_ >= end_ ? Error::UnexpectedEndOfInput : Error::SyntaxError); }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool enter() {
    if (++depth_ > json::kMaxDepth) return fail(Error::NestingTooDeep);
    if (keys_.size() < static_cast<size_t>(depth_) + 1) keys_.resize(depth_ + 1);
    keys_[depth_].clear();
    return true;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ >= end_) return syntax();
      if (*p_ != c) return fail(Error::SyntaxError);
      ++p_;
    }
    return true;
  }

  bool number(std::string_view& lit) {
    const char* s = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return syntax();
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return fail(Error::SyntaxError);
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_) return syntax();
      if (!digit(*p_)) return fail(Error::SyntaxError);
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_) return syntax();
      if (!digit(*p_)) return fail(Error::SyntaxError);
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    lit = std::string_view(s, static_cast<size_t>(p_ - s));
    return true;
  }

  bool hex4(uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= end_) return syntax();
      char c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else return --p_, fail(Error::SyntaxError);
      cp = cp * 16 + d;
    }
    return true;
  }

  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote; decodes the string into out.
  bool string(std::string& out) {
    ++p_;
    out.clear();
    for (;;) {
      const char* run = p_;
      bool ascii = true;
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ascii = ascii && c < 0x80;
        ++p_;
      }
      std::string_view raw(run, static_cast<size_t>(p_ - run));
      if (!ascii && !json::isValidUtf8(raw)) return syntax();
      out.append(raw);
      if (p_ >= end_) return syntax();
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return fail(Error::SyntaxError);  // a raw control byte
      ++p_;
      if (p_ >= end_) return syntax();
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Error::SyntaxError);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return false;
            uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail(Error::SyntaxError);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default: return --p_, fail(Error::SyntaxError);
      }
    }
  }

  // Members of an object, the opening brace next. Checks repeated keys and
  // hands each key to member(), which reads the value.
  template <class F>
  bool object(F&& member) {
    if (!enter()) return false;
    ++p_;
    if (at('}')) {
      ++p_;
      --depth_;
      return true;
    }
    const int depth = depth_;
    for (;;) {
      if (!at('"')) return syntax();
      if (!string(key_)) return false;
      if (!keys_[depth].insert(key_)) return fail(Error::DuplicateField);
      if (!at(':')) return syntax();
      ++p_;
      if (!member(std::string_view(key_))) return false;
      ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      return syntax();
    }
  }

  // Items of an array, the opening bracket next; item() reads each one.
  template <class F>
  bool array(F&& item) {
    if (!enter()) return false;
    ++p_;
    if (at(']')) {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      return syntax();
    }
  }

  // Any value, read for its syntax only (unknown keys).
  bool skip() {
    ws();
    if (p_ >= end_) return syntax();
    switch (*p_) {
      case '{': return object([this](std::string_view) { return skip(); });
      case '[': return array([this] { return skip(); });
      case '"': return string(str_);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        std::string_view lit;
        return number(lit);
      }
    }
  }

  // A value of the wrong type. A scalar is read to its end first, so a broken
  // token still reports its syntax error.
  bool wrongType() {
    ws();
    if (p_ < end_ && (*p_ == '{' || *p_ == '[')) return fail(Error::TypeMismatch);
    if (!skip()) return false;
    return fail(Error::TypeMismatch);
  }

  // A number, or a string holding one; null when allowed. False: the error is set.
  bool numberText(std::string_view& lit, bool nullable, bool& is_null) {
    is_null = false;
    ws();
    if (p_ >= end_) return syntax();
    char c = *p_;
    if (c == '"') {
      if (!string(str_)) return false;
      lit = str_;
      return true;
    }
    if (c == '-' || digit(c)) return number(lit);
    if (c == 'n' && nullable) {
      is_null = true;
      return literal("null");
    }
    return wrongType();
  }

  bool u64(uint64_t& out) {
    std::string_view lit;
    bool is_null;
    if (!numberText(lit, false, is_null)) return false;
    auto v = json::parseU64Literal(lit);
    if (!v) return fail(v.error());
    out = *v;
    return true;
  }
  bool optU64(std::optional<uint64_t>& out) {
    std::string_view lit;
    bool is_null;
    if (!numberText(lit, true, is_null)) return false;
    if (is_null) return out.reset(), true;
    auto v = json::parseU64Literal(lit);
    if (!v) return fail(v.error());
    out = *v;
    return true;
  }
  bool i64(int64_t& out) {
    std::string_view lit;
    bool is_null;
    if (!numberText(lit, false, is_null)) return false;
    auto v = json::parseI64Literal(lit);
    if (!v) return fail(v.error());
    out = *v;
    return true;
  }
  bool optI64(std::optional<int64_t>& out) {
    std::string_view lit;
    bool is_null;
    if (!numberText(lit, true, is_null)) return false;
    if (is_null) return out.reset(), true;
    auto v = json::parseI64Literal(lit);
    if (!v) return fail(v.error());
    out = *v;
    return true;
  }
  bool boolean(bool& out) {
    ws();
    if (p_ < end_ && *p_ == 't') return out = true, literal("true");
    if (p_ < end_ && *p_ == 'f') return out = false, literal("false");
    return wrongType();
  }

  // A string, or the array of its byte values (how invalid UTF-8 is stored).
  bool text(std::string& out) {
    ws();
    if (p_ < end_ && *p_ == '"') return string(out);
    if (p_ < end_ && *p_ == '[') {
      out.clear();
      return array([&] {
        ws();
        if (p_ >= end_) return syntax();
        if (*p_ != '-' && !digit(*p_)) return wrongType();
        std::string_view lit;
        if (!number(lit)) return false;
        auto v = json::parseU64Literal(lit);
        if (!v || *v > 255) return fail(Error::TypeMismatch);
        out.push_back(static_cast<char>(*v));
        return true;
      });
    }
    return wrongType();
  }

  // Whether raw is byte for byte what appendEntryTail writes for f.
  static bool canonical(float f, std::string_view raw) {
    double v = f;
    if (std::isfinite(v) && v != 0) {
      char buf[96];
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      return raw == std::string_view(buf, static_cast<size_t>(r.ptr - buf));
    }
    std::string w;
    json::writeF64(w, v);
    return raw == w;
  }

  // Hot path: five million of these in a file of 10,000 entries. Besides the
  // values it notes whether the array's bytes are the writer's own, so the
  // store can keep them instead of formatting every number again.
  bool embedding(LoadedEntry& le) {
    if (!at('[')) return wrongType();
    std::vector<float>& out = le.entry.embedding;
    out.clear();
    out.reserve(512);
    const char* open = p_;
    size_t token_bytes = 0;
    bool same = true;
    bool ok = array([&] {
      ws();
      if (p_ >= end_) return syntax();
      const char* start = p_;
      char c = *p_;
      float f;
      if (c == '-' || digit(c)) {
        std::string_view lit;
        if (!number(lit)) return false;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), f);
        if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
          // Names the error of what from_chars refuses (out of range).
          auto v = json::parseF32Literal(lit);
          if (!v) return fail(v.error());
          f = *v;
        }
      } else if (c == '"') {
        if (!string(str_)) return false;
        auto v = json::parseF32Literal(str_);  // also "nan", "inf", "-inf"
        if (!v) return fail(v.error());
        f = *v;
      } else {
        return wrongType();
      }
      out.push_back(f);
      std::string_view raw(start, static_cast<size_t>(p_ - start));
      token_bytes += raw.size();
      same = same && canonical(f, raw);
      return true;
    });
    if (!ok) return false;
    const size_t span = static_cast<size_t>(p_ - open);
    const size_t commas = out.empty() ? 0 : out.size() - 1;
    le.embedding_text = same && span == token_bytes + commas + 2 ? std::string_view(open, span) : std::string_view();
    return true;
  }

  bool refState(std::vector<RefState>& states) {
    if (!at('{')) return wrongType();
    RefState& s = states.emplace_back();
    unsigned seen = 0;
    bool ok = object([&](std::string_view k) {
      if (k == "ref") return seen |= 1, text(s.ref);
      if (k == "path") return seen |= 2, text(s.path);
      if (k == "hash") return seen |= 4, u64(s.hash);
      return skip();
    });
    if (!ok) return false;
    return seen == 7 || fail(Error::MissingField);
  }

  bool entry() {
    if (!at('{')) return wrongType();
    LoadedEntry& le = snap_.entries.emplace_back();
    Entry& e = le.entry;
    unsigned seen = 0;
    bool ok = object([&](std::string_view k) {
      if (k == "id") return seen |= 1, u64(e.id);
      if (k == "created_at") return seen |= 2, i64(e.created_at);
      if (k == "updated_at") return seen |= 4, i64(e.updated_at);
      if (k == "confirmed_at") return optI64(e.confirmed_at);
      if (k == "kind") return seen |= 8, text(le.kind);
      if (k == "scope") return seen |= 16, text(e.scope);
      if (k == "body") return seen |= 32, text(e.body);
      if (k == "refs") {
        seen |= 64;
        if (!at('[')) return wrongType();
        e.refs.clear();
        return array([&] { return text(e.refs.emplace_back()); });
      }
      if (k == "ref_states") {
        if (!at('[')) return wrongType();
        e.ref_states.clear();
        return array([&] { return refState(e.ref_states); });
      }
      if (k == "author") return seen |= 128, text(e.author);
      if (k == "supersedes") return optU64(e.supersedes);
      if (k == "superseded_by") return optU64(e.superseded_by);
      if (k == "resolved") return boolean(e.resolved);
      if (k == "pinned") return boolean(e.pinned);
      if (k == "embedding") return seen |= 256, embedding(le);
      return skip();
    });
    if (!ok) return false;
    return seen == 511 || fail(Error::MissingField);
  }

  bool document() {
    ws();
    if (p_ >= end_) return syntax();
    if (*p_ != '{') {
      // Valid JSON of another type is the wrong document, not bad syntax.
      if (*p_ != '[' && !skip()) return false;
      return fail(Error::UnexpectedToken);
    }
    unsigned seen = 0;
    bool ok = object([&](std::string_view k) {
      if (k == "next_id") return seen |= 1, u64(snap_.next_id);
      if (k == "embedder_fingerprint") return optU64(snap_.embedder_fingerprint);
      if (k == "entries") {
        seen |= 2;
        if (!at('[')) return wrongType();
        snap_.entries.clear();
        return array([&] { return entry(); });
      }
      return skip();
    });
    if (!ok) return false;
    if (seen != 3) return fail(Error::MissingField);
    ws();
    return p_ == end_ || fail(Error::SyntaxError);
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  Error err_ = Error::SyntaxError;
  std::vector<KeySet> keys_;  // by depth: the keys of each open object
  std::string key_;
  std::string str_;
  Snapshot snap_;
};

}  // namespace

Result<Snapshot> parse(std::string_view text) { return Reader(text).run(); }

}  // namespace vantrel::statefile
