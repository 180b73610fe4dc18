#include "korvalen-cli/signal/interrupt.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using korvalen_cli::signal::InterruptReceiver;
using korvalen_base::task::TryRecvError;
using namespace std::chrono_literals;

// Waits until the interrupt thread has queued `count` messages (or a few seconds have passed),
// then a little longer to see that no more arrive.
std::size_t wait_for_queued(const InterruptReceiver& receiver, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (receiver.len() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  return receiver.len();
}

TEST(Interrupt, SigintBecomesOneMessageAndTheProcessLivesOn) {
  auto receiver = korvalen_cli::signal::install();
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(wait_for_queued(receiver, 1), 1u);
  EXPECT_TRUE(receiver.try_recv().ok());
  EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Empty);
}

TEST(Interrupt, AtMostSixteenWaitAndReinstallEndsThePreviousChannel) {
  auto first = korvalen_cli::signal::install();
  auto receiver = korvalen_cli::signal::install();
  EXPECT_EQ(first.try_recv().error(), TryRecvError::Closed);

  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    // Give the handler's byte time to be read so that pending signals are not merged by the kernel.
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(wait_for_queued(receiver, korvalen_cli::signal::INTERRUPT_CHANNEL_CAPACITY), 16u);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(receiver.try_recv().ok()) << i;
  EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Empty);

  // Room again: the next interrupt is delivered.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(wait_for_queued(receiver, 1), 1u);
}

// Runs in a fresh copy of this executable (started by SignalsFromAnotherProcess): installs the
// handler, tells the parent through the inherited pipe, and reports through its exit status
// whether the interrupt the parent sent arrived on the channel.
TEST(InterruptChild, WaitsForOneInterrupt) {
  const char* ready_fd = std::getenv("KORVALEN_INTERRUPT_READY_FD");
  if (ready_fd == nullptr) GTEST_SKIP() << "only run as the child of SignalsFromAnotherProcess";
  auto receiver = korvalen_cli::signal::install();
  (void)!write(std::atoi(ready_fd), "r", 1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (receiver.try_recv().ok()) _exit(0);
    std::this_thread::sleep_for(1ms);
  }
  _exit(7);
}

// SIGINT and SIGTERM both reach the child's channel and leave it running, so that a service
// manager's stop takes the path of a graceful shutdown.
TEST(Interrupt, SignalsFromAnotherProcess) {
  for (const int sent : {SIGINT, SIGTERM}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      setenv("KORVALEN_INTERRUPT_READY_FD", std::to_string(ready[1]).c_str(), 1);
      execl("/proc/self/exe", "interrupt_child", "--gtest_filter=InterruptChild.WaitsForOneInterrupt", nullptr);
      _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(kill(pid, sent), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << sent << ", status " << status;
  }
}

}  // namespace
