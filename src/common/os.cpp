/*
 * Wraps the POSIX calls the program needs for files, directories, paths, time, thread names, the
 * environment and detached processes. File reads pass through openRegular, which admits regular
 * files only, and readUpTo, which grows one buffer to end of file or a byte cap. OwnedFd closes
 * each descriptor on every return path. Interrupted calls are retried on EINTR.
 */
#include "common/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vantrel::os {

// A holder of -1 closes nothing; move assignment swaps, so the replaced descriptor closes with the
// source.
OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Opens for reading without ever blocking (a FIFO with no writer would) and
// accepts regular files only.
Result<int> openRegular(const std::string& path, struct stat* st) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errorFromErrno(errno);
  if (::fstat(fd, st) != 0) {
    int e = errno;
    ::close(fd);
    return errorFromErrno(e);
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return S_ISDIR(st->st_mode) ? Error::IsDir : Error::NotRegularFile;
  }
  return fd;
}

// Grows only when full: by 64 KiB while under 64 KiB, else by its own size, capped at max, so hint
// 0 gives 65536, 131072, 262144. A buffer full at max stops without another read.
Result<std::string> readUpTo(int fd, size_t max, size_t sizeHint) {
  std::string out;
  out.resize(sizeHint < max ? sizeHint : max);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= max) break;
      size_t grow = out.size() < 65536 ? 65536 : out.size();
      out.resize(out.size() + grow > max ? max : out.size() + grow);
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::ReadFailed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return errorFromErrno(errno);
  buf[n] = 0;
  char resolved[PATH_MAX + 1];
  if (::realpath(buf, resolved) == nullptr) return std::string(buf, static_cast<size_t>(n));
  return std::string(resolved);
}

unsigned logicalCpuCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

Result<std::string> readFile(const std::string& path, uint64_t limit) {
  struct stat st;
  VT_ASSIGN(int fd, openRegular(path, &st));
  OwnedFd guard(fd);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (limit != kNoLimit && size >= limit) return Error::FileTooBig;
  // Read one byte past the limit so a file that grew since fstat is caught.
  size_t max = limit == kNoLimit ? SIZE_MAX : static_cast<size_t>(limit);
  // The hint is size + 1, so the end-of-file read finds room without growing the buffer.
  VT_ASSIGN(std::string data, readUpTo(fd, max, static_cast<size_t>(size) + 1));
  // Limit 100: a 40-byte file fills 40 of 41 bytes and meets end of file; one grown to 150 since
  // fstat is read to exactly 100 and refused here.
  if (limit != kNoLimit && data.size() >= limit) return Error::FileTooBig;
  return data;
}

Result<std::string> readFilePrefix(const std::string& path, size_t max) {
  struct stat st;
  VT_ASSIGN(int fd, openRegular(path, &st));
  OwnedFd guard(fd);
  size_t size = static_cast<size_t>(st.st_size);
  return readUpTo(fd, max, size < max ? size : max);
}

Result<std::string> readFd(int fd) {
  struct stat st;
  // Without a usable size, as for a pipe, the buffer starts at 4096 bytes.
  size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  return readUpTo(fd, SIZE_MAX, hint);
}

static Status writeAllFd(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::WriteFailed;
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// mode applies only to a newly created file, narrowed by the umask; an existing file is emptied
// first.
Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errorFromErrno(errno);
  OwnedFd guard(fd);
  return writeAllFd(fd, data);
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  std::string cur;
  size_t i = 0;
  // Each prefix ending before a slash is made in turn, so "/x/y" tries "/x" then "/x/y". EEXIST
  // passes even for a file, which the final check turns into NotDir.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return errorFromErrno(errno);
  }
  if (!isDirectory(path)) return Error::NotDir;
  return {};
}

