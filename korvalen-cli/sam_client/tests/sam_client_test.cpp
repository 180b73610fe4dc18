// The SAM client against the fake bridge (a model of the public SAMv3 protocol in a second
// process) and against raw loopback servers that write exact replies.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "korvalen-cli/sam_client/client.hpp"
#include "korvalen-cli/sam_client/testing/fake_bridge.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;
using korvalen_cli::sam_client::GeneratedDestination;
using korvalen_cli::sam_client::parse_reply;
using korvalen_cli::sam_client::SamClientError;
using korvalen_cli::sam_client::SamSession;
using korvalen_cli::sam_client::SamStream;
using korvalen_cli::sam_client::SessionOptions;
using korvalen_cli::sam_client::testing::FakeSamBridge;
using korvalen_cli::sam_client::testing::kInboundPort;
using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
using R = AsyncRuntime;
using Kind = SamClientError::Kind;

namespace {

// A loopback TCP server on its own thread: accepts connections and hands each to `serve`.
class RawServer {
 public:
  // `serve` is copied into the accept thread and again into each connection's thread, so it must
  // be callable from several threads at once. The destructor does not wait for the connection
  // threads, which may outlive the server.
  template <class F>
  explicit RawServer(F serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 16);
    // The port was left 0 at bind, so the system picked a free one; getsockname tells which.
    socklen_t length = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this, serve] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c, serve] {
          serve(c);
          ::close(c);
        }).detach();
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Returns because the shutdown above makes the blocked accept fail, which ends the loop;
    // destroying a thread that is still joinable would end the process.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// MSG_NOSIGNAL turns a write to a closed peer into an ignored error instead of a SIGPIPE that
// would end the test process, as when the client gives up on an over-long reply.
void send_text(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Reads byte by byte so that nothing after the line feed is consumed. Returns the line with its
// line feed, or what came before the connection closed or failed.
std::string read_line_raw(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// Echoes with a greeting first: "hi\n", then every byte back until the client closes.
void greeting_echo(int fd) {
  send_text(fd, "hi\n");
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) send_text(fd, std::string(buffer, n));
}

// publish = false is what puts i2cp.dontPublishLeaseSet=true into the expected SESSION CREATE
// line; the lengths and quantities stay at their defaults.
SessionOptions proxy_options(std::uint16_t port) {
  SessionOptions o;
  o.nickname = "http-proxy";
  o.sam_port = port;
  o.publish = false;
  return o;
}

// Writes the whole request, then reads until at least `expect` bytes are there. A stream that ends
// early gives a shorter string, and the last read is not trimmed, so the result can also be
// longer. `stream` is held by reference and must outlive the task.
template <class S>
Async<std::string> exchange(S& stream, std::string request, std::size_t expect) {
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  while (!rest.empty()) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_write(cx, rest); });
    if (!n.ok() || *n == 0) co_return "write failed";
    rest = rest.subspan(*n);
  }
  std::string out;
  std::uint8_t buffer[7];  // small reads, so a greeting read with the reply is served in parts
  while (out.size() < expect) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_read(cx, std::span(buffer)); });
    if (!n.ok() || *n == 0) break;
    out.append(reinterpret_cast<char*>(buffer), *n);
  }
  co_return out;
}

class SamClient : public ::testing::Test {
 protected:
  template <class F>
  auto run(F future) {
    auto result = executor_.block_on(std::move(future));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so needs a void
    // function.
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
  Executor executor_{2};
};

TEST(SamReply, ParsesWordsAndOptions) {
  // After the C++ escapes the line holds MESSAGE="no \"lease\" set" and ends in a carriage return.
  // parse_reply drops that return first; otherwise the last key would be FLAG\r and get("FLAG")
  // would find nothing.
  auto reply = parse_reply("STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"no \\\"lease\\\" set\" FLAG\r");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, "STREAM");
  EXPECT_EQ(reply->second, "STATUS");
  EXPECT_EQ(reply->get("RESULT"), "CANT_REACH_PEER");
  EXPECT_EQ(reply->get("MESSAGE"), "no \"lease\" set");
  EXPECT_EQ(reply->get("FLAG"), "");
  EXPECT_FALSE(reply->get("OTHER"));
  EXPECT_EQ(parse_reply("DEST REPLY PUB=a== PRIV=b=")->get("PUB"), "a==");
  EXPECT_FALSE(parse_reply("HELLO"));
  EXPECT_FALSE(parse_reply("HELLO REPLY MESSAGE=\"open"));
}

