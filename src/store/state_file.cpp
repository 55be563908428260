#include "store/state_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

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

namespace {

int64_t mtimeNs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec; }

// Keeps a duplicate of an open file's descriptor with its size and time.
KeptFile keep(int fd) {
  KeptFile k;
  struct stat st;
  if (::fstat(fd, &st) != 0) return k;
  k.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  k.size = static_cast<uint64_t>(st.st_size);
  k.mtime_ns = mtimeNs(st);
  return k;
}

// Writes iov[at..] whole, in batches of IOV_MAX.
Status writeAll(int fd, std::vector<struct iovec>& iov) {
  size_t at = 0;
  while (at < iov.size()) {
    int n = static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX));
    ssize_t w = ::writev(fd, iov.data() + at, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errorFromErrno(errno);
    }
    size_t left = static_cast<size_t>(w);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (left > 0) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  iov.clear();
  return {};
}

// Hot path: the pieces are the store's cached entry texts, handed to the
// kernel in batches of iovecs without being copied into one buffer first.
// Pieces of the kept file come in its order, so it is read front to back in
// large blocks into one window, and the iovecs point into that.
Status writePieces(int fd, const std::vector<Piece>& pieces, const KeptFile* from) {
  constexpr size_t kWindow = size_t{1} << 20;
  std::vector<struct iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  std::unique_ptr<char[]> window;
  size_t window_cap = 0, window_len = 0;
  uint64_t window_at = 0;
  for (const Piece& p : pieces) {
    if (p.kept_len == 0) {
      if (!p.text.empty()) iov.push_back({const_cast<char*>(p.text.data()), p.text.size()});
    } else {
      if (p.kept_at < window_at || p.kept_at + p.kept_len > window_at + window_len) {
        if (!from || from->fd < 0) return Error::ReadFailed;
        VT_TRY(writeAll(fd, iov));  // the iovecs point into the window
        const size_t want = std::max(kWindow, p.kept_len);
        if (want > window_cap) {
          window.reset(new (std::nothrow) char[want]);
          if (!window) return Error::OutOfMemory;
          window_cap = want;
        }
        window_at = p.kept_at;
        window_len = 0;
        while (window_len < want) {
          ssize_t r = ::pread(from->fd, window.get() + window_len, want - window_len,
                              static_cast<off_t>(window_at + window_len));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) return Error::ReadFailed;
          if (r == 0) break;
          window_len += static_cast<size_t>(r);
        }
        if (window_len < p.kept_len) return Error::ReadFailed;  // the file was cut short
      }
      iov.push_back({window.get() + (p.kept_at - window_at), p.kept_len});
    }
    if (iov.size() == IOV_MAX) VT_TRY(writeAll(fd, iov));
  }
  return writeAll(fd, iov);
}

}  // namespace

KeptFile::~KeptFile() {
  if (fd >= 0) ::close(fd);
}

void KeptFile::swap(KeptFile& o) noexcept {
  std::swap(fd, o.fd);
  std::swap(size, o.size);
  std::swap(mtime_ns, o.mtime_ns);
}

