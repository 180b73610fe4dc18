#pragma once
// WriterPreferringMutex: a read-write lock that lets no new reader in while a writer waits, so
// a writer waits only for the readers already inside, however busy selection is (the standard
// shared mutex on glibc prefers readers: overlapping readers on several threads keep it shared
// for as long as they go on, and a writer waits behind all of them). Both sides spin a little
// before they sleep: most critical sections are short, and a sleeping waiter on a busy machine
// can wait for the next scheduler tick to run again.
//
// A thread must never take it for reading twice: with a writer waiting between the two, the
// second read waits for the writer, which waits for the first.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace korvalen_core::profile {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex() = default;
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  // Set while a writer holds the lock or waits for the readers inside to leave.
  static constexpr std::uint32_t kWriter = 0x8000'0000u;
  static constexpr std::uint32_t kReaders = ~kWriter;

  // The number of readers inside, and the writer bit.
  std::atomic<std::uint32_t> state_{0};
  // One writer at a time owns the writer bit.
  std::mutex writers_;
};

}  // namespace korvalen_core::profile
