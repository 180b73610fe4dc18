// The pending SAM connection against a client over real loopback TCP on the production runtime
// (its keep-alive on the simulated runtime's TCP, in virtual time): HELLO and its version, the
// commands refused before and after it, DEST GENERATE with keys checked by signing, early
// NAMING LOOKUP, the session and stream commands handed over, and no key in any log line.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-core/crypto/base32.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/sam/pending/connection/pending_connection.hpp"
#include "korvalen-core/sam/testing/sim_socket.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Duration;
using korvalen_base::task::Poll;
using korvalen_base::task::poll_fn;
using korvalen_core::error::ConnectionError;
using korvalen_core::error::Error;
using korvalen_core::sam::parser::SamCommand;
using korvalen_core::sam::pending::connection::ConnectionKind;
using korvalen_core::sam::pending::connection::PendingSamConnection;
using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;

// Runs a pending SAM connection against a scripted client and compares what the client heard with
// how the connection ended. run_with sets up a TCP pair, wraps the accepted end in a SamSocket and
// awaits Together, which polls connection and script in one task until both have a result. Most
// scripts come from conversation, which writes with send and collects replies with read_line;
// outcome_of turns the connection's output into text. The helpers are templates over the runtime,
// so the fixture drives them on a real executor and the keep-alive test in virtual time.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes the whole text, going on after partial writes, and returns false when the stream fails
// first. The text is taken by value because rest points into it across suspensions, so the bytes
// must live in the coroutine's own frame.
template <class R>
Async<bool> send(typename R::TcpStream& stream, std::string text) {
  auto rest = bytes_of(text);
  while (!rest.empty()) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_write(cx, rest); });
    // A write of zero bytes counts as failure; going round again with the same rest could loop
    // forever.
    if (!n.ok() || *n == 0) co_return false;
    rest = rest.subspan(*n);
  }
  co_return true;
}

// One reply line with its newline, or "<closed>" when the bridge closed the connection first.
template <class R>
Async<std::string> read_line(typename R::TcpStream& stream) {
  std::string line;
  // Reading one byte at a time leaves whatever follows the newline in the stream, so the next
  // read_line starts exactly at the next reply.
  std::uint8_t byte[1];
  for (;;) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_read(cx, byte); });
    // Text received before the end is kept: a stream that closes after "HEL" gives "HEL<closed>",
    // so a cut-off reply differs from a silent close.
    if (!n.ok() || *n == 0) co_return line + "<closed>";
    line.push_back(static_cast<char>(byte[0]));
    if (byte[0] == '\n') co_return line;
  }
}

// The pending connection and the client, polled together until both are done.
template <class R, class Client>
struct Together {
  using PendingOutput = typename PendingSamConnection<R>::Output;
  struct Result {
    PendingOutput output;
    Duration finished_after;
    typename Client::Output client;
  };
  using Output = Result;

  Together(PendingSamConnection<R> pending, Client client) : pending(std::move(pending)), client(std::move(client)) {}

  PendingSamConnection<R> pending;
  Client client;
  // Taken at construction, which run_with does right after the accept, so finished_after counts
  // from there.
  typename R::Instant start = R::now();
  std::optional<PendingOutput> output;
  Duration finished_after{};
  std::optional<typename Client::Output> client_output;

  // Polls whichever side has no result yet, with the same context, so a wake-up for either one
  // polls the task again. A side that has finished is not polled a second time; its result waits
  // in the optional for the other.
  Poll<Result> poll(Context& cx) {
    if (!output) {
      auto polled = pending.poll(cx);
      if (polled.is_ready()) {
        output.emplace(polled.take());
        // The time is noted when the connection ends, not when the client's script does, so a
        // script that runs longer does not distort it.
        finished_after = start.elapsed();
      }
    }
    if (!client_output) {
      auto polled = client.poll(cx);
      if (polled.is_ready()) client_output.emplace(polled.take());
    }
    if (!output || !client_output) return korvalen_base::task::Pending;
    // Both results are moved out here, so the object must not be polled again after it has
    // returned ready.
    return Result{std::move(*output), finished_after, std::move(*client_output)};
  }
};

