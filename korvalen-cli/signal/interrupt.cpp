#include "korvalen-cli/signal/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace korvalen_cli::signal {
namespace {

using korvalen_base::task::Sender;
using korvalen_base::task::Unit;

// Write end of the pipe through which the signal handler wakes the interrupt thread.
std::atomic<int> wake_fd{-1};

void on_interrupt(int) {
  const int saved = errno;
  const char byte = 1;
  const int fd = wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &byte, 1);  // pipe full: the interrupt is dropped
  errno = saved;
}

struct InterruptThread {
  int read_fd = -1;
  std::mutex mutex;  // guards sender, replaced by every install
  Sender<Unit> sender;
};

void deliver(InterruptThread& state, std::size_t count) {
  // Sends on a copy taken under the lock, so the run loop's waker is woken with no lock held. If
  // a new install replaces the sender meanwhile, dropping the copy ends the old channel.
  Sender<Unit> sender;
  {
    std::lock_guard lock(state.mutex);
    if (!state.sender) return;
    sender = state.sender;
  }
  for (std::size_t i = 0; i < count; ++i) (void)sender.try_send(Unit{});  // full or gone: dropped
}

void run(InterruptThread* state) {
  char buffer[64];
  while (true) {
    const ssize_t n = ::read(state->read_fd, buffer, sizeof buffer);
    if (n > 0) {
      deliver(*state, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::fputs("Critical system error while waiting for Ctrl-C\n", stderr);
  Sender<Unit> gone;  // dropped after the lock: ends the channel, the run loop shuts down
  {
    std::lock_guard lock(state->mutex);
    gone = std::move(state->sender);
  }
}

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Created on first install and kept for the life of the process.
korvalen_core::Result<InterruptThread*, std::string> interrupt_thread() {
  static std::mutex creation;
  static InterruptThread* thread_state = nullptr;
  std::lock_guard lock(creation);
  if (thread_state != nullptr) return thread_state;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return korvalen_core::err(os_error("cannot create the interrupt pipe"));
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const std::string reason = os_error("cannot configure the interrupt pipe");
    ::close(fds[0]);
    ::close(fds[1]);
    return korvalen_core::err(reason);
  }
  auto* state = new InterruptThread;
  state->read_fd = fds[0];
  try {
    std::thread(run, state).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    delete state;
    return korvalen_core::err(std::string("cannot start the interrupt thread: ") + e.what());
  }
  wake_fd.store(fds[1], std::memory_order_relaxed);
  thread_state = state;
  return thread_state;
}

}  // namespace

korvalen_core::Result<InterruptReceiver, std::string> try_install() {
  auto thread = interrupt_thread();
  if (!thread) return korvalen_core::err(std::move(thread).error());

  auto [sender, receiver] = korvalen_base::task::channel<Unit>(INTERRUPT_CHANNEL_CAPACITY);
  {
    // The previous sender leaves under the lock and is dropped (ending its channel) after it.
    std::lock_guard lock((*thread)->mutex);
    std::swap((*thread)->sender, sender);
  }

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) return korvalen_core::err(os_error("cannot install the SIGINT handler"));
  // Service managers stop a daemon with SIGTERM: it takes the same path as Ctrl-C.
  if (::sigaction(SIGTERM, &action, nullptr) != 0) {
    return korvalen_core::err(os_error("cannot install the SIGTERM handler"));
  }
  return std::move(receiver);
}

InterruptReceiver install() {
  auto receiver = try_install();
  if (!receiver) {
    std::fprintf(stderr, "failed to install the Ctrl-C handler: %s\n", receiver.error().c_str());
    std::exit(101);
  }
  return std::move(receiver).value();
}

}  // namespace korvalen_cli::signal
