#include "daemon/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <semaphore>
#include <thread>
#include <vector>

#include "cli/client.h"
#include "common/os.h"
#include "daemon/protocol.h"

namespace vantrel::daemon {

namespace {

/// Threads get the stack size the rest of the program's tasks get.
constexpr size_t kThreadStack = 16u << 20;

struct Server {
  DaemonContext& ctx;
  int listen_fd;
  /// Free connection slots; an acceptor takes one before it accepts.
  std::counting_semaphore<kMaxConnections> slots{kMaxConnections};
};

struct ConnJob {
  Server* server;
  int fd;
};

bool startThread(pthread_t* out, void* (*body)(void*), void* arg, bool detached) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, kThreadStack);
  if (detached) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = ::pthread_create(&tid, &attr, body, arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  if (out) *out = tid;
  return true;
}

void* connMain(void* arg) {
  ConnJob job = *static_cast<ConnJob*>(arg);
  delete static_cast<ConnJob*>(arg);
  handleConn(job.server->ctx, job.fd);
  job.server->slots.release();
  return nullptr;
}

void acceptLoop(Server& s) {
  for (;;) {
    s.slots.acquire();
    int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any accept error (an interrupted call among them): accept again.
      s.slots.release();
      continue;
    }
    if (!protocol::peerIsSameUser(fd)) {
      ::close(fd);
      s.slots.release();
      continue;
    }
    ConnJob* job = new (std::nothrow) ConnJob{&s, fd};
    if (job && startThread(nullptr, connMain, job, true)) continue;
    // No thread for it: serve it here rather than drop it.
    delete job;
    handleConn(s.ctx, fd);
    s.slots.release();
  }
}

void* acceptorMain(void* arg) {
  acceptLoop(*static_cast<Server*>(arg));
  return nullptr;
}

/// What answered on the socket path before this daemon took it over.
enum class Predecessor : uint8_t { None, SameVersion, Replaced };

/// Pings whoever listens on the path: a daemon of this version means this
/// one is not needed; one of another version (or of none) is asked to shut
/// down and then stopped through its pid file.
Predecessor probeExisting(const std::string& socket_path) {
  Result<int> fd = client::quietConnect(socket_path);
  if (!fd) return Predecessor::None;
  client::Client c = client::finish(*fd, socket_path, false);
  Result<protocol::DaemonResponse> pong = client::call(c, protocol::opRequest("ping"));
  if (!pong) return Predecessor::None;
  if (pong->version && *pong->version == kVersion) return Predecessor::SameVersion;
  (void)client::send(c, protocol::opRequest("shutdown"));
  os::sleepMillis(kShutdownPauseMs);
  client::terminateDaemonByPidFile(socket_path);
  client::deinit(c);
  return Predecessor::Replaced;
}

/// Writes "<pid>\n" to the pid file and takes its lock on a second,
/// read-only handle kept open for the daemon's life. -1 when any step fails:
/// the daemon then serves without owning the pid file.
int ownPidFile(const std::string& socket_path) {
  const std::string path = client::pidFilePath(socket_path);
  const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int w = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0600);
  if (w < 0) return -1;
  // Only this user's own regular file is truncated and written.
  struct stat st {};
  std::string text = std::to_string(::getpid()) + "\n";
  bool written = ::fstat(w, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                 ::ftruncate(w, 0) == 0 &&
                 ::write(w, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(w);
  if (!written) return -1;
  int r = ::open(path.c_str(), O_RDONLY | flags);
  if (r < 0) return -1;
  if (::flock(r, LOCK_EX | LOCK_NB) != 0) {
    ::close(r);
    return -1;
  }
  return r;
}

/// Resolves "." and ".." and drops repeated separators of an absolute
/// path, without consulting the file system.
std::string normalizePath(std::string_view absolute) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < absolute.size()) {
    size_t j = absolute.find('/', i);
    if (j == std::string_view::npos) j = absolute.size();
    std::string_view part = absolute.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

/// A store for the state path with the state file read into it; its
/// index's graph is left for linkIndex.
Result<store::Store> loadStore(const std::string& state_path, const Embedder& embedder) {
  VT_ASSIGN(store::Store s, store::init(state_path, fingerprint(embedder)));
  VT_TRY(store::load(s, [&embedder](std::string_view body, float* out) { return embed(embedder, body, out); },
                     store::IndexLinking::Later));
  return s;
}

/// Links the loaded entries into the index's graph while the daemon already
/// serves (searches scan every entry exactly until it is done), then takes
/// the store lock for the entries recorded meanwhile.
void linkIndex(DaemonContext& ctx) {
  (void)index::linkPrepared(ctx.store->index);
  std::unique_lock lock(ctx.store_lock);
  (void)store::finishIndex(*ctx.store);
}

}  // namespace

