// The SAM control socket over real loopback TCP on the production runtime: lines cut at their
// newline and bounded to 4,095 bytes, what ends a connection, replies written in order, a client
// that never reads, and no private key in any log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"
#include "korvalen-core/sam/testing/sim_socket.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/tests/support.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

// The socket is generic over the runtime: the simulated one builds it too.
template class korvalen_core::sam::socket::SamSocket<korvalen_runtime::sim::SimRuntime>;

namespace {

using namespace runtime_test;
using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Poll;
using korvalen_core::sam::parser::SamCommand;
using korvalen_runtime::runtime::Executor;
using R = AsyncRuntime;
using Socket = korvalen_core::sam::socket::SamSocket<R>;

struct Pair {
  R::TcpStream client;
  Socket socket;
};

Async<std::optional<Pair>> connected_pair() {
  auto listener = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!listener) co_return std::nullopt;
  auto client = co_await R::TcpStream::connect(*listener->local_address());
  if (!client) co_return std::nullopt;
  auto accepted = co_await accept(*listener);
  if (!accepted) co_return std::nullopt;
  co_return Pair{std::move(*client), Socket(std::move(accepted->first))};
}

// The next command, or nothing at the end.
auto next(Socket& socket) {
  return poll_fn([&socket](Context& cx) { return socket.poll_next(cx); });
}

// One poll of the socket, whatever it answers.
auto poll_once(Socket& socket) {
  return poll_fn([&socket](Context& cx) -> Poll<Poll<std::optional<SamCommand>>> { return socket.poll_next(cx); });
}

std::string name_of(const std::optional<SamCommand>& command) {
  if (!command) return "<end>";
  const auto* lookup = command->get<SamCommand::NamingLookup>();
  return lookup ? lookup->name : command->to_string();
}

