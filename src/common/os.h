// The small operating-system layer: everything the program takes from the
// platform beyond sockets lives here. Every descriptor is opened O_CLOEXEC so
// children (the daemon, the sweep) never inherit sockets or files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vantrel::os {

/// Absolute path of the running executable (/proc/self/exe, resolved).
Result<std::string> executablePath();
/// Logical CPU count, at least 1.
unsigned logicalCpuCount();

/// An open descriptor, closed with its holder.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~OwnedFd();
};

inline constexpr uint64_t kNoLimit = UINT64_MAX;

/// Reads a whole regular file. Never blocks on a FIFO or device: it opens
/// non-blocking and accepts only regular files (else NotRegularFile).
/// A file of `limit` bytes or more is FileTooBig.
Result<std::string> readFile(const std::string& path, uint64_t limit = kNoLimit);
/// Reads at most `max` bytes of a regular file (for small git files).
Result<std::string> readFilePrefix(const std::string& path, size_t max);
/// Reads an open descriptor from where it stands to the end.
Result<std::string> readFd(int fd);

/// Create-or-truncate write.
Status writeFile(const std::string& path, std::string_view data, unsigned mode = 0666);

/// Creates a directory and its missing parents (mode 0777 before umask).
Status makeDirs(const std::string& path);
Result<std::string> currentDir();
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

/// Joins a relative path to a base; an absolute `rel` is returned unchanged.
std::string joinPath(std::string_view base, std::string_view rel);
/// Lexically makes a path absolute against the current directory.
Result<std::string> absolutePath(const std::string& path);

/// A symbolic link met on a path, and where it leads once resolved itself.
struct LinkHop {
  std::string link;      ///< the link's own absolute path, links before it resolved
  std::string leads_to;  ///< what it resolves to, itself absolute and resolved
};
struct ResolvedPath {
  std::string path;            ///< absolute, every link on the way resolved
  std::vector<LinkHop> links;  ///< innermost first: a link's hops come before it
};
/// The file a path names, as the kernel would reach it: links followed one by
/// one (dangling ones too), "." and ".." taken after the links before them.
/// From the first component that does not exist on, the rest is taken as
/// written, as a file created there would be. A relative path starts at the
/// current directory. More than 40 links: SymLinkLoop.
Result<ResolvedPath> resolvePath(const std::string& path);

/// Starts args[0] with args (args[0] included as argv[0]) as a detached
/// process: standard streams on /dev/null, the caller's environment and
/// directory, signal mask cleared and SIGTERM at its default. The intermediate
/// child exits at once, so the process is adopted by init and leaves no
/// zombie. Returns once the program is running, or the error of starting it.
Status spawnDetached(const std::vector<std::string>& args);

/// Wall clock in whole Unix seconds.
int64_t nowSeconds();
void sleepMillis(uint64_t ms);

/// Names a thread (at most 15 bytes show) for ps, top and
/// /proc/<pid>/task/*/comm; best effort.
void nameThread(std::thread& t, const char* name);

/// Environment lookup on the process environment (set-but-empty is a value).
std::optional<std::string> getEnv(const char* name);

}  // namespace vantrel::os
