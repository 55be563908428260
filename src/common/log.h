// Standard error, shared by every thread: lines of different threads must not
// interleave, so every write takes one process-wide lock.
#pragma once

#include <mutex>
#include <string_view>

namespace vantrel::log {

std::mutex& stderrLock();
/// Writes all of `text` to standard error under the lock.
void writeStderr(std::string_view text);
/// Writes all of `text` to a descriptor, retrying short writes; false on failure.
bool writeAll(int fd, std::string_view text);

}  // namespace vantrel::log