class SamSocketTest : public ::testing::Test {
 protected:
  template <class F>
  auto run(F future) {
    auto result = executor_.block_on(std::move(future));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
  Executor executor_{2};
};

TEST_F(SamSocketTest, TakesOneLineAtATime) {
  const auto names = run([]() -> Async<std::vector<std::string>> {
    std::vector<std::string> names;
    auto pair = co_await connected_pair();
    if (!pair) co_return names;
    auto& [client, socket] = *pair;
    // A line in two segments is assembled.
    co_await write_all(client, "NAMING LOOKUP NAME=spl");
    co_await R::delay(20ms);
    (void)co_await poll_once(socket);
    co_await write_all(client, "it\n");
    names.push_back(name_of(co_await next(socket)));
    // The longest line that fits, then a short one in two pieces: only bytes received since the
    // last line are searched for its newline.
    const std::string prefix = "NAMING LOOKUP NAME=";
    co_await write_all(client, prefix + std::string(4095 - prefix.size(), 'x') + "\n");
    names.push_back(std::to_string(name_of(co_await next(socket)).size()));
    co_await write_all(client, "NAMING LOOKUP NAME=short");
    co_await R::delay(20ms);
    (void)co_await poll_once(socket);
    co_await write_all(client, "er\r\n");
    names.push_back(name_of(co_await next(socket)));
    // Two lines in one segment: the second is dropped. A line that is no command is skipped.
    co_await write_all(client, "NAMING LOOKUP NAME=one\nNAMING LOOKUP NAME=two\n");
    names.push_back(name_of(co_await next(socket)));
    co_await write_all(client, "garbage here\n");
    co_await R::delay(20ms);
    if ((co_await poll_once(socket)).is_ready()) co_return names;
    co_await write_all(client, "NAMING LOOKUP NAME=three\n");
    names.push_back(name_of(co_await next(socket)));
    // The client closes.
    client = R::TcpStream(nullptr);
    names.push_back(name_of(co_await next(socket)));
    names.push_back(name_of(co_await next(socket)));
    co_return names;
  }());
  EXPECT_EQ(names, (std::vector<std::string>{"split", "4076", "shorter", "one", "three", "<end>", "<end>"}));
}

TEST_F(SamSocketTest, OverlongLinesAndInvalidUtf8EndTheConnection) {
  struct Case {
    std::string sent;
    const char* log;
  };
  const std::vector<Case> cases = {
      {std::string(4096, 'A'), "read zero bytes from socket"},
      {"NAMING LOOKUP NAME=" + std::string(4077, 'x') + "\n", "read zero bytes from socket"},
      {"NAMING LOOKUP NAME=caf\xc3\n", "invalid command"},
      {"\xff\xfe\n", "invalid command"},
      {"NAMING LOOKUP NAME=\xed\xa0\x80\n", "invalid command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    CaptureLogs logs;
    const auto ended = run([](std::string sent) -> Async<bool> {
      auto pair = co_await connected_pair();
      if (!pair) co_return false;
      co_await write_all(pair->client, sent);
      // The client keeps its connection open: the socket itself gives up.
      co_return !(co_await next(pair->socket)).has_value();
    }(c.sent));
    EXPECT_TRUE(ended);
    const auto event = logs.find(c.log);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->target, "korvalen::sam::socket");
    if (std::string_view(c.log) == "read zero bytes from socket") {
      EXPECT_EQ(event->field("offset"), "4096");
    }
  }
}

TEST_F(SamSocketTest, RepliesGoOutInOrderWhenNoLineWaits) {
  const auto received = run([]() -> Async<std::string> {
    auto pair = co_await connected_pair();
    if (!pair) co_return "";
    auto& [client, socket] = *pair;
    socket.send_message(std::string_view("HELLO REPLY RESULT=OK VERSION=3.2\n"));
    socket.send_message(std::string(40'000, 'a') + "\n");
    // A complete line waiting is taken first; the replies follow at the next poll.
    co_await write_all(client, "NAMING LOOKUP NAME=first\n");
    co_await R::delay(20ms);
    const auto first = co_await next(socket);
    if (name_of(first) != "first") co_return "no command";
    // The poll that took the line wrote nothing.
    std::uint8_t probe[1];
    const bool nothing_yet = co_await poll_fn([&](Context& cx) -> Poll<bool> { return client.poll_read(cx, probe).is_pending(); });
    if (!nothing_yet) co_return "written before the line was taken";
    socket.send_message(std::string_view("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=first\n"));
    (void)co_await poll_once(socket);
    co_return co_await read_text(client, 34 + 40'001 + 45);
  }());
  EXPECT_EQ(received, "HELLO REPLY RESULT=OK VERSION=3.2\n" + std::string(40'000, 'a') +
                          "\nNAMING REPLY RESULT=KEY_NOT_FOUND NAME=first\n");
}

TEST_F(SamSocketTest, AClientThatNeverReadsIsDroppedPast64KiB) {
  const std::string reply(1024, 'r');
  // A reading client takes 4 MiB of replies through one socket.
  const auto delivered = run([](std::string reply) -> Async<std::size_t> {
    auto pair = co_await connected_pair();
    if (!pair) co_return 0;
    std::size_t delivered = 0;
    for (int i = 0; i < 4096; ++i) {
      pair->socket.send_message(reply);
      if ((co_await poll_once(pair->socket)).is_ready()) co_return delivered;
      delivered += (co_await read_text(pair->client, reply.size())).size();
    }
    co_return delivered;
  }(reply));
  EXPECT_EQ(delivered, 4096u * 1024u);

  // One that never reads: once the kernel's buffers are full, 64 KiB more end the connection.
  const auto queued = run([](std::string reply) -> Async<std::size_t> {
    auto pair = co_await connected_pair();
    if (!pair) co_return 0;
    constexpr std::size_t kGiveUp = std::size_t{256} << 20;
    std::size_t queued = 0;
    while (queued < kGiveUp) {
      pair->socket.send_message(reply);
      queued += reply.size();
      auto polled = co_await poll_once(pair->socket);
      if (polled.is_ready()) co_return polled->has_value() ? kGiveUp : queued;
    }
    co_return queued;
  }(reply));
  EXPECT_LT(queued, std::size_t{256} << 20);
}

// Records whether it was woken (also from the runtime's threads).
struct WakeFlag : korvalen_base::task::WakeTarget {
  std::atomic<bool> woken = false;
  void wake() noexcept override { woken = true; }
};

TEST_F(SamSocketTest, AStreamOfGarbageLinesIsReadInBoundedPolls) {
  struct Outcome {
    std::size_t sent = 0;
    bool first_pending = false;
    bool first_woke_itself = false;
    bool bytes_left_after_first = false;
    std::size_t polls = 0;
    std::string after;
  };
  const auto outcome = run([]() -> Async<Outcome> {
    Outcome outcome;
    auto pair = co_await connected_pair();
    if (!pair) co_return outcome;
    auto& [client, socket] = *pair;
    // Unparsable lines as fast as the kernel takes them, nobody reading yet.
    std::string garbage;
    for (int i = 0; garbage.size() < 64 * 1024; ++i) garbage += "no command " + std::to_string(i) + "\n";
    for (bool full = false; !full && outcome.sent < (std::size_t{8} << 20);) {
      const auto n = co_await poll_fn([&](Context& cx) -> Poll<std::size_t> {
        auto written = client.poll_write(cx, bytes_of(garbage));
        if (written.is_pending()) return std::size_t{0};
        auto result = written.take();
        return result.ok() ? *result : std::size_t{0};
      });
      outcome.sent += n;
      full = n == 0;
    }
    co_await R::delay(50ms);
    // One poll stops on its budget, well before what waits, and asks to run again.
    auto flag = std::make_shared<WakeFlag>();
    const korvalen_base::task::Waker waker(flag);
    Context own(waker);
    auto first = socket.poll_next(own);
    outcome.first_pending = first.is_pending();
    outcome.first_woke_itself = flag->woken;
    std::uint8_t probe[1];
    auto peek = socket.stream().poll_read(own, probe);
    outcome.bytes_left_after_first = peek.is_ready() && peek.take().ok();
    // Polled again as often as it wakes itself, it drains the lines and answers the next command.
    for (;;) {
      flag->woken = false;
      ++outcome.polls;
      auto polled = socket.poll_next(own);
      if (polled.is_ready() || !flag->woken) break;
    }
    co_await write_all(client, "NAMING LOOKUP NAME=after\n");
    outcome.after = name_of(co_await next(socket));
    co_return outcome;
  }());
  ASSERT_GT(outcome.sent, std::size_t{256} * 1024) << "the kernel took too little to show the budget";
  EXPECT_TRUE(outcome.first_pending);
  EXPECT_TRUE(outcome.first_woke_itself);
  EXPECT_TRUE(outcome.bytes_left_after_first);
  EXPECT_GT(outcome.polls, 2u);
  EXPECT_EQ(outcome.after, "after");
}

TEST_F(SamSocketTest, RefusedSessionCreateLogsNoKey) {
  const auto signing = korvalen_core::crypto::SigningPrivateKey::random();
  const auto destination = korvalen_core::primitives::Destination::from_verifying_key(signing.public_key());
  std::vector<std::uint8_t> bytes(destination.serialized_bytes().begin(), destination.serialized_bytes().end());
  bytes.insert(bytes.end(), 32, 0x11);
  bytes.insert(bytes.end(), signing.seed().span().begin(), signing.seed().span().end());
  const std::string priv = korvalen_core::crypto::base64_encode(bytes);
  std::vector<std::uint8_t> short_bytes(bytes.begin(), bytes.end() - 1);
  const std::string short_priv = korvalen_core::crypto::base64_encode(short_bytes);
  const std::vector<std::string> lines = {
      "SESSION CREATE STYLE=BAD ID=a DESTINATION=" + priv + "\n",
      "SESSION CREATE STYLE=STREAM DESTINATION=" + priv + " id=a\n",
      "SESSION CREATE STYLE=STREAM ID=a DESTINATION=" + short_priv + "\n",
      "SESSION CREATE STYLE=DATAGRAM ID=a DESTINATION=" + priv + "\n",
      priv + "\n",
  };
  CaptureLogs logs;  // every level, trace included
  // Each line on a connection of its own, so that no line is held back by the rate limit.
  const auto ended = run([](std::vector<std::string> lines) -> Async<bool> {
    for (const auto& line : lines) {
      auto pair = co_await connected_pair();
      if (!pair) co_return false;
      co_await write_all(pair->client, line);
      co_await R::delay(10ms);
      if ((co_await poll_once(pair->socket)).is_ready()) co_return false;
      pair->client = R::TcpStream(nullptr);
      if ((co_await next(pair->socket)).has_value()) co_return false;
    }
    co_return true;
  }(lines));
  EXPECT_TRUE(ended);
  // Any 16 characters of the key text: what encodes the keys and what encodes the destination.
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i + 16 <= priv.size(); i += 16) pieces.push_back(priv.substr(i, 16));
  std::size_t refused = 0;
  for (const auto& event : logs.events()) {
    if (event.message == "invalid sam command") ++refused;
    std::string text = event.message;
    for (const auto& f : event.fields) text += " " + f.value;
    for (const auto& piece : pieces) {
      EXPECT_EQ(text.find(piece), std::string::npos) << event.message;
    }
  }
  EXPECT_EQ(refused, lines.size());
  const auto event = logs.find("invalid sam command");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->field("command"), "SESSION CREATE");
  EXPECT_EQ(event->field("keys"), "STYLE ID DESTINATION");
}

}  // namespace