// A client's script: it gets its end of the connection and returns what it heard.
template <class R>
using Script = std::function<Async<std::string>(typename R::TcpStream&)>;

template <class R>
struct Finished {
  typename PendingSamConnection<R>::Output output;
  Duration finished_after;
  std::string heard;
  // The client's end stays open after the run, so a test can still read what the handed-over
  // socket sends.
  typename R::TcpStream client;
};

// Returns nullopt when bind, connect or accept fails. The script is a by-value parameter for a
// reason: a lambda coroutine reads its captures from the closure object, and this frame keeps that
// object alive until the script has finished.
template <class R>
Async<std::optional<Finished<R>>> run_with(SocketAddr bind_address, Script<R> script) {
  auto listener = co_await R::TcpListener::bind(bind_address);
  if (!listener) co_return std::nullopt;
  // With port 0 in bind_address the system picks a port, so the client has to connect to the
  // address the listener reports.
  const auto address = listener->local_address();
  if (!address) co_return std::nullopt;
  auto client = co_await R::TcpStream::connect(*address);
  if (!client) co_return std::nullopt;
  // The connect has already completed by now; the listener holds the connection until this accept
  // takes it.
  auto accepted = co_await poll_fn([&](Context& cx) { return listener->poll_accept(cx); });
  if (!accepted) co_return std::nullopt;
  using Client = Async<std::string>;
  // The script works on a reference to the stream in this frame. The stream is moved into Finished
  // only after both sides are done, so the reference stays valid throughout.
  auto together = Together<R, Client>(
      PendingSamConnection<R>(korvalen_core::sam::socket::SamSocket<R>(std::move(accepted->first))), script(*client));
  auto result = co_await std::move(together);
  co_return Finished<R>{std::move(result.output), result.finished_after, std::move(result.client), std::move(*client)};
}

// Sends each line and reads its reply; the last one is read only when `read_last`.
template <class R>
Script<R> conversation(std::vector<std::string> lines, bool read_last = true) {
  // The lines are captured by value because the script runs long after conversation has returned.
  return [lines = std::move(lines), read_last](typename R::TcpStream& client) -> Async<std::string> {
    std::string heard;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!co_await send<R>(client, lines[i])) co_return heard + "<send failed>";
      // A command that is handed over gets no answer from the pending connection, so waiting for
      // one here would hold the script up.
      if (i + 1 == lines.size() && !read_last) break;
      const auto reply = co_await read_line<R>(client);
      heard += reply;
      // After a close there is nothing left to talk to, so the remaining lines are not sent.
      if (reply.ends_with("<closed>")) break;
    }
    co_return heard;
  };
}

// "finished with <kind>" or the error's debug text.
template <class R>
std::string outcome_of(const typename PendingSamConnection<R>::Output& output) {
  // An error becomes its debug text, so one string comparison covers both failures and the kind of
  // command handed over.
  if (!output.ok()) return output.error().debug();
  using Kind = ConnectionKind<R>;
  const auto& value = output.value().value;
  if (std::holds_alternative<typename Kind::CreateSession>(value)) return "CreateSession";
  if (std::holds_alternative<typename Kind::StreamConnect>(value)) return "StreamConnect";
  if (std::holds_alternative<typename Kind::StreamAccept>(value)) return "StreamAccept";
  return "StreamForward";
}

// The expected texts are made by the same debug() call that outcome_of uses, so the tests do not
// depend on its wording.
const std::string kInvalidState = Error(Error::InvalidState{}).debug();
const std::string kKeepAliveTimeout = Error(ConnectionError::KeepAliveTimeout).debug();
const std::string kSocketClosed = Error(ConnectionError::SocketClosed).debug();

class PendingConnectionTest : public ::testing::Test {
 protected:
  using R = AsyncRuntime;

