/*
 * Checks the texts, order and conversions of the error types against literal tables. The rows pair
 * an error with its two expected texts, and loops run the same comparisons over them. One table
 * has a row for each alternative of Error, others go through the errors of each area, and a third
 * pins the numeric positions. The last test follows conversions between error types and gets an
 * undelivered message back out of a routing error. The tests share no state, so they can run in
 * any order.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvalen-core/error/error.hpp"

namespace korvalen_core::i2np {
// A stand-in for the I2NP message, enough to check how routing errors print it.
struct Message {
  // Lets a test tell which message came back; the hand-back check below looks for 42.
  int id = 0;
  // The routing error code looks for a member debug() that returns a string and finds this one.
  // Without it the expected texts would shrink to plain "Message".
  std::string debug() const { return "Message { message_id: " + std::to_string(id) + " }"; }
};
}  // namespace korvalen_core::i2np

namespace {

using namespace korvalen_core::error;
using korvalen_core::ids::MessageId;
using korvalen_core::ids::TunnelId;

// One expectation row. It is an aggregate, so the rows depend on the member order: error, readable
// text, diagnostic text.
struct Case {
  // Typed as the outermost Error, so a row may start with an area error such as
  // ChannelError::Full, which converts on the way in and gains its area prefix.
  Error error;
  std::string display;
  std::string debug;
};

// Each call allocates a new shared message, and undelivered messages compare by pointer. Two
// errors built from message(1) are therefore not equal, which is why the rows are checked by text.
UndeliveredMessage message(int id) { return UndeliveredMessage(korvalen_core::i2np::Message{id}); }

// The rows stand in the order of the alternatives of Error::Value, because the test below compares
// each row number with the variant index. A new alternative needs its row at the same position.
// There are 24 rows: Ed25519 is row 0, Channel is row 11 and Ssu2 is row 23.
std::vector<Case> all_error_variants() {
  return {
      {Error::ed25519("small-order point"), "ed25519 error: small-order point", "Ed25519(\"small-order point\")"},
      {Error::Chacha20Poly1305{}, "chacha20poly1305 error: Error", "Chacha20Poly1305(Error)"},
      {Error::InvalidData{}, "invalid data", "InvalidData"},
      {Error::InvalidState{}, "invalid state", "InvalidState"},
      {Error::NonceOverflow{}, "nonce overflow", "NonceOverflow"},
      {Error::NotSupported{}, "protocol or operation not supported", "NotSupported"},
      {Error::EssentialTaskClosed{}, "essential task closed", "EssentialTaskClosed"},
      {Error::RouterDoesntExist{}, "router doesn't exist", "RouterDoesntExist"},
      {Error::DialFailure{}, "dial failure", "DialFailure"},
      {Error::Timeout{}, "operation timed out", "Timeout"},
      {TunnelError::TunnelDoesntExist{TunnelId(5)}, "tunnel error: tunnel (5) does't exist",
       "Tunnel(TunnelDoesntExist(TunnelId(5)))"},
      {ChannelError::Full, "channel error: channel full", "Channel(Full)"},
      {StreamingError::StreamIdMismatch{1, 2}, "streaming protocol error: stream mismatch: 1 (send) vs 2 (recv)",
       "Streaming(StreamIdMismatch(1, 2))"},
      {QueryError::NoTunnel, "query error: no tunnel available", "Query(NoTunnel)"},
      {I2cpError::InvalidProtocolByte{200}, "i2cp error: invalid protocol byte (200)",
       "I2cp(InvalidProtocolByte(200))"},
      {ConnectionError::BindFailure, "connection error: failed to bind to socket", "Connection(BindFailure)"},
      {Error::custom("no transports enabled"), "no transports enabled", "Custom(\"no transports enabled\")"},
      {Error::Missing{}, "value missing", "Missing"},
      {SessionError::UnknownTag, "session error: unknown garlic tag", "Session(UnknownTag)"},
      {Error::NetworkMismatch{}, "network mismatch", "NetworkMismatch"},
      {Error::Expired{}, "message has expired", "Expired"},
      {RoutingError::TunnelExists{TunnelId(9)}, "routing: tunnel (9) exists in the routing table",
       "Routing(TunnelExists(TunnelId(9)))"},
      {Error::Duplicate{}, "duplicate message", "Duplicate"},
      {Ssu2Error::Channel{ChannelError::Full}, "ssu2: channel full", "Ssu2(Channel(Full))"},
  };
}

TEST(ErrorDisplay, EveryErrorVariantInOrder) {
  const auto cases = all_error_variants();
  // Fails when an alternative is added to Error without a row here. ASSERT ends the test at once,
  // since the row numbers would mean little with a wrong count.
  ASSERT_EQ(cases.size(), std::variant_size_v<Error::Value>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Adds the diagnostic name to failure messages inside the loop, which would otherwise show
    // only the shared line of the check.
    SCOPED_TRACE(cases[i].debug);
    // With the size check above, this proves that each alternative has exactly one row and that
    // none has changed places.
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].display);
    // Formatting through fmt takes a different route from calling to_string, so it is checked to
    // give the same readable text.
    EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].display);
    EXPECT_EQ(cases[i].error.debug(), cases[i].debug);
  }
}

// Covers the payloads and area variants that the one-row-per-alternative table leaves out. Row
// order does not matter here.
TEST(ErrorDisplay, AreaErrors) {
  // The expected texts show the layers. TooManyHops{9} reads "too many hops 9" in its own area,
  // "tunnel error: " comes in front when it is wrapped, and the diagnostic form nests as
  // Tunnel(TooManyHops(9)). The message id 4000000000 is above 2147483647, the largest signed
  // 32-bit value, so printing it through a signed type would show up as a negative number.
  const std::vector<Case> cases = {
      {TunnelError::TunnelDoesntExist{TunnelId(7)}, "tunnel error: tunnel (7) does't exist",
       "Tunnel(TunnelDoesntExist(TunnelId(7)))"},
      {TunnelError::InvalidHop{}, "tunnel error: invalid hop role for operation", "Tunnel(InvalidHop)"},
      {TunnelError::TooManyHops{9}, "tunnel error: too many hops 9", "Tunnel(TooManyHops(9))"},
      {TunnelError::NotEnoughHops{0}, "tunnel error: not enough hops 0", "Tunnel(NotEnoughHops(0))"},
      {TunnelError::InvalidMessage{}, "tunnel error: invalid tunnel message", "Tunnel(InvalidMessage)"},
      {TunnelError::TunnelRejected{30}, "tunnel error: tunnel rejected: 30", "Tunnel(TunnelRejected(30))"},
      {TunnelError::RecordNotFound{}, "tunnel error: local record not found", "Tunnel(RecordNotFound)"},
      {TunnelError::MessageRejected{RejectionReason::InvalidChecksum},
       "tunnel error: message rejected, reason: InvalidChecksum", "Tunnel(MessageRejected(InvalidChecksum))"},
      {TunnelError::MessageRejected{RejectionReason::NotSupported},
       "tunnel error: message rejected, reason: NotSupported", "Tunnel(MessageRejected(NotSupported))"},
      {TunnelError::MessageDoesntExist{MessageId(4000000000u)}, "tunnel error: message doesn't exist: 4000000000",
       "Tunnel(MessageDoesntExist(MessageId(4000000000)))"},
      {RoutingError::RouteNotFound{message(3), TunnelId(5)}, "routing: route not found: TunnelId(5)",
       "Routing(RouteNotFound(Message { message_id: 3 }, TunnelId(5)))"},
      {RoutingError::RouteNotFound{message(3), MessageId(6)}, "routing: route not found: MessageId(6)",
       "Routing(RouteNotFound(Message { message_id: 3 }, MessageId(6)))"},
      {RoutingError::FailedToParseRoute{message(1)}, "routing: failed to parse route",
       "Routing(FailedToParseRoute(Message { message_id: 1 }))"},
      {RoutingError::ChannelFull{message(1)}, "routing: channel full", "Routing(ChannelFull(Message { message_id: 1 }))"},
      {RoutingError::ChannelClosed{message(1)}, "routing: channel closed",
       "Routing(ChannelClosed(Message { message_id: 1 }))"},
      {ChannelError::Closed, "channel error: channel closed", "Channel(Closed)"},
      {ChannelError::DoesntExist, "channel error: channel doesn't exist", "Channel(DoesntExist)"},
      {QueryError::NoFloodfills, "query error: no floodfills", "Query(NoFloodfills)"},
      {QueryError::Timeout, "query error: query timed out", "Query(Timeout)"},
      {QueryError::ValueNotFound, "query error: value not found", "Query(ValueNotFound)"},
      {QueryError::Malformed, "query error: malformed reply", "Query(Malformed)"},
      {QueryError::RetryFailure, "query error: operation retried too many times", "Query(RetryFailure)"},
      {ConnectionError::SocketClosed, "connection error: socket closed", "Connection(SocketClosed)"},
      {ConnectionError::KeepAliveTimeout, "connection error: keep-alive timeout", "Connection(KeepAliveTimeout)"},
      {ConnectionError::ReadTimeout, "connection error: read timeout", "Connection(ReadTimeout)"},
      {SessionError::SessionTerminated, "session error: session forcibly terminated", "Session(SessionTerminated)"},
      {SessionError::Malformed, "session error: malformed message", "Session(Malformed)"},
      {SessionError::Chacha, "session error: encryption/decryption error", "Session(Chacha)"},
      {SessionError::InvalidState, "session error: invalid state", "Session(InvalidState)"},
      {SessionError::InvalidKey, "session error: invalid key", "Session(InvalidKey)"},
      {StreamingError::SignatureMissing{}, "streaming protocol error: signature missing", "Streaming(SignatureMissing)"},
      {StreamingError::DestinationMissing{}, "streaming protocol error: destination missing",
       "Streaming(DestinationMissing)"},
      {StreamingError::VerifyingKeyMissing{}, "streaming protocol error: verifying key mssing",
       "Streaming(VerifyingKeyMissing)"},
      {StreamingError::ReplayProtectionCheckFailed{},
       "streaming protocol error: nack field didn't contain correct destination id",
       "Streaming(ReplayProtectionCheckFailed)"},
      {StreamingError::InvalidSignature{}, "streaming protocol error: invalid signature", "Streaming(InvalidSignature)"},
      {StreamingError::Malformed{}, "streaming protocol error: malformed packet", "Streaming(Malformed)"},
      {StreamingError::ListenerMismatch{}, "streaming protocol error: listener kind mismatch",
       "Streaming(ListenerMismatch)"},
      {StreamingError::Closed{}, "streaming protocol error: stream closed", "Streaming(Closed)"},
      {StreamingError::ReceiveWindowFull{}, "streaming protocol error: receive window is full",
       "Streaming(ReceiveWindowFull)"},
      {StreamingError::SequenceNumberTooHigh{},
       "streaming protocol error: sequnce number for the packet is unexpectedly high",
       "Streaming(SequenceNumberTooHigh)"},
      {Ssu2Error::Chacha{}, "ssu2: encryption/decryption error", "Ssu2(Chacha)"},
      {Ssu2Error::InvalidVersion{}, "ssu2: invalid protocol version", "Ssu2(InvalidVersion)"},
      {Ssu2Error::Malformed{}, "ssu2: malformed packet", "Ssu2(Malformed)"},
      {Ssu2Error::NotEnoughBytes{}, "ssu2: packet is too short", "Ssu2(NotEnoughBytes)"},
      {Ssu2Error::SessionTerminated{TerminationReason::ntcp2_handshake_error(3)},
       "ssu2: session forcibly terminated: Ntcp2HandshakeError(3)",
       "Ssu2(SessionTerminated(Ntcp2HandshakeError(3)))"},
      {Ssu2Error::SessionTerminated{TerminationReason::Kind::IdleTimeout}, "ssu2: session forcibly terminated: IdleTimeout",
       "Ssu2(SessionTerminated(IdleTimeout))"},
      {Ssu2Error::UnexpectedMessage{}, "ssu2: unexpected message", "Ssu2(UnexpectedMessage)"},
      {Ssu2Error::TokenMismatch{}, "ssu2: token mismatch", "Ssu2(TokenMismatch)"},
      {Ssu2Error::NetworkMismatch{}, "ssu2: network mismatch", "Ssu2(NetworkMismatch)"},
  };
  // Only the two texts are compared. The index is left out because many rows share one alternative
  // of Error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Pins the position of area variants and the numbers of enum values, so that reordering a
// declaration fails here even when the texts stay right.
TEST(ErrorDisplay, AreaVariantsStandInTheirOrder) {
  // Variant indexes and enum numbers are both stored as std::size_t, which lets one table and one
  // loop serve both kinds.
  struct Position {
    std::size_t index;
    std::size_t expected;
    // Shown when the comparison fails, as the two numbers alone would not tell which row is wrong.
    const char* name;
  };
  // The alternatives are wrapped in their area error first, because index() belongs to the variant
  // inside it and not to the bare case struct. Tunnel and routing errors are listed in full, while
  // streaming and SSU2 errors are sampled at their first and last positions and a few between.
  // Enum values are cast to their number.
  const std::vector<Position> positions = {
      {TunnelError(TunnelError::TunnelDoesntExist{TunnelId(1)}).value().index(), 0, "TunnelDoesntExist"},
      {TunnelError(TunnelError::InvalidHop{}).value().index(), 1, "InvalidHop"},
      {TunnelError(TunnelError::TooManyHops{1}).value().index(), 2, "TooManyHops"},
      {TunnelError(TunnelError::NotEnoughHops{1}).value().index(), 3, "NotEnoughHops"},
      {TunnelError(TunnelError::InvalidMessage{}).value().index(), 4, "InvalidMessage"},
      {TunnelError(TunnelError::TunnelRejected{1}).value().index(), 5, "TunnelRejected"},
      {TunnelError(TunnelError::RecordNotFound{}).value().index(), 6, "RecordNotFound"},
      {TunnelError(TunnelError::MessageRejected{RejectionReason::NotSupported}).value().index(), 7, "MessageRejected"},
      {TunnelError(TunnelError::MessageDoesntExist{MessageId(1)}).value().index(), 8, "MessageDoesntExist"},
      {RoutingError(RoutingError::RouteNotFound{message(1), TunnelId(1)}).value().index(), 0, "RouteNotFound"},
      {RoutingError(RoutingError::FailedToParseRoute{message(1)}).value().index(), 1, "FailedToParseRoute"},
      {RoutingError(RoutingError::ChannelFull{message(1)}).value().index(), 2, "ChannelFull"},
      {RoutingError(RoutingError::ChannelClosed{message(1)}).value().index(), 3, "ChannelClosed"},
      {RoutingError(RoutingError::TunnelExists{TunnelId(1)}).value().index(), 4, "TunnelExists"},
      {RouteKind(TunnelId(1)).value().index(), 0, "RouteKind::Tunnel"},
      {RouteKind(MessageId(1)).value().index(), 1, "RouteKind::Message"},
      {StreamingError(StreamingError::StreamIdMismatch{1, 2}).value().index(), 0, "StreamIdMismatch"},
      {StreamingError(StreamingError::VerifyingKeyMissing{}).value().index(), 3, "VerifyingKeyMissing"},
      {StreamingError(StreamingError::ReplayProtectionCheckFailed{}).value().index(), 4, "ReplayProtectionCheckFailed"},
      {StreamingError(StreamingError::SequenceNumberTooHigh{}).value().index(), 10, "SequenceNumberTooHigh"},
      {Ssu2Error(Ssu2Error::Chacha{}).value().index(), 0, "Ssu2 Chacha"},
      {Ssu2Error(Ssu2Error::Channel{ChannelError::Full}).value().index(), 1, "Ssu2 Channel"},
      {Ssu2Error(Ssu2Error::SessionTerminated{TerminationReason::Kind::Banned}).value().index(), 5, "SessionTerminated"},
      {Ssu2Error(Ssu2Error::NetworkMismatch{}).value().index(), 8, "Ssu2 NetworkMismatch"},
      {static_cast<std::size_t>(RejectionReason::InvalidChecksum), 1, "InvalidChecksum"},
      {static_cast<std::size_t>(ChannelError::DoesntExist), 2, "DoesntExist"},
      {static_cast<std::size_t>(QueryError::NoTunnel), 5, "NoTunnel"},
      {static_cast<std::size_t>(ConnectionError::ReadTimeout), 3, "ReadTimeout"},
      {static_cast<std::size_t>(SessionError::Chacha), 3, "Session Chacha"},
      {static_cast<std::size_t>(SessionError::InvalidKey), 5, "InvalidKey"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each row that moved.
  for (const auto& p : positions) EXPECT_EQ(p.index, p.expected) << p.name;
  // The sizes close the gap left by the positions: an alternative appended after the last one
  // would move no index but would change the count, for example from 9 to 10 here.
  EXPECT_EQ(std::variant_size_v<TunnelError::Value>, 9u);
  EXPECT_EQ(std::variant_size_v<RoutingError::Value>, 5u);
  // Agrees with SequenceNumberTooHigh at index 10 being the last of the eleven.
  EXPECT_EQ(std::variant_size_v<StreamingError::Value>, 11u);
  EXPECT_EQ(std::variant_size_v<Ssu2Error::Value>, 9u);
}

// Walks the reasons by number and compares their names, which catches a name table that no longer
// lines up with the enum.
TEST(ErrorDisplay, TerminationReasonsInOrder) {
  using Kind = TerminationReason::Kind;
  // Entry i is the name of the reason with number i. The two handshake entries end in (0) because
  // the loop builds them from the kind alone, which leaves the code at its default of 0.
  const std::vector<std::string> names = {
      "Unspecified", "TerminationReceived", "IdleTimeout", "IoError", "RouterShutdown", "AeadFailure",
      "IncompatibleOptions", "IncompatibleSignatureKind", "ClockSkew", "PaddinViolation", "PayloadFormatError",
      "AeadFramingError", "Ntcp2HandshakeError(0)", "Ssu2HandshakeError(0)", "IntraFrameReadTimeout",
      "InvalidRouterInfo", "Banned", "Timeout", "BadToken", "ConnectionLimits", "IncompatibleVersion", "WrongNetId",
      "ReplacedByNewSession"};
  // The loop is bounded by this list and not by the enum, so a reason added at the end is checked
  // only once its name is added here too.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(TerminationReason(static_cast<Kind>(i)).debug(), names[i]);
  }
  // 255 is the largest code a std::uint8_t can hold, and it has to appear as a decimal number.
  EXPECT_EQ(TerminationReason::ssu2_handshake_error(255).debug(), "Ssu2HandshakeError(255)");
}

// The readable form passes custom text through unchanged, while the diagnostic form puts it in
// quotes and escapes it.
TEST(ErrorDisplay, CustomTextIsShownAsIsAndQuotedInDiagnostics) {
  // Empty text stays empty in the readable form, with no placeholder or prefix; the diagnostic
  // form still shows a pair of quotes, which makes the empty text visible.
  EXPECT_EQ(Error::custom("").to_string(), "");
  EXPECT_EQ(Error::custom("").debug(), "Custom(\"\")");
  // The input holds two quote characters and a line break. In the output each quote has a
  // backslash before it and the line break becomes a backslash and an n, so the diagnostic text
  // stays on one line.
  EXPECT_EQ(Error::custom("say \"hi\"\n").debug(), "Custom(\"say \\\"hi\\\"\\n\")");
}

// Wrapping an area error in Error keeps its details. Going the other way, from Error to a session
// or SSU2 error, reduces it to Chacha.
TEST(ErrorConversion, AreaErrorsWrapAndLowerErrorsCollapse) {
  EXPECT_TRUE(Error(ChannelError::Full).is<Error::Channel>());
  // The short conversion and the spelled-out Error::Query wrapper have to give equal values.
  EXPECT_EQ(Error(QueryError::Timeout), Error(Error::Query{QueryError::Timeout}));
  // Two different errors share the name Timeout: the query's own, "query error: query timed out",
  // and the general one, "operation timed out". They must not compare equal.
  EXPECT_NE(Error(QueryError::Timeout), Error(Error::Timeout{}));

  // A timeout has nothing to do with encryption, which makes it a good probe for the collapse: the
  // original kind is lost.
  EXPECT_EQ(to_session_error(Error(Error::Timeout{})), SessionError::Chacha);
  // The custom text "x" does not survive either; only the fixed session text is left.
  EXPECT_EQ(to_string(to_session_error(Error::custom("x"))), "encryption/decryption error");

  // Copy initialisation compiles only because the Ssu2Error constructor taking an Error is not
  // explicit.
  const Ssu2Error from_error = Error(Error::InvalidData{});
  EXPECT_TRUE(from_error.is<Ssu2Error::Chacha>());
  // The constructor for ChannelError matches directly, so Closed is kept. Converting to Error
  // first and then to Ssu2Error would leave only Chacha.
  const Ssu2Error from_channel = ChannelError::Closed;
  EXPECT_EQ(from_channel, Ssu2Error(Ssu2Error::Channel{ChannelError::Closed}));

  // Variants and area errors go straight into a failed result.
  const korvalen_core::ErrorOr<int> failed = korvalen_core::err(Error::InvalidData{});
  EXPECT_EQ(failed.error(), Error(Error::InvalidData{}));
  // The result has no value type here, and the error is given as a bare ChannelError, so it has to
  // become an Error on its way into the result.
  const korvalen_core::ErrorOr<void> closed = korvalen_core::err(ChannelError::Closed);
  EXPECT_EQ(closed.error().to_string(), "channel error: channel closed");

  // A routing error hands the undelivered message back.
  const Error routing = RoutingError::ChannelFull{message(42)};
  // Unwraps two layers: the Routing alternative of Error, then the ChannelFull alternative of the
  // RoutingError inside it. The first get is dereferenced directly because the error was built
  // from a RoutingError alternative just above.
  const auto* held = routing.get<Error::Routing>()->error.get<RoutingError::ChannelFull>();
  // ASSERT and not EXPECT, since the next line dereferences held and would crash on null.
  ASSERT_NE(held, nullptr);
  // Reads the id through the shared pointer, which shows that the message itself, and not just its
  // text, survived both conversions.
  EXPECT_EQ(held->message.message()->id, 42);
}

}  // namespace