Result<int> listenOn(const std::string& socket_path) {
  if (socket_path.empty()) return Error::EmptySocketPath;
  if (socket_path.size() > client::kMaxSocketPath) return Error::NameTooLong;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorFromErrno(errno);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() +
                                         (socket_path.size() < client::kMaxSocketPath ? 1 : 0));
  // The socket file is born 0600: another user can neither connect nor
  // remove-and-replace what they cannot write.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0 || ::listen(fd, kListenBacklog) != 0) {
    Error e = errorFromErrno(rc != 0 ? bind_errno : errno);
    ::close(fd);
    return e;
  }
  return fd;
}

void handleConn(DaemonContext& ctx, int fd) {
  try {
    protocol::LineReader reader(protocol::kMaxRequestLine);
    std::string out;
    out.reserve(protocol::kMaxRequestLine);
    for (;;) {
      std::string_view line;
      protocol::DaemonResponse resp;
      bool ends_process = false;
      switch (reader.next(fd, line)) {
        case protocol::LineReader::Status::End:
          ::close(fd);
          return;
        case protocol::LineReader::Status::TooLong:
        case protocol::LineReader::Status::Failed:
          resp = protocol::errorResponse(protocol::kMalformedRequest);
          break;
        case protocol::LineReader::Status::Line: {
          Result<protocol::DaemonRequest> req = protocol::parseRequest(line);
          if (!req) {
            resp = protocol::errorResponse(protocol::kMalformedRequest);
            break;
          }
          try {
            Result<protocol::DaemonResponse> r = handleRequest(ctx, *req);
            resp = r ? std::move(*r) : protocol::errorResponse(errorName(r.error()));
          } catch (const std::bad_alloc&) {
            resp = protocol::errorResponse(errorName(Error::OutOfMemory));
          }
          ends_process = endsProcess(*req);
          break;
        }
      }
      resp.version = std::string(kVersion);
      Status written = protocol::writeLine(fd, out, resp);
      if (ends_process) ::_exit(0);
      if (!written) break;
    }
  } catch (const std::bad_alloc&) {
    // No memory for the buffers or a reply: this connection ends, the daemon goes on.
  }
  ::close(fd);
}

void serve(DaemonContext& ctx, int listen_fd) {
  Server server{ctx, listen_fd};
  std::vector<pthread_t> started;
  for (int i = 0; i < kAcceptors; ++i) {
    pthread_t tid;
    if (!startThread(&tid, acceptorMain, &server, false)) break;
    started.push_back(tid);
  }
  if (started.empty()) {
    // No thread to be had: serve on this one.
    acceptLoop(server);
    return;
  }
  for (pthread_t tid : started) ::pthread_join(tid, nullptr);
}

void deletePidFile(const std::string& socket_path) { ::unlink(client::pidFilePath(socket_path).c_str()); }

std::string notOwnedDetail(const std::string& store_path) {
  Result<std::string> absolute = os::absolutePath(store_path);
  std::string out = ": ";
  out += absolute ? normalizePath(*absolute) : store_path;
  out += " belongs to another user; set AGENT_VANTREL_STORE to a file of your own";
  return out;
}

Status run(const DaemonConfig& config) {
  // On Linux an empty path would silently become an abstract socket; refuse
  // it before any file named after it is touched.
  if (config.socket_path.empty()) return Error::EmptySocketPath;
  VT_ASSIGN(const Embedder embedder, loadEmbedder(config.model_dir));
  VT_ASSIGN(const std::string absolute, os::absolutePath(config.store_path));
  const std::string state_path = normalizePath(absolute);
  VT_ASSIGN(store::Store store, loadStore(state_path, embedder));

  int lock = client::acquireSocketLock(config.socket_path);
  Predecessor before = probeExisting(config.socket_path);
  if (before == Predecessor::SameVersion) {
    client::releaseSocketLock(lock);
    return {};
  }
  if (before == Predecessor::Replaced) {
    // The old daemon may have written the state file after it was read
    // above: read it again now that the old daemon is gone.
    Result<store::Store> fresh = loadStore(state_path, embedder);
    if (!fresh) {
      client::releaseSocketLock(lock);
      return fresh.error();
    }
    store = std::move(*fresh);
  }

  client::removeSocketFile(config.socket_path);
  Result<int> listen_fd = listenOn(config.socket_path);
  if (!listen_fd) {
    client::releaseSocketLock(lock);
    return listen_fd.error();
  }
  int pid_fd = ownPidFile(config.socket_path);
  client::releaseSocketLock(lock);

  DaemonContext ctx;
  ctx.config = config;
  ctx.embedder = &embedder;
  ctx.store = &store;
  std::thread linker;
  try {
    linker = std::thread(linkIndex, std::ref(ctx));
    os::nameThread(linker, kLinkerThreadName);
  } catch (const std::exception&) {
    linkIndex(ctx);  // no thread to be had: link before serving
  }
  serve(ctx, *listen_fd);
  if (linker.joinable()) linker.join();

  if (pid_fd >= 0) {
    ::close(pid_fd);
    deletePidFile(config.socket_path);
  }
  ::close(*listen_fd);
  client::removeSocketFile(config.socket_path);
  return {};
}

}  // namespace vantrel::daemon