  Finished<R> run(Script<R> script) {
    // Port 0 on loopback gives each run a free port of its own.
    auto result = executor_.block_on(run_with<R>(SocketAddr(IpAddr::loopback_v4(), 0), std::move(script)));
    EXPECT_TRUE(result.has_value() && result->has_value());
    // Two optionals are unwrapped: the outer one is from block_on, the inner one from run_with,
    // which is empty when the connection could not be set up.
    return std::move(**result);
  }
  // It lives as long as the test, so a socket that came out of run can be driven further by a
  // later block_on.
  Executor executor_{2};
};

TEST_F(PendingConnectionTest, HelloSettlesTheVersionFromMaxAloneAndComesFirst) {
  struct Case {
    std::vector<std::string> lines;
    std::string heard;
    // Empty means the connection is still open after the last reply; the test then closes it from
    // the client and expects the socket-closed error.
    std::string outcome;
    bool v33_logged = false;
  };
  const std::string hello32 = "HELLO REPLY RESULT=OK VERSION=3.2\n";
  const std::string not_found = "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=ME\n";
  // MAX=3.1 gives 3.1, while 3.2, 3.3, 4 and no MAX at all give 3.2. MIN has no say: MIN=3.3 MAX=4
  // is still answered with 3.2. The log entry about 3.3 is expected for MAX=3.3 but not for MAX=4.
  const std::vector<Case> cases = {
      {{"HELLO VERSION MIN=3.1 MAX=3.3\n", "NAMING LOOKUP NAME=ME\n"}, hello32 + not_found, "", true},
      {{"HELLO VERSION MAX=3.1\n", "NAMING LOOKUP NAME=ME\n"}, "HELLO REPLY RESULT=OK VERSION=3.1\n" + not_found, ""},
      {{"HELLO VERSION MIN=3.0 MAX=3.1\n"}, "HELLO REPLY RESULT=OK VERSION=3.1\n", ""},
      {{"HELLO VERSION MAX=3.2\n"}, hello32, ""},
      {{"HELLO VERSION\n"}, hello32, ""},
      {{"HELLO VERSION MIN=3.3 MAX=4\n"}, hello32, ""},
      // The name as received, and nothing looked up before a session.
      {{"HELLO VERSION\n", "NAMING LOOKUP NAME=\"a b\"\n", "NAMING LOOKUP NAME=example.i2p\n"},
       hello32 + "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=a b\n" +
           "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=example.i2p\n",
       ""},
      // Anything but HELLO first, and a second HELLO, close the connection unanswered.
      {{"SESSION CREATE STYLE=STREAM ID=a DESTINATION=TRANSIENT\n"}, "<closed>", kInvalidState},
      {{"NAMING LOOKUP NAME=ME\n"}, "<closed>", kInvalidState},
      {{"DEST GENERATE SIGNATURE_TYPE=7\n"}, "<closed>", kInvalidState},
      {{"STREAM ACCEPT ID=a\n"}, "<closed>", kInvalidState},
      {{"HELLO VERSION\n", "HELLO VERSION\n"}, hello32 + "<closed>", kInvalidState},
      // A line that parses to nothing is no command: the next one still counts.
      {{"HELO VERSION\n", "HELLO VERSION MAX=3.1\n"}, "HELLO REPLY RESULT=OK VERSION=3.1\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front() + (c.lines.size() > 1 ? c.lines[1] : ""));
    // Declared inside the loop, so the log checks below look at the events of the current case.
    CaptureLogs logs;
    std::vector<std::string> lines = c.lines;
    // The garbage line gets no reply: send it with the next one after a pause.
    Script<R> script = conversation<R>(lines);
    if (lines.front() == "HELO VERSION\n") {
      script = [lines](R::TcpStream& client) -> Async<std::string> {
        co_await send<R>(client, lines[0]);
        co_await R::delay(20ms);
        co_await send<R>(client, lines[1]);
        co_return co_await read_line<R>(client);
      };
    }
    auto result = run([&] {
      if (c.outcome.empty()) {
        // An open connection: close it from the client to let the task end.
        return Script<R>([script](R::TcpStream& client) -> Async<std::string> {
          auto heard = co_await script(client);
          // Replacing the stream drops the real one and so closes it. The connection sees the end
          // of its input and finishes; otherwise the run would last until the keep-alive expired,
          // with a different error.
          client = R::TcpStream(nullptr);
          co_return heard;
        });
      }
      return script;
    }());
    EXPECT_EQ(result.heard, c.heard);
    EXPECT_EQ(outcome_of<R>(result.output), c.outcome.empty() ? kSocketClosed : c.outcome);
    // Compared for equality, so the message must also be absent from the cases that do not expect
    // it.
    EXPECT_EQ(logs.contains("v3.3 not supported"), c.v33_logged);
    if (c.outcome == kInvalidState) {
      // One line means the very first command was refused; two mean HELLO was accepted and the
      // second command was refused, which is logged with a different expectation.
      const bool first = c.lines.size() == 1;
      const auto event = logs.find(first ? "received an unexpected command, expected `HELLO`"
                                         : "received an unexpected command, expected `SESSION`/`STREAM`");
      ASSERT_TRUE(event);
      EXPECT_EQ(event->target, "korvalen::sam::pending::connection");
    }
  }
}

struct GeneratedDestination {
  std::vector<std::uint8_t> pub;
  std::vector<std::uint8_t> priv;
  // The undecoded PRIV, kept because it is sent back as a DESTINATION and searched for in the log.
  std::string priv_text;
};

// "DEST REPLY PUB=<base64> PRIV=<base64>\n", decoded.
std::optional<GeneratedDestination> parse_dest_reply(std::string_view line) {
  constexpr std::string_view kPub = "DEST REPLY PUB=";
  constexpr std::string_view kPriv = " PRIV=";
  // An error reply such as "DEST REPLY RESULT=..." lacks the PUB field and gives nullopt here.
  if (!line.starts_with(kPub) || !line.ends_with("\n")) return std::nullopt;
  line.remove_prefix(kPub.size());
  line.remove_suffix(1);
  // Base64 text contains no space, so the first " PRIV=" is the separator.
  const auto split = line.find(kPriv);
  if (split == std::string_view::npos) return std::nullopt;
  auto pub = korvalen_core::crypto::base64_decode(line.substr(0, split));
  const auto priv_text = line.substr(split + kPriv.size());
  auto priv = korvalen_core::crypto::base64_decode(priv_text);
  if (!pub || !priv) return std::nullopt;
  // The result owns copies, since line is just a view that may not outlive the call.
  return GeneratedDestination{std::move(*pub), std::move(*priv), std::string(priv_text)};
}

TEST_F(PendingConnectionTest, DestGenerateGivesUsableKeysAndRefusesOtherTypes) {
  // A number, a name and no type at all: the checks below require an Ed25519 key from each of the
  // three.
  const std::vector<std::string> generate = {
      "DEST GENERATE SIGNATURE_TYPE=7\n",
      "DEST GENERATE SIGNATURE_TYPE=EdDSA_SHA512_Ed25519\n",
      "DEST GENERATE\n",
  };
  CaptureLogs logs;  // every level, trace included
  std::vector<std::string> replies;
  auto result = run([&](R::TcpStream& client) -> Async<std::string> {
    // The order fixes the indexes used below: reply 0 is for HELLO, 1 to 3 for the generated
    // destinations, 4 for the refused type and 5 for the lookup, which shows that a refusal leaves
    // the connection open.
    std::vector<std::string> lines = {"HELLO VERSION\n"};
    lines.insert(lines.end(), generate.begin(), generate.end());
    lines.push_back("DEST GENERATE SIGNATURE_TYPE=1\n");
    lines.push_back("NAMING LOOKUP NAME=ME\n");
    for (const auto& line : lines) {
      co_await send<R>(client, line);
      replies.push_back(co_await read_line<R>(client));
    }
    // The first PRIV is what SESSION CREATE takes back as its DESTINATION.
    const auto first = parse_dest_reply(replies.size() > 1 ? replies[1] : "");
    if (!first) co_return "no DEST REPLY";
    co_await send<R>(client, "SESSION CREATE STYLE=STREAM ID=reuse DESTINATION=" + first->priv_text + "\n");
    co_return "";
  });
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0], "HELLO REPLY RESULT=OK VERSION=3.2\n");
  EXPECT_EQ(replies[4], "DEST REPLY RESULT=I2P_ERROR MESSAGE=\"unsupported signature type\"\n");
  EXPECT_EQ(replies[5], "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=ME\n");

  std::vector<GeneratedDestination> generated;
  // Reply 0 belongs to HELLO, so reply i answers generate[i - 1].
  for (std::size_t i = 1; i <= generate.size(); ++i) {
    SCOPED_TRACE(generate[i - 1]);
    auto reply = parse_dest_reply(replies[i]);
    ASSERT_TRUE(reply) << replies[i];
    ASSERT_EQ(reply->pub.size(), 391u);
    // 455 is the 391 bytes of the destination, then 32 of the private key from 391 and 32 of the
    // signing seed from 423.
    ASSERT_EQ(reply->priv.size(), 455u);
    EXPECT_TRUE(std::equal(reply->pub.begin(), reply->pub.end(), reply->priv.begin()));
    const auto destination = korvalen_core::primitives::Destination::parse(reply->pub);
    ASSERT_TRUE(destination);
    // Nothing is left over, so the destination fills the 391 bytes exactly.
    EXPECT_TRUE(destination->rest.empty());
    ASSERT_EQ(destination->value.verifying_key().kind(), korvalen_core::crypto::SigningPublicKey::Kind::Ed25519);
    // The seed at the end signs what the destination's key verifies.
    const auto seed = std::span<const std::uint8_t>(reply->priv).subspan(423, 32);
    const auto signing = korvalen_core::crypto::SigningPrivateKey::from_bytes(seed);
    ASSERT_TRUE(signing);
    const auto message = bytes_of("signed by the generated destination");
    EXPECT_TRUE(destination->value.verifying_key().verify(message, signing->sign(message)).ok());
    // Compares with the destinations before it, so the three requests must give three different
    // ones.
    for (const auto& earlier : generated) EXPECT_NE(earlier.pub, reply->pub);
    generated.push_back(std::move(*reply));
  }

  // The session command went to the owner with the destination and keys of that PRIV.
  ASSERT_EQ(outcome_of<R>(result.output), "CreateSession");
  auto& created = *result.output.value().get<ConnectionKind<R>::CreateSession>();
  EXPECT_EQ(created.session_id, "reuse");
  // HELLO named no MAX, so the session carries the 3.2 that was settled then.
  EXPECT_EQ(created.version, korvalen_core::sam::parser::SamVersion::V32);
  EXPECT_TRUE(std::ranges::equal(created.destination.destination.serialized_bytes(), generated[0].pub));
  EXPECT_TRUE(std::ranges::equal(created.destination.signing_key->seed().span(),
                                 std::span<const std::uint8_t>(generated[0].priv).subspan(423, 32)));
  EXPECT_TRUE(std::ranges::equal(created.destination.private_key->bytes(),
                                 std::span<const std::uint8_t>(generated[0].priv).subspan(391, 32)));

  // No key reaches a log line: no 16 characters of the text past the destination's part.
  std::size_t lines_checked = 0;
  for (const auto& event : logs.events()) {
    std::string text = event.message;
    // Field values are joined to the message so that a key logged as a field would be found too.
    for (const auto& f : event.fields) text += " " + f.value;
    for (const auto& reply : generated) {
      // 524 characters are 131 groups of four and encode bytes 0 to 392, so the search starts at
      // byte 393, just inside the private key that begins at 391. Windows of 16 characters every 8
      // overlap by half, so a leaked run of 23 characters within the searched range contains a
      // whole window.
      for (std::size_t i = 524; i + 16 <= reply.priv_text.size(); i += 8) {
        EXPECT_EQ(text.find(reply.priv_text.substr(i, 16)), std::string::npos) << event.message;
      }
    }
    ++lines_checked;
  }
  EXPECT_TRUE(logs.contains("generate destination"));
  EXPECT_TRUE(logs.contains("create session"));
  // Without a minimum count, a capture that recorded nothing would pass the loop above without
  // checking anything.
  EXPECT_GE(lines_checked, 5u);
}