bool unchanged(const KeptFile& f) {
  struct stat st;
  return f.fd >= 0 && ::fstat(f.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == f.size &&
         mtimeNs(st) == f.mtime_ns;
}

Status writeAtomic(const std::string& path, const std::string& temp_path, const std::vector<Piece>& pieces,
                   const KeptFile* from, KeptFile* written) {
  // The old file's mode is kept only when the path itself is this user's own
  // file: the mode of a file someone else planted there (0644) would publish
  // our entries, and so would that of a file of ours (~/.profile) that they
  // reached through a symlink or a hard link put in its place. lstat, so a
  // link is judged as itself and not as its target.
  unsigned mode = 0600;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)
    mode = st.st_mode & 07777;
  // Whatever a crash (or anyone) left at the temporary path is removed, not
  // opened: a FIFO there would block us and a symlink would redirect the write.
  ::unlink(temp_path.c_str());
  int fd;
  do {
    fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errorFromErrno(errno);
  ::fchmod(fd, mode);  // the umask may have narrowed it; set before any content

  Status result = writePieces(fd, pieces, from);
  KeptFile kept;
  if (result && written) kept = keep(fd);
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
  if (written) *written = std::move(kept);
  return {};
}

Status writeAtomic(const std::string& path, const std::string& temp_path,
                   const std::vector<std::string_view>& pieces) {
  std::vector<Piece> all;
  all.reserve(pieces.size());
  for (std::string_view p : pieces) all.push_back({p});
  return writeAtomic(path, temp_path, all, nullptr, nullptr);
}

// ---- Whole-file read -------------------------------------------------------------

FileBytes::~FileBytes() {
  if (data) ::munmap(data, mapped);
}

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  std::swap(data, o.data);
  std::swap(size, o.size);
  std::swap(mapped, o.mapped);
  file.swap(o.file);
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

  FileBytes out;
  out.file = keep(fd);
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      out.data = static_cast<char*>(p);
      out.size = out.mapped = static_cast<size_t>(st.st_size);
      return out;
    }
  }

  // Not mappable (or reporting no size, as some special files do): read it
  // into anonymous memory rather than a string: no zero-fill pass, and the
  // pages go back to the system as a whole when the store lets go.
  size_t want = static_cast<size_t>(st.st_size) + 1;  // one more byte tells a file that grew
  for (;;) {
    FileBytes grown;
    grown.mapped = (want + 4095) & ~size_t{4095};
    void* p = ::mmap(nullptr, grown.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Error::OutOfMemory;
    grown.data = static_cast<char*>(p);
    if (out.size) std::memcpy(grown.data, out.data, out.size);
    grown.size = out.size;
    std::swap(out.data, grown.data);
    std::swap(out.size, grown.size);
    std::swap(out.mapped, grown.mapped);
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

// Whether raw is byte for byte what appendEntryTail writes for f.
bool canonical(float f, std::string_view raw) {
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

// A value of the wrong type. A scalar is read to its end first, so a broken
// token still reports its syntax error.
bool wrongType(json::Scanner& s) {
  char c = s.peek();
  if (c == '{' || c == '[') return s.fail(Error::TypeMismatch);
  if (!s.skip()) return false;
  return s.fail(Error::TypeMismatch);
}

// Hot path: five million of these in a file of 10,000 entries. Reads the
// embedding array at s.p into le, and notes whether the array's bytes are the
// writer's own, so the store can keep them instead of formatting every
// number again. `str` is scratch for a number given as a string.
bool readEmbedding(json::Scanner& s, std::string& str, LoadedEntry& le) {
  if (!s.at('[')) return wrongType(s);
  std::vector<float>& out = le.entry.embedding;
  out.clear();
  out.reserve(512);
  const char* open = s.p;
  size_t token_bytes = 0;
  bool same = true;
  bool ok = s.array([&] {
    if (s.p >= s.end) return s.syntaxError();
    const char* start = s.p;
    char c = *s.p;
    float f;
    if (c == '-' || json::Scanner::digit(c)) {
      std::string_view lit;
      if (!s.number(lit)) return false;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), f);
      if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
        // Names the error of what from_chars refuses (out of range).
        auto v = json::parseF32Literal(lit);
        if (!v) return s.fail(v.error());
        f = *v;
      }
    } else if (c == '"') {
      str.clear();
      if (!s.string(str)) return false;
      auto v = json::parseF32Literal(str);  // also "nan", "inf", "-inf"
      if (!v) return s.fail(v.error());
      f = *v;
    } else {
      return wrongType(s);
    }
    out.push_back(f);
    std::string_view raw(start, static_cast<size_t>(s.p - start));
    token_bytes += raw.size();
    same = same && canonical(f, raw);
    return true;
  });
  if (!ok) return false;
  const size_t span = static_cast<size_t>(s.p - open);
  const size_t commas = out.empty() ? 0 : out.size() - 1;
  le.embedding_text = same && span == token_bytes + commas + 2 ? std::string_view(open, span) : std::string_view();
  return true;
}

// Bytes that can occur in an array of plain JSON numbers.
bool numberBytesOnly(const char* p, const char* end) {
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("0123456789-+.eE, \t\n\r")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  for (; p < end; ++p)
    if (!table[static_cast<unsigned char>(*p)]) return false;
  return true;
}

/// An embedding array whose reading was put off: its entry and its bytes,
/// '[' through ']'.
struct DeferredArray {
  size_t entry;
  std::string_view text;
  Error error = Error::Unexpected;
  bool failed = false;
  bool plain = true;  ///< only number bytes inside
};

