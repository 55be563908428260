#include "cli/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/config.h"
#include "common/os.h"

namespace vantrel::client {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error socketError(int err) {
  switch (err) {
    case ENOMEM:
    case ENOBUFS: return Error::SystemResources;
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT: return Error::AddressFamilyUnsupported;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case EINVAL: return Error::ProtocolUnsupportedBySystem;
    case EPROTOTYPE: return Error::SocketModeUnsupported;
    default: return Error::DaemonUnreachable;
  }
}

Error connectError(int err) {
  switch (err) {
    case ENOENT: return Error::FileNotFound;
    case ENOTDIR: return Error::NotDir;
    case ELOOP: return Error::SymLinkLoop;
    case EAFNOSUPPORT: return Error::AddressFamilyUnsupported;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EPERM: return Error::PermissionDenied;
    case EACCES: return Error::AccessDenied;
    default: return Error::DaemonUnreachable;
  }
}

/// Makes `fd` the client's connection; the reader starts empty.
void adopt(Client& c, int fd) {
  closeFd(c.fd);
  c.fd = fd;
  c.reader.reset();
  if (c.recv_timeout_ms > 0) {
    struct timeval tv {};
    tv.tv_sec = c.recv_timeout_ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(c.recv_timeout_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
}

void dropConnection(Client& c) {
  closeFd(c.fd);
  c.reader.reset();
}

/// Connects, or starts a daemon and makes up to 100 attempts 50 ms apart.
Result<int> connectStarting(const std::string& socket_path) {
  Result<int> fd = quietConnect(socket_path);
  if (fd) return fd;
  // Nothing would ever listen there: not worth starting a daemon for.
  if (fd.error() == Error::EmptySocketPath) return fd;
  VT_TRY(spawnDaemon());
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    os::sleepMillis(kStartPauseMs);
    fd = quietConnect(socket_path);
    if (fd) return fd;
  }
  return Error::DaemonUnreachable;
}

bool sameVersion(const protocol::DaemonResponse& r) {
  return r.version && *r.version == kVersion;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// Whether process `pid` runs an executable with this program's file name.
/// The old daemon of an upgrade may run from a replaced file (" (deleted)")
/// or from another install directory, so the name is what is compared.
bool runsThisProgram(pid_t pid) {
  Result<std::string> self = os::executablePath();
  if (!self) return false;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view t(target, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (t.size() > kDeleted.size() && t.substr(t.size() - kDeleted.size()) == kDeleted)
    t.remove_suffix(kDeleted.size());
  return baseName(t) == baseName(*self);
}

/// Opens a file of this user without following a final symlink and without
/// blocking on a FIFO; -1 when it is missing, not regular or someone else's.
int openOwnFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- Client ------------------------------------------------------------------------

Client::Client(Client&& o) noexcept
    : fd(o.fd),
      socket_path(std::move(o.socket_path)),
      auto_start(o.auto_start),
      reader(std::move(o.reader)),
      recv_timeout_ms(o.recv_timeout_ms) {
  o.fd = -1;
}

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    closeFd(fd);
    fd = o.fd;
    o.fd = -1;
    socket_path = std::move(o.socket_path);
    auto_start = o.auto_start;
    reader = std::move(o.reader);
    recv_timeout_ms = o.recv_timeout_ms;
  }
  return *this;
}

Client::~Client() { closeFd(fd); }

void deinit(Client& c) { dropConnection(c); }

Result<int> quietConnect(const std::string& socket_path) {
  // An empty path would bind nothing on macOS and name an abstract socket on
  // Linux: neither is a daemon of ours.
  if (socket_path.empty()) return Error::EmptySocketPath;
  if (socket_path.size() > kMaxSocketPath) return Error::NameTooLong;

  int fd;
  do {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return socketError(errno);

  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // A path of exactly 104 bytes goes without its terminating zero.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() +
                                         (socket_path.size() < kMaxSocketPath ? 1 : 0));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error e = connectError(errno);
    ::close(fd);
    return e;
  }
  // The default socket lives in /tmp: whoever listens there must be us.
  if (!protocol::peerIsSameUser(fd)) {
    ::close(fd);
    return Error::PeerNotTrusted;
  }
  return fd;
}

Client finish(int fd, const std::string& socket_path, bool auto_start) {
  Client c;
  c.socket_path = socket_path;
  c.auto_start = auto_start;
  adopt(c, fd);
  return c;
}

Result<Client> connectOrStart(const std::string& socket_path) {
  VT_ASSIGN(int fd, connectStarting(socket_path));
  return finish(fd, socket_path, true);
}

Status spawnDaemon() {
  VT_ASSIGN(std::string exe, os::executablePath());
  return os::spawnDetached({exe, "daemon"});
}

Result<protocol::DaemonResponse> send(Client& c, const protocol::DaemonRequest& req) {
  if (c.fd < 0) return Error::WriteFailed;
  std::string line;
  protocol::writeRequest(line, req);
  line += '\n';
  VT_TRY(protocol::sendAll(c.fd, line));
  std::string_view reply;
  switch (c.reader.next(c.fd, reply)) {
    case protocol::LineReader::Status::Line: break;
    case protocol::LineReader::Status::End: return Error::EndOfStream;
    case protocol::LineReader::Status::TooLong: return Error::StreamTooLong;
    case protocol::LineReader::Status::Failed: return Error::ReadFailed;
  }
  return protocol::parseResponse(reply);
}

Result<protocol::DaemonResponse> call(Client& c, const protocol::DaemonRequest& req) {
  Result<protocol::DaemonResponse> first = send(c, req);
  if (!first) {
    if (!c.auto_start) return first;
    // The connection is in an unknown state: start over on a new one and
    // return whatever the second exchange gives.
    dropConnection(c);
    VT_ASSIGN(int fd, connectStarting(c.socket_path));
    adopt(c, fd);
    return send(c, req);
  }
  if (!c.auto_start || sameVersion(*first)) return first;

  // Another version answered: replace that daemon. Nothing here fails the
  // call; when the replacement cannot be completed the first reply stands.
  int lock = acquireSocketLock(c.socket_path);
  dropConnection(c);
  bool replaced_meanwhile = false;
  if (Result<int> fd = quietConnect(c.socket_path)) {
    adopt(c, *fd);
    Result<protocol::DaemonResponse> pong = send(c, protocol::opRequest("ping"));
    if (pong && sameVersion(*pong)) {
      replaced_meanwhile = true;
    } else {
      if (pong) (void)send(c, protocol::opRequest("shutdown"));
      dropConnection(c);
    }
  }
  if (!replaced_meanwhile) {
    terminateDaemonByPidFile(c.socket_path);
    removeSocketFile(c.socket_path);
    releaseSocketLock(lock);
    lock = -1;
    if (!spawnDaemon()) return first;
    for (int attempt = 0; attempt < kStartAttempts && c.fd < 0; ++attempt) {
      os::sleepMillis(kStartPauseMs);
      if (Result<int> fd = quietConnect(c.socket_path)) adopt(c, *fd);
    }
    if (c.fd < 0) return first;
  }
  releaseSocketLock(lock);

  // The old daemon already carried out a state-changing request it answered
  // ok; asking the new one again would do it twice.
  if (first->ok && changesState(req.op)) return first;
  Result<protocol::DaemonResponse> again = send(c, req);
  if (!again) return first;
  return again;
}

// ---- Replacement helpers ------------------------------------------------------------

std::string pidFilePath(std::string_view socket_path) { return std::string(socket_path) + ".pid"; }

std::string lockFilePath(std::string_view socket_path) { return std::string(socket_path) + ".lock"; }

int acquireSocketLock(const std::string& socket_path) {
  // An empty path names no socket, and ".lock" would land in the working directory.
  if (socket_path.empty()) return -1;
  int fd = openOwnFile(lockFilePath(socket_path), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return -1;
  // The outcome is ignored: the lock only orders cooperating starters.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

void releaseSocketLock(int fd) {
  if (fd >= 0) ::close(fd);
}

void terminateDaemonByPidFile(const std::string& socket_path) {
  if (socket_path.empty()) return;
  std::string path = pidFilePath(socket_path);
  int fd = openOwnFile(path, O_RDONLY, 0);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // No daemon holds it: stale.
    ::unlink(path.c_str());
    ::close(fd);
    return;
  }
  if (errno != EWOULDBLOCK) {
    ::close(fd);
    return;
  }
  char buf[65];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && n <= 64) {
    std::optional<int32_t> pid = parsePid(std::string_view(buf, static_cast<size_t>(n)));
    if (pid && *pid > 0 && runsThisProgram(*pid) && ::kill(*pid, SIGTERM) == 0)
      os::sleepMillis(kTerminatePauseMs);
  }
  ::close(fd);
}

void removeSocketFile(const std::string& socket_path) {
  if (socket_path.empty()) return;
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path.c_str());
}

std::optional<int32_t> parsePid(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t value = 0;
  for (char ch : s) {
    if (ch == '_') continue;
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool changesState(std::string_view op) {
  static constexpr std::string_view kChanging[] = {
      "record", "activity", "done", "touch", "confirm", "sweep",
      "pin",    "unpin",    "refs", "forget", "shutdown",
  };
  for (std::string_view o : kChanging)
    if (o == op) return true;
  return false;
}

}  // namespace vantrel::client