// Every line the front ends send, checked by the bridge and compared byte for byte; the
// replies come one byte per write, and the stream carries a local server's bytes both ways.
TEST_F(SamClient, SendsExactLinesAndRelaysAStream) {
  RawServer site(greeting_echo);
  FakeSamBridge bridge({"--split", "1", "--delay", "0.001", "--route", "site.i2p=" + std::to_string(site.port()),
                        kInboundPort});
  ASSERT_TRUE(bridge.started());
  auto port = bridge.port();

  auto session = run(SamSession<R>::create(proxy_options(port)));
  ASSERT_TRUE(session.ok()) << session.error().debug();
  auto stream = run(session->open_stream("site.i2p", 80));
  ASSERT_TRUE(stream.ok()) << stream.error().debug();
  // Seven bytes: 3 of the greeting "hi\n" and 4 of the echoed "ping".
  EXPECT_EQ(run(exchange(*stream, "ping", 7)), "hi\nping");

  auto keys = run(korvalen_cli::sam_client::generate_destination<R>(port));
  ASSERT_TRUE(keys.ok()) << keys.error().debug();
  EXPECT_EQ(keys->private_keys.size(), 608u);
  // 516 characters are 129 base64 groups of 4, or 387 whole bytes, so the compared prefix ends on
  // a group boundary.
  EXPECT_EQ(keys->private_keys.substr(0, 516), keys->public_destination.substr(0, 516));

  SessionOptions server;
  server.nickname = "web";
  server.sam_port = port;
  server.destination = keys->private_keys;
  auto stored = run(SamSession<R>::create(server));
  ASSERT_TRUE(stored.ok()) << stored.error().debug();
  auto forwarded = run(stored->forward(site.port()));
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().debug();

  // An inbound stream through the forwarding reaches the local service.
  int inbound = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(bridge.inbound_port());
  ASSERT_EQ(::connect(inbound, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  // The forward was asked for with SILENT=true, so no line naming the peer precedes the data and
  // the site's greeting comes first.
  EXPECT_EQ(read_line_raw(inbound), "hi\n");
  ::close(inbound);

  std::string priv = keys->private_keys;
  // Five operations, each on its own connection, make five HELLO lines. The order is fixed because
  // each run() finishes before the next one starts.
  std::vector<std::string> expected{
      "HELLO VERSION\n",
      "SESSION CREATE STYLE=STREAM ID=http-proxy DESTINATION=TRANSIENT i2cp.dontPublishLeaseSet=true "
      "inbound.length=3 inbound.quantity=2 outbound.length=3 outbound.quantity=2 SIGNATURE_TYPE=7 "
      "i2cp.leaseSetEncType=4\n",
      "HELLO VERSION\n",
      "STREAM CONNECT ID=http-proxy DESTINATION=site.i2p FROM_PORT=0 TO_PORT=80 SILENT=false\n",
      "HELLO VERSION\n",
      "DEST GENERATE SIGNATURE_TYPE=7\n",
      "HELLO VERSION\n",
      "SESSION CREATE STYLE=STREAM ID=web DESTINATION=" + priv +
          " inbound.length=3 inbound.quantity=2 outbound.length=3 outbound.quantity=2 SIGNATURE_TYPE=7 "
          "i2cp.leaseSetEncType=4\n",
      "HELLO VERSION\n",
      "STREAM FORWARD ID=web PORT=" + std::to_string(site.port()) + " SILENT=true\n",
  };
  EXPECT_EQ(bridge.lines(), expected);
  EXPECT_TRUE(bridge.violations().empty());
}

// What the bridge answers decides the error value; none is taken for success.
TEST_F(SamClient, RefusalsAreErrors) {
  struct Case {
    std::vector<std::string> arguments;
    Kind kind;
    std::string detail_prefix;
  };
  // The HELLO cases fail inside SamConnection::open, the SESSION cases in the request after it.
  // Sent in 700-byte pieces, the long reply has to be caught across several reads.
  const std::vector<Case> session_cases{
      {{"--hello-result", "I2P_ERROR"}, Kind::Refused, "I2P_ERROR"},
      {{"--session-result", "I2P_ERROR"}, Kind::Refused, "I2P_ERROR"},
      {{"--long-reply", "HELLO"}, Kind::LineTooLong, ""},
      {{"--long-reply", "SESSION", "--split", "700", "--delay", "0"}, Kind::LineTooLong, ""},
  };
  for (const auto& c : session_cases) {
    FakeSamBridge bridge(c.arguments);
    ASSERT_TRUE(bridge.started());
    auto session = run(SamSession<R>::create(proxy_options(bridge.port())));
    ASSERT_FALSE(session.ok()) << c.arguments[0];
    EXPECT_EQ(session.error().kind, c.kind) << c.arguments[0] << ": " << session.error().debug();
    // rfind from position 0 can match at the start alone, so this is a starts-with test; an empty
    // prefix accepts any detail.
    EXPECT_EQ(session.error().detail.rfind(c.detail_prefix, 0), 0u) << session.error().debug();
  }

  FakeSamBridge bridge;
  auto session = run(SamSession<R>::create(proxy_options(bridge.port())));
  ASSERT_TRUE(session.ok());
  auto unreachable = run(session->open_stream("nowhere.i2p", 80));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().kind, Kind::Refused);
  EXPECT_EQ(unreachable.error().detail, "CANT_REACH_PEER (cannot reach nowhere.i2p)");
  // `session` is still open and holds the id http-proxy, so a second session with that nickname is
  // refused.
  auto duplicate = run(SamSession<R>::create(proxy_options(bridge.port())));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().detail, "DUPLICATE_ID");
  auto wrong_session = run(korvalen_cli::sam_client::connect_stream<R>(bridge.port(), "other", "x.i2p", 0, 80));
  ASSERT_FALSE(wrong_session.ok());
  EXPECT_EQ(wrong_session.error().detail, "INVALID_ID");
  EXPECT_TRUE(bridge.violations().empty());

  // This refusal is made by generate_destination itself, which does not use request(): it reports
  // RESULT when PUB or PRIV is missing or empty.
  FakeSamBridge no_keys({"--dest-result", "I2P_ERROR"});
  auto keys = run(korvalen_cli::sam_client::generate_destination<R>(no_keys.port()));
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().kind, Kind::Refused);

  // Nothing listens on a port the bridge had and gave up.
  std::uint16_t closed_port;
  {
    // Leaving the inner scope runs the destructor, which waits for the child to exit, so the port
    // is closed before the connect below.
    FakeSamBridge gone;
    closed_port = gone.port();
  }
  auto nobody = run(SamSession<R>::create(proxy_options(closed_port)));
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().kind, Kind::Connect);
}

