// The tables' read-write lock: readers share it, writers exclude everyone, and a waiting writer
// shuts out new readers, so overlapping readers cannot keep it from a writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "korvalen-core/profile/writer_preferring_mutex.hpp"

namespace {

using korvalen_core::profile::WriterPreferringMutex;

TEST(WriterPreferringMutex, WaitingWriterShutsOutNewReadersUntilItIsDone) {
  WriterPreferringMutex lock;
  std::shared_lock first_reader(lock);
  EXPECT_TRUE(lock.try_lock_shared()) << "readers share the lock";
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock());

  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock guard(lock);
    written.store(true);
  });
  // Once the writer waits, no new reader gets in (a reader-preferring lock admits them all).
  bool refused = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    if (lock.try_lock_shared()) {
      lock.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(written.load()) << "the writer waits for the reader inside";
  first_reader.unlock();
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(lock.try_lock_shared()) << "readers come back once the writer is gone";
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(WriterPreferringMutex, WritersExcludeReadersAndEachOther) {
  WriterPreferringMutex lock;
  std::uint64_t a = 0, b = 0;  // written together under the write lock
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5'000; ++i) {
        std::unique_lock guard(lock);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 5'000; ++i) {
        std::shared_lock guard(lock);
        if (a != b) torn.store(true);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 20'000u);
  EXPECT_EQ(b, 20'000u);
}

}  // namespace
