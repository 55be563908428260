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

#include "common/json.h"
#include "common/json_scan.h"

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
  // The old file's mode is kept only when it is this user's own: the mode
  // of a file someone else planted there (0644) would publish our entries.
  unsigned mode = 0600;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid()) mode = st.st_mode & 07777;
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
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    // A temporary file left behind would hold every entry for as long as
    // nobody looks.
    const int err = errno;
    ::unlink(temp_path.c_str());
    return errorFromErrno(err);
  }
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
  // A state file is trusted input (its pinned entries reach every agent's
  // context), so one planted by another user, for instance at the default
  // path in /tmp, is never loaded.
  if (st.st_uid != ::geteuid()) return Error::StateFileNotOwned;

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
// The file is read straight from its text with the JSON layer's scanner
// rather than through the event interface: at 10,000 entries the file holds
// five million numbers, and the general reader spent 1.7 s on them before
// doing any work (this one takes about a tenth of that). The scanner keeps
// the JSON layer's rules; this reader adds the record's own: which keys are
// required, their types, and the same number and string forms as the typed
// readers (json.h) through the same literal parsers.

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<Snapshot> run() {
    if (!document()) return s_.error;
    return std::move(snap_);
  }

 private:
  bool fail(Error e) { return s_.fail(e); }
  static bool digit(char c) { return json::Scanner::digit(c); }
  // A string at p, decoded into out in place of what it held.
  bool string(std::string& out) {
    out.clear();
    return s_.string(out);
  }

  // A value of the wrong type. A scalar is read to its end first, so a broken
  // token still reports its syntax error.
  bool wrongType() {
    char c = s_.peek();
    if (c == '{' || c == '[') return fail(Error::TypeMismatch);
    if (!s_.skip()) return false;
    return fail(Error::TypeMismatch);
  }

  // A number, or a string holding one; null when allowed. False: the error is set.
  bool numberText(std::string_view& lit, bool nullable, bool& is_null) {
    is_null = false;
    if (s_.atEnd()) return s_.syntaxError();
    char c = *s_.p;
    if (c == '"') {
      if (!string(str_)) return false;
      lit = str_;
      return true;
    }
    if (c == '-' || digit(c)) return s_.number(lit);
    if (c == 'n' && nullable) {
      is_null = true;
      return s_.literal("null");
    }
    return wrongType();
  }

  template <class T>
  bool integer(T& out, Result<T> (*parse)(std::string_view)) {
    std::string_view lit;
    bool is_null;
    if (!numberText(lit, false, is_null)) return false;
    auto v = parse(lit);
    if (!v) return fail(v.error());
    out = *v;
    return true;
  }
  template <class T>
  bool optInteger(std::optional<T>& out, Result<T> (*parse)(std::string_view)) {
    std::string_view lit;
    bool is_null;
    if (!numberText(lit, true, is_null)) return false;
    if (is_null) return out.reset(), true;
    auto v = parse(lit);
    if (!v) return fail(v.error());
    out = *v;
    return true;
  }
  bool u64(uint64_t& out) { return integer(out, json::parseU64Literal); }
  bool optU64(std::optional<uint64_t>& out) { return optInteger(out, json::parseU64Literal); }
  bool i64(int64_t& out) { return integer(out, json::parseI64Literal); }
  bool optI64(std::optional<int64_t>& out) { return optInteger(out, json::parseI64Literal); }

  bool boolean(bool& out) {
    char c = s_.peek();
    if (c == 't') return out = true, s_.literal("true");
    if (c == 'f') return out = false, s_.literal("false");
    return wrongType();
  }

  // A string, or the array of its byte values (how invalid UTF-8 is stored).
  bool text(std::string& out) {
    char c = s_.peek();
    if (c == '"') return string(out);
    if (c == '[') {
      out.clear();
      return s_.array([&] {
        if (s_.p >= s_.end) return s_.syntaxError();
        if (*s_.p != '-' && !digit(*s_.p)) return wrongType();
        std::string_view lit;
        if (!s_.number(lit)) return false;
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
    if (!s_.at('[')) return wrongType();
    std::vector<float>& out = le.entry.embedding;
    out.clear();
    out.reserve(512);
    const char* open = s_.p;
    size_t token_bytes = 0;
    bool same = true;
    bool ok = s_.array([&] {
      if (s_.p >= s_.end) return s_.syntaxError();
      const char* start = s_.p;
      char c = *s_.p;
      float f;
      if (c == '-' || digit(c)) {
        std::string_view lit;
        if (!s_.number(lit)) return false;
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
      std::string_view raw(start, static_cast<size_t>(s_.p - start));
      token_bytes += raw.size();
      same = same && canonical(f, raw);
      return true;
    });
    if (!ok) return false;
    const size_t span = static_cast<size_t>(s_.p - open);
    const size_t commas = out.empty() ? 0 : out.size() - 1;
    le.embedding_text = same && span == token_bytes + commas + 2 ? std::string_view(open, span) : std::string_view();
    return true;
  }

  bool refState(std::vector<RefState>& states) {
    if (!s_.at('{')) return wrongType();
    RefState& s = states.emplace_back();
    unsigned seen = 0;
    bool ok = s_.object([&](std::string_view k) {
      if (k == "ref") return seen |= 1, text(s.ref);
      if (k == "path") return seen |= 2, text(s.path);
      if (k == "hash") return seen |= 4, u64(s.hash);
      return s_.skip();
    });
    if (!ok) return false;
    return seen == 7 || fail(Error::MissingField);
  }

  bool entry() {
    if (!s_.at('{')) return wrongType();
    LoadedEntry& le = snap_.entries.emplace_back();
    Entry& e = le.entry;
    unsigned seen = 0;
    bool ok = s_.object([&](std::string_view k) {
      if (k == "id") return seen |= 1, u64(e.id);
      if (k == "created_at") return seen |= 2, i64(e.created_at);
      if (k == "updated_at") return seen |= 4, i64(e.updated_at);
      if (k == "confirmed_at") return optI64(e.confirmed_at);
      if (k == "kind") return seen |= 8, text(le.kind);
      if (k == "scope") return seen |= 16, text(e.scope);
      if (k == "body") return seen |= 32, text(e.body);
      if (k == "refs") {
        seen |= 64;
        if (!s_.at('[')) return wrongType();
        e.refs.clear();
        return s_.array([&] { return text(e.refs.emplace_back()); });
      }
      if (k == "ref_states") {
        if (!s_.at('[')) return wrongType();
        e.ref_states.clear();
        return s_.array([&] { return refState(e.ref_states); });
      }
      if (k == "author") return seen |= 128, text(e.author);
      if (k == "supersedes") return optU64(e.supersedes);
      if (k == "superseded_by") return optU64(e.superseded_by);
      if (k == "resolved") return boolean(e.resolved);
      if (k == "pinned") return boolean(e.pinned);
      if (k == "embedding") return seen |= 256, embedding(le);
      return s_.skip();
    });
    if (!ok) return false;
    return seen == 511 || fail(Error::MissingField);
  }

  bool document() {
    if (s_.atEnd()) return s_.syntaxError();
    if (*s_.p != '{') {
      // Valid JSON of another type is the wrong document, not bad syntax.
      if (*s_.p != '[' && !s_.skip()) return false;
      return fail(Error::UnexpectedToken);
    }
    unsigned seen = 0;
    bool ok = s_.object([&](std::string_view k) {
      if (k == "next_id") return seen |= 1, u64(snap_.next_id);
      if (k == "embedder_fingerprint") return optU64(snap_.embedder_fingerprint);
      if (k == "entries") {
        seen |= 2;
        if (!s_.at('[')) return wrongType();
        snap_.entries.clear();
        return s_.array([&] { return entry(); });
      }
      return s_.skip();
    });
    if (!ok) return false;
    if (seen != 3) return fail(Error::MissingField);
    return s_.atEnd() || fail(Error::SyntaxError);
  }

  json::Scanner s_;
  std::string str_;  // a number or float given as a string
  Snapshot snap_;
};

}  // namespace

Result<Snapshot> parse(std::string_view text) { return Reader(text).run(); }

}  // namespace vantrel::statefile
