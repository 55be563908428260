// A phase-fair reader-writer lock: writers take turns in the order they
// arrive, a reader that finds a writer holding or waiting waits for that one
// writer only, and when a writer lets go every reader waiting for it enters
// at once, before the next writer. So no one waits without bound: a reader
// waits for at most one writer, a writer for the writers ahead of it and one
// group of readers between each. The C library's lock lets readers overtake
// waiting writers, so under a steady stream of readers a writer can wait for
// ever (and its writer-preferring kind starves readers the same way). Used
// for the daemon's store lock (daemon/ops.h) through std::unique_lock and
// std::shared_lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantrel {

struct RwLock {
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() {
    std::unique_lock<std::mutex> g(m_);
    const uint64_t ticket = next_writer_++;
    changed_.wait(g, [&] { return serving_writer_ == ticket; });
    // From here on, arriving readers wait for this writer.
    writer_present_ = true;
    changed_.wait(g, [&] { return readers_ == 0; });
  }
  bool try_lock() {
    std::lock_guard<std::mutex> g(m_);
    if (writer_present_ || readers_ != 0 || serving_writer_ != next_writer_) return false;
    ++next_writer_;
    writer_present_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(m_);
      writer_present_ = false;
      // The readers that waited for this writer enter together, counted
      // before the next writer can look at the count.
      readers_ += waiting_readers_;
      waiting_readers_ = 0;
      ++writer_phase_;
      ++serving_writer_;
    }
    changed_.notify_all();
  }
  void lock_shared() {
    std::unique_lock<std::mutex> g(m_);
    if (!writer_present_) {
      ++readers_;
      return;
    }
    ++waiting_readers_;
    const uint64_t phase = writer_phase_;
    changed_.wait(g, [&] { return writer_phase_ != phase; });  // counted in by unlock()
  }
  bool try_lock_shared() {
    std::lock_guard<std::mutex> g(m_);
    if (writer_present_) return false;
    ++readers_;
    return true;
  }
  /// Who waits right now (a writer waiting for readers to leave included).
  struct Waiting {
    uint64_t writers = 0;
    uint64_t readers = 0;
  };
  Waiting waiting() {
    std::lock_guard<std::mutex> g(m_);
    const bool writer_holds = writer_present_ && readers_ == 0;
    return {next_writer_ - serving_writer_ - (writer_holds ? 1 : 0), waiting_readers_};
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard<std::mutex> g(m_);
      last = --readers_ == 0;
    }
    if (last) changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  uint64_t readers_ = 0;          ///< readers holding the lock
  uint64_t waiting_readers_ = 0;  ///< readers waiting for the present writer
  bool writer_present_ = false;   ///< a writer holds the lock or waits for readers to leave
  uint64_t writer_phase_ = 0;     ///< writers that have let go
  uint64_t next_writer_ = 0;      ///< the ticket the next writer takes
  uint64_t serving_writer_ = 0;   ///< the ticket whose turn it is
};

}  // namespace vantrel
