#include "korvalen-core/profile/writer_preferring_mutex.hpp"

namespace korvalen_core::profile {

namespace {

// About as long as a short critical section of the tables lasts.
constexpr int kSpins = 2048;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void WriterPreferringMutex::lock() {
  writers_.lock();
  std::uint32_t state = state_.fetch_or(kWriter) | kWriter;
  for (int spin = 0; (state & kReaders) != 0 && spin < kSpins; ++spin) {
    cpu_relax();
    state = state_.load();
  }
  while ((state & kReaders) != 0) {
    state_.wait(state);
    state = state_.load();
  }
}

bool WriterPreferringMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  std::uint32_t idle = 0;
  if (state_.compare_exchange_strong(idle, kWriter)) return true;
  writers_.unlock();
  return false;
}

void WriterPreferringMutex::unlock() {
  // No reader gets in while the bit is set, so the count is zero here.
  state_.store(0);
  state_.notify_all();
  writers_.unlock();
}

void WriterPreferringMutex::lock_shared() {
  int spin = 0;
  std::uint32_t state = state_.load();
  for (;;) {
    if ((state & kWriter) == 0) {
      if (state_.compare_exchange_weak(state, state + 1)) return;
      continue;
    }
    if (spin < kSpins) {
      ++spin;
      cpu_relax();
      state = state_.load();
    } else {
      state_.wait(state);
      state = state_.load();
    }
  }
}

bool WriterPreferringMutex::try_lock_shared() {
  std::uint32_t state = state_.load();
  while ((state & kWriter) == 0) {
    if (state_.compare_exchange_weak(state, state + 1)) return true;
  }
  return false;
}

void WriterPreferringMutex::unlock_shared() {
  // The last reader out lets a waiting writer in.
  if (state_.fetch_sub(1) - 1 == kWriter) state_.notify_all();
}

}  // namespace korvalen_core::profile