Result<std::string> currentDir() {
  char buf[PATH_MAX + 1];
  if (::getcwd(buf, sizeof buf) == nullptr) return errorFromErrno(errno);
  return std::string(buf);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string joinPath(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return std::string(rel);
  if (base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  VT_ASSIGN(std::string cwd, currentDir());
  return joinPath(cwd, path);
}

Result<ResolvedPath> resolvePath(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel counts them before ELOOP
  // `cur` is the resolved absolute path so far ("" for the root); `todo`
  // holds the components still to walk, the next one last.
  std::string cur;
  // A working directory of "/" becomes "", so components join as "/" plus their name.
  if (path.empty() || path[0] != '/') {
    VT_ASSIGN(cur, currentDir());
    if (cur == "/") cur.clear();
  }
  std::vector<std::string> todo;
  // Empty components are dropped and the rest pushed reversed: "a//b" pushes b, then a.
  auto pushComponents = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
      size_t slash = p.find('/', i);
      if (slash == std::string_view::npos) slash = p.size();
      if (slash > i) parts.emplace_back(p.substr(i, slash - i));
      i = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  pushComponents(path);

  ResolvedPath out;
  // Links whose targets are being walked, with how much of `todo` was left
  // under them: once `todo` is back to that size, the link is resolved.
  std::vector<std::pair<std::string, size_t>> open;
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == "..") {
      // ".." trims the resolved path, so it climbs from a link's target, not from the link; at the
      // root cur stays empty.
      size_t slash = cur.find_last_of('/');
      cur.resize(slash == std::string::npos ? 0 : slash);
    } else if (c != ".") {
      std::string next = cur + "/" + c;
      struct stat st {};
      // After the first missing component, lstat is skipped and the rest is appended as written;
      // other lstat errors abort.
      if (!missing && ::lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return errorFromErrno(errno);
        missing = true;
      }
      if (!missing && S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return Error::SymLinkLoop;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
        if (n < 0) return errorFromErrno(errno);
        if (n == 0) return Error::FileNotFound;  // an empty link names nothing
        std::string_view target(buf, static_cast<size_t>(n));
        // The link is noted with the count of components left, then its target is walked: a
        // relative one from the link's directory, an absolute one from the root.
        open.emplace_back(std::move(next), todo.size());
        if (target[0] == '/') cur.clear();
        pushComponents(target);
      } else {
        cur = std::move(next);
      }
    }
    while (!open.empty() && open.back().second == todo.size()) {
      out.links.push_back({std::move(open.back().first), cur.empty() ? "/" : cur});
      open.pop_back();
    }
  }
  out.path = cur.empty() ? "/" : cur;
  return out;
}

int64_t nowSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

void sleepMillis(uint64_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  // nanosleep writes the remaining time into ts, so an interrupted sleep resumes only for the
  // rest.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void nameThread(std::thread& t, const char* name) {
  // The kernel refuses names over 15 bytes plus the terminator, so the name is cut; the
  // zero-filled buffer keeps it terminated.
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  (void)::pthread_setname_np(t.native_handle(), cut);
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace vantrel::os

namespace vantrel::os {

Status spawnDetached(const std::vector<std::string>& args) {
  if (args.empty()) return Error::FileNotFound;
  // Everything the children need is made before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> owned(args);
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  // O_CLOEXEC is what lets a successful exec close the grandchild's write end.
  if (::pipe2(report, O_CLOEXEC) != 0) return errorFromErrno(errno);

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return errorFromErrno(e);
  }
  if (child == 0) {
    ::close(report[0]);
    // The intermediate child exits at once with status 0, reporting only a failed second fork.
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // A started daemon must stay stoppable by SIGTERM whatever the caller blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &dfl, nullptr);
    // Without /dev/null the program is not started; an errno is reported and the exit status is
    // 127.
    if (null >= 0) ::execve(argv[0], argv.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  // The write end was closed first, so the read below ends once the grandchild has exec'd or
  // exited; waitpid reaps the intermediate child.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The report pipe closes on a successful exec; an errno arrives otherwise.
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // End of file means the exec succeeded.
  if (n == static_cast<ssize_t>(sizeof e)) return errorFromErrno(e);
  return {};
}

}  // namespace vantrel::os
