/*
 * Installs the one subscriber, replaces its filter and writes events to its descriptor. Filter
 * changes happen under the dispatch mutex and bump the generation, which makes call sites drop
 * their cached thresholds. write_event() does not take that mutex: it formats into a buffer of its
 * own thread and holds a separate lock only while writing.
 */
#include "korvalen-base/log/subscriber.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include "korvalen-base/log/dispatch.hpp"
#include "korvalen-base/log/format.hpp"
#include "korvalen-base/log/stamp.hpp"

namespace korvalen_base::log {
namespace {

// A daemon whose log reader went away must keep running; writes then fail with EPIPE.
void ignore_sigpipe_if_default() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  // With SA_SIGINFO set the handler is in sa_sigaction, so sa_handler is compared only without it.
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it; the line is dropped
    }
    // After a short write, say 60 of 100 bytes, the next round sends the remaining 40.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::mutex& write_mutex() {
  // Never deleted, so threads still logging during exit can lock it.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

}  // namespace

bool install_subscriber(Filter filter, SubscriberOptions options) {
  auto& state = detail::dispatch();
  {
    std::lock_guard lock(state.mutex);
    if (state.filter) return false;
    state.colour = options.colour;
    state.fd = options.fd;
    state.filter = std::move(filter);
    // Pairs with the acquire load in emit(): a thread that sees true also sees colour and fd.
    state.installed.store(true, std::memory_order_release);
    detail::bump_generation();
  }
  ignore_sigpipe_if_default();
  return true;
}

bool reload_filter(Filter filter) {
  auto& state = detail::dispatch();
  std::lock_guard lock(state.mutex);
  if (!state.filter) return false;
  state.filter = std::move(filter);
  detail::bump_generation();
  return true;
}

void write_event(const Event& event) {
  const auto& state = detail::dispatch();
  thread_local std::string line;
  line.clear();
  if (const auto stamp = current_stamp()) {
    append_line(line, event, *stamp, state.colour);
  } else {
    append_line(line, event, std::chrono::system_clock::now(), state.colour);
  }
  {
    // One write per line, and lines from different threads never interleave.
    std::lock_guard lock(write_mutex());
    write_all(state.fd, line.data(), line.size());
  }
  // clear() keeps the capacity, so one huge line would otherwise hold its memory for the thread's
  // lifetime.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

}  // namespace korvalen_base::log