class Reader {
 public:
  /// defer: set number-only embedding arrays aside for readDeferred.
  Reader(std::string_view text, bool defer) : s_(text), defer_(defer) {}

  /// The document's fields; with defer, the set-aside arrays are not yet read.
  bool document(Snapshot& out, Error& err) {
    bool ok = document();
    out = std::move(snap_);
    err = s_.error;
    return ok;
  }
  std::vector<DeferredArray>& deferred() { return deferred_; }

 private:
  bool fail(Error e) { return s_.fail(e); }
  static bool digit(char c) { return json::Scanner::digit(c); }
  // A string at p, decoded into out in place of what it held.
  bool string(std::string& out) {
    out.clear();
    return s_.string(out);
  }

  bool wrongType() { return statefile::wrongType(s_); }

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

  // An embedding array, read in place (p on its first byte).
  bool embedding(LoadedEntry& le) {
    if (!s_.at('[')) return wrongType();
    if (defer_) {
      // Set aside up to the first ']' for the parallel pass, which checks
      // that only number bytes come before it (anything else, such as a
      // string, sends the whole file back to a pass without deferring).
      const char* close = static_cast<const char*>(std::memchr(s_.p, ']', static_cast<size_t>(s_.end - s_.p)));
      if (close) {
        deferred_.push_back({snap_.entries.size() - 1, std::string_view(s_.p, static_cast<size_t>(close + 1 - s_.p))});
        s_.p = close + 1;
        return true;
      }
    }
    return readEmbedding(s_, str_, le);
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
  bool defer_;
  std::vector<DeferredArray> deferred_;
};

}  // namespace

namespace {

// Workers for the deferred arrays: as many as this process may run on.
unsigned workerCount() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

// Reads each set-aside array into its entry, spread over threads: the
// numbers are most of the file's work and each array stands alone.
void readDeferred(std::vector<DeferredArray>& arrays, Snapshot& snap) {
  constexpr size_t kChunk = 32;  // arrays per claim
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string str;
    for (;;) {
      const size_t from = next.fetch_add(kChunk);
      if (from >= arrays.size()) return;
      for (size_t i = from; i < std::min(arrays.size(), from + kChunk); ++i) {
        DeferredArray& a = arrays[i];
        a.plain = numberBytesOnly(a.text.data() + 1, a.text.data() + a.text.size() - 1);
        if (!a.plain) continue;
        json::Scanner s(a.text);
        if (!readEmbedding(s, str, snap.entries[a.entry])) {
          a.failed = true;
          a.error = s.error;
        }
      }
    }
  };
  const size_t threads = std::min<size_t>(workerCount(), (arrays.size() + kChunk - 1) / kChunk);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; the caller's own still reads everything
    }
  }
  work();
  for (std::thread& t : pool) t.join();
}

}  // namespace

Result<Snapshot> parse(std::string_view text) {
  // An editor may have saved the file with a byte-order mark. Only the view
  // moves past it: the vector texts found stay places in the file's own
  // bytes, which the store copies from by offset on its next write.
  if (text.starts_with(json::kUtf8Bom)) text.remove_prefix(json::kUtf8Bom.size());
  // One pass reads the document and sets the embedding arrays aside; they
  // are then read in parallel. Errors come out as one front-to-back pass
  // gives them: the arrays set aside all lie before the point where the
  // first pass stopped, so an error in one of them (the first in file order)
  // comes before the first pass's own. An array with anything but number
  // bytes (a string, a nested value) was cut at the wrong ']' perhaps, so
  // then the file is read again front to back without setting anything aside.
  Snapshot snap;
  Error err = Error::Unexpected;
  Reader reader(text, true);
  bool ok = reader.document(snap, err);
  std::vector<DeferredArray>& arrays = reader.deferred();
  readDeferred(arrays, snap);
  const bool all_plain = std::all_of(arrays.begin(), arrays.end(), [](const DeferredArray& a) { return a.plain; });
  if (!all_plain) {
    snap = Snapshot();
    ok = Reader(text, false).document(snap, err);
  } else {
    for (const DeferredArray& a : arrays)
      if (a.failed) return a.error;
  }
  if (!ok) return err;
  return snap;
}

}  // namespace vantrel::statefile
