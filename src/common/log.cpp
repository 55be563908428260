/*
 * Serializes standard-error writes behind one function-local mutex created on first use; each text
 * is written whole, retrying interrupted and short writes.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>

namespace vantrel::log {

std::mutex& stderrLock() {
  static std::mutex m;
  return m;
}

bool writeAll(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void writeStderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(stderrLock());
  writeAll(2, text);
}

}  // namespace vantrel::log