TEST_F(PendingConnectionTest, SessionAndStreamCommandsGoToTheOwnerWithTheirSocket) {
  const auto b32 = korvalen_core::crypto::base32_encode(std::vector<std::uint8_t>(32, 0xab));
  struct Case {
    std::string line;
    std::string kind;
    // Runs after the kind has been asserted, which is why the checks dereference get() without
    // testing it.
    std::function<void(ConnectionKind<R>&)> check;
  };
  using Kind = ConnectionKind<R>;
  const std::vector<Case> cases = {
      {"SESSION CREATE STYLE=DATAGRAM ID=one DESTINATION=TRANSIENT PORT=7655 inbound.length=1\n", "CreateSession",
       [](Kind& kind) {
         auto& c = *kind.get<Kind::CreateSession>();
         EXPECT_EQ(c.session_id, "one");
         EXPECT_EQ(c.version, korvalen_core::sam::parser::SamVersion::V31);
         EXPECT_EQ(c.session_kind, korvalen_core::sam::parser::SessionKind::Datagram);
         // HOST appears although the line has none, while STYLE, ID and DESTINATION are not among
         // the options. STREAM ACCEPT below differs: its options do keep ID.
         EXPECT_EQ(c.options, (korvalen_core::sam::parser::Options{
                                  {"HOST", "127.0.0.1"}, {"PORT", "7655"}, {"inbound.length", "1"}}));
         // TRANSIENT yields a new destination, and the signing key handed over with it must be the
         // one it names.
         EXPECT_EQ(c.destination.destination.verifying_key(), c.destination.signing_key->public_key());
       }},
      {"STREAM CONNECT ID=two DESTINATION=" + b32 + ".b32.i2p SILENT=true\n", "StreamConnect",
       [&](Kind& kind) {
         auto& c = *kind.get<Kind::StreamConnect>();
         EXPECT_EQ(c.session_id, "two");
         const auto* host = std::get_if<korvalen_core::sam::parser::HostKind::B32Host>(&c.host.value);
         ASSERT_TRUE(host);
         EXPECT_EQ(c.options.at("SILENT"), "true");
       }},
      {"STREAM ACCEPT ID=three SILENT=false\n", "StreamAccept",
       [](Kind& kind) {
         auto& c = *kind.get<Kind::StreamAccept>();
         EXPECT_EQ(c.session_id, "three");
         EXPECT_EQ(c.options, (korvalen_core::sam::parser::Options{{"ID", "three"}, {"SILENT", "false"}}));
       }},
      {"STREAM FORWARD ID=four PORT=+8080\n", "StreamForward",
       [](Kind& kind) {
         auto& c = *kind.get<Kind::StreamForward>();
         EXPECT_EQ(c.session_id, "four");
         // The leading plus sign in PORT=+8080 is accepted and the value is 8080.
         EXPECT_EQ(c.port, 8080);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each command needs a new connection, because the first one handed over ends the pending
    // state.
    auto result = run(conversation<R>({"HELLO VERSION MAX=3.1\n", c.line}, false));
    EXPECT_EQ(result.heard, "HELLO REPLY RESULT=OK VERSION=3.1\n");
    ASSERT_EQ(outcome_of<R>(result.output), c.kind);
    c.check(result.output.value());
  }
  // The socket still carries the connection: what its new owner queues reaches the client.
  auto handed = run(conversation<R>({"HELLO VERSION\n", "STREAM ACCEPT ID=s\n"}, false));
  ASSERT_EQ(outcome_of<R>(handed.output), "StreamAccept");
  // A reference into handed, which also owns the client stream; both must outlive the block_on
  // below.
  auto& accept = *handed.output.value().get<Kind::StreamAccept>();
  const auto heard = executor_.block_on([](Kind::StreamAccept& accept, R::TcpStream& client) -> Async<std::string> {
    accept.socket.send_message(std::string_view("STREAM STATUS RESULT=OK\n"));
    // send_message queues the text and polling the socket gets it written. What poll_next returns
    // does not matter, so the closure reports ready at once instead of waiting for client input
    // that will not come.
    co_await poll_fn([&](Context& cx) -> Poll<korvalen_base::task::Unit> {
      (void)accept.socket.poll_next(cx);
      return korvalen_base::task::Unit{};
    });
    co_return co_await read_line<R>(client);
  }(accept, handed.client));
  EXPECT_EQ(heard, "STREAM STATUS RESULT=OK\n");
}

// The keep-alive in virtual time: 10 s from the accept, restarted once at HELLO and by nothing
// else; a session command within the second window ends the wait.
TEST(PendingConnectionKeepAlive, TenSecondsToHelloAndTenMoreToTheSessionCommand) {
  using S = SimRuntime;
  struct Step {
    Duration at;  // from the accept
    std::string line;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string heard;
    std::string outcome;
    Duration finished_after;
  };
  const std::string hello = "HELLO REPLY RESULT=OK VERSION=3.2\n";
  const std::string not_found = "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=ME\n";
  // HELLO at 9 s moves the limit from 10 s to 9 + 10 = 19 s. The commands at 12 s and 15 s leave
  // it there, and a session command at 18.9 s still arrives in time.
  const std::vector<Case> cases = {
      {"silent client", {}, "<closed>", kKeepAliveTimeout, 10s},
      {"garbage only", {{1s, "nothing here\n"}, {9s, "HELO\n"}}, "<closed>", kKeepAliveTimeout, 10s},
      {"hello after 9 s", {{9s, "HELLO VERSION\n"}}, hello + "<closed>", kKeepAliveTimeout, 19s},
      {"lookups do not extend it",
       {{9s, "HELLO VERSION\n"}, {12s, "DEST GENERATE\n"}, {15s, "NAMING LOOKUP NAME=ME\n"}},
       hello + "DEST REPLY" + not_found + "<closed>", kKeepAliveTimeout, 19s},
      {"session command in time",
       {{9s, "HELLO VERSION\n"}, {18s + 900ms, "SESSION CREATE STYLE=STREAM ID=late DESTINATION=TRANSIENT\n"}},
       hello, "CreateSession", 18s + 900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim(7);
    auto& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
    CaptureLogs logs;
    Script<S> script = [&c](S::TcpStream& client) -> Async<std::string> {
      const auto start = S::now();
      std::string heard;
      for (const auto& step : c.steps) {
        // Waits for what is left until the step's own time, so time spent on earlier replies does
        // not push later steps back.
        co_await S::delay(step.at - start.elapsed());
        co_await send<S>(client, step.line);
        // No reply comes to a session command, so the script ends here and the connection finishes
        // with its output.
        if (step.line.starts_with("SESSION")) co_return heard;
        if (step.line.starts_with("HELLO") || step.line.starts_with("NAMING")) heard += co_await read_line<S>(client);
        // Generated keys cannot be predicted, so just the first 10 characters, "DEST REPLY", are
        // kept for the comparison.
        if (step.line.starts_with("DEST")) heard += (co_await read_line<S>(client)).substr(0, 10);
      }
      // Here the client waits out the keep-alive; the expected text is "<closed>".
      heard += co_await read_line<S>(client);
      co_return heard;
    };
    auto finished = host.block_on(run_with<S>(SocketAddr(IpAddr::v4(10, 0, 0, 1), 7656), script));
    ASSERT_TRUE(finished && *finished);
    auto& run = **finished;
    EXPECT_EQ(run.heard, c.heard);
    EXPECT_EQ(outcome_of<S>(run.output), c.outcome);
    // The few milliseconds a line takes over the simulated loopback.
    EXPECT_GE(run.finished_after, c.finished_after);
    // The upper bound shows that the timer was not restarted later: a restart at the 15 s lookup
    // would end at 25 s, not 19 s.
    EXPECT_LT(run.finished_after, c.finished_after + 50ms);
    EXPECT_EQ(logs.contains("keep-alive timer expired, closing connection"), c.outcome == kKeepAliveTimeout);
  }
}

}  // namespace
