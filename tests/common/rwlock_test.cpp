// The store lock's order: readers share it, a reader waits for at most the
// one writer it found, and writers take turns in arrival order, so neither
// readers nor writers can be starved.
#include "common/rwlock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

/// Who got the lock, in order.
struct Order {
  std::mutex m;
  std::string seq;
  void add(char c) {
    std::lock_guard<std::mutex> g(m);
    seq += c;
  }
};

/// Waits until `writers` writers and `readers` readers wait for the lock.
void until(RwLock& l, uint64_t writers, uint64_t readers) {
  for (int i = 0; i < 200'000; ++i) {
    RwLock::Waiting w = l.waiting();
    if (w.writers == writers && w.readers == readers) return;
    ::usleep(50);
  }
  FAIL() << "expected " << writers << " writers and " << readers << " readers waiting";
}

TEST(RwLock, ReadersShareAWriterExcludes) {
  RwLock l;
  l.lock_shared();
  EXPECT_TRUE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  l.unlock_shared();
  EXPECT_TRUE(l.try_lock());
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock();
  EXPECT_TRUE(l.try_lock_shared());
  l.unlock_shared();
}

TEST(RwLock, AReaderArrivingAfterAWaitingWriterGoesAfterIt) {
  // The C library's lock lets this reader in at once, ahead of the writer:
  // a steady stream of such readers keeps a writer out for ever.
  RwLock l;
  Order order;
  std::shared_lock first(l);
  std::thread writer([&] {
    std::unique_lock g(l);
    order.add('W');
  });
  until(l, 1, 0);
  EXPECT_FALSE(l.try_lock_shared());
  std::thread reader([&] {
    std::shared_lock g(l);
    order.add('R');
  });
  until(l, 1, 1);
  EXPECT_EQ(order.seq, "");
  first.unlock();
  writer.join();
  reader.join();
  EXPECT_EQ(order.seq, "WR");
}

TEST(RwLock, AWriterArrivingAfterAWaitingReaderGoesAfterIt) {
  RwLock l;
  Order order;
  std::unique_lock first(l);
  std::thread reader([&] {
    std::shared_lock g(l);
    order.add('R');
  });
  until(l, 0, 1);
  std::thread writer([&] {
    std::unique_lock g(l);
    order.add('W');
  });
  until(l, 1, 1);
  first.unlock();
  reader.join();
  writer.join();
  EXPECT_EQ(order.seq, "RW");
}

TEST(RwLock, AReaderWaitsForTheWriterItFoundNotForTheWritersBehindIt) {
  RwLock l;
  Order order;
  std::unique_lock first(l);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::unique_lock g(l);
    order.add('W');
  });
  until(l, 1, 0);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::shared_lock g(l);
      order.add('R');
      ::usleep(20'000);  // hold it together
    });
  }
  until(l, 1, 3);
  first.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order.seq, "RRRW");
}

TEST(RwLock, WritersTakeTurnsInArrivalOrder) {
  RwLock l;
  Order order;
  std::unique_lock first(l);
  std::vector<std::thread> writers;
  for (char c : std::string("abcd")) {
    writers.emplace_back([&, c] {
      std::unique_lock g(l);
      order.add(c);
    });
    until(l, writers.size(), 0);
  }
  first.unlock();
  for (auto& t : writers) t.join();
  EXPECT_EQ(order.seq, "abcd");
}

TEST(RwLock, ManyThreadsNeverOverlapAWriter) {
  RwLock l;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          std::unique_lock g(l);
          if (++writers != 1 || readers != 0) overlap = true;
          --writers;
        } else {
          std::shared_lock g(l);
          ++readers;
          if (writers != 0) overlap = true;
          --readers;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(l.waiting().writers, 0u);
  EXPECT_EQ(l.waiting().readers, 0u);
}

}  // namespace
}  // namespace vantrel