// Reply lines of exactly 4,095 bytes are taken, 4,096 are not; a reply that is not the one
// asked for, or a connection closed before the line feed, is an error.
TEST_F(SamClient, ReplyLineLimitAndBrokenReplies) {
  // `size` counts the line without its ending and must be at least the 42 bytes of the prefix;
  // 4,095 takes 4,053 x's.
  auto hello_of = [](std::size_t size) {
    std::string line = "HELLO REPLY RESULT=OK VERSION=3.3 MESSAGE=";
    line.append(size - line.size(), 'x');
    return line;
  };
  struct Case {
    std::string reply;  // written after the HELLO line arrives
    std::optional<Kind> error;
  };
  // The 4,096-byte line fails on its length once the line feed is found; the 9,000 bytes have no
  // line feed and fail on the count of waiting bytes. The short greeting without a line feed ends
  // in Closed because the handler returns and closes the socket.
  const std::vector<Case> cases{
      {hello_of(4095) + "\n", std::nullopt},
      {hello_of(4094) + "\r\n", std::nullopt},
      {hello_of(4096) + "\n", Kind::LineTooLong},
      {hello_of(9000), Kind::LineTooLong},
      {"SESSION STATUS RESULT=OK\n", Kind::Malformed},
      {"HELLO REPLY RESULT=OK", Kind::Closed},
      {"HELLO REPLY VERSION=3.3\n", Kind::Refused},
  };
  for (const auto& c : cases) {
    // By value: the connection's thread is detached and may still be writing after this case.
    RawServer server([c](int fd) {
      read_line_raw(fd);
      for (std::size_t i = 0; i < c.reply.size(); i += 1000) send_text(fd, c.reply.substr(i, 1000));
      // An accepted greeting is followed by SESSION CREATE, which needs its own answer. The last
      // read holds the connection open until the client closes it.
      if (!c.error) {
        read_line_raw(fd);
        send_text(fd, "SESSION STATUS RESULT=OK\n");
        read_line_raw(fd);
      }
    });
    auto session = run(SamSession<R>::create(proxy_options(server.port())));
    if (!c.error) {
      EXPECT_TRUE(session.ok()) << c.reply.size() << ": " << session.error().debug();
    } else {
      ASSERT_FALSE(session.ok()) << c.reply.substr(0, 40);
      EXPECT_EQ(session.error().kind, *c.error) << c.reply.substr(0, 40) << ": " << session.error().debug();
    }
  }
}

}  // namespace
