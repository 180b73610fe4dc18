// Dialing, connection acceptance and the manager's end.

#include <gtest/gtest.h>

#include "korvalen-core/transport/testing/sim_manager.hpp"
#include "korvalen-core/transport/tests/failing_transport.hpp"
#include "korvalen-core/transport/tests/manager_fixture.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/log/rate_limit.hpp"

namespace korvalen_core::transport::testing {
namespace {

// Gives null when the event holds another kind, so a bare EXPECT_TRUE on the result checks the
// kind. The pointer looks into the event and is good for as long as the event itself.
template <class T>
const T* as(const SubsystemEvent& event) {
  return std::get_if<T>(&event.value);
}

// Taken by value so that each query can be moved out whole, together with the sender its answer
// goes through. Keep the result for as long as an answer may still come: dropping an element drops
// that sender, which the manager sees as a lost reply. Commands of other kinds are let go.
std::vector<netdb::NetDbAction::QueryRouterInfo> router_info_queries(std::vector<netdb::NetDbAction> commands) {
  std::vector<netdb::NetDbAction::QueryRouterInfo> queries;
  for (auto& c : commands) {
    if (auto* q = std::get_if<netdb::NetDbAction::QueryRouterInfo>(&c.value)) queries.push_back(std::move(*q));
  }
  return queries;
}

TEST(TransportService, SendToUnknownRouterHandsTheMessageBack) {
  ManagerFixture f;
  auto result = f.tunnel().send(unknown_router(), {1, 2, 3});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error, error::ChannelError::DoesntExist);
  // The refusal hands back the same bytes, so a caller can keep them and try again once connected.
  EXPECT_EQ(result.error().message, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(TransportService, SendReachesTheSessionAndReportsItsChannel) {
  ManagerFixture f;
  auto id = unknown_router();
  // Room for one message and nobody receiving: {7} fills the channel, so {8} meets Full.
  auto [session_tx, session_rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(1);
  f.sim().spawn(f.subsystems().report_connection_established(id, session_tx));
  f.settle();
  auto events = ManagerFixture::drain(f.tunnel());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(as<SubsystemEvent::ConnectionEstablished>(events[0])->router_id, id);

  EXPECT_TRUE(f.tunnel().send(id, {7}).ok());
  EXPECT_EQ(f.tunnel().send(id, {8}).error().error, error::ChannelError::Full);
  session_rx.close();
  // Closed is reported although nobody received {7}: the caller learns that the session is gone,
  // not that it should wait for room.
  EXPECT_EQ(f.tunnel().send(id, {9}).error().error, error::ChannelError::Closed);

  // A later session replaces the sender; a closure without an entry is still yielded.
  auto [second_tx, second_rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(4);
  f.sim().spawn(f.subsystems().report_connection_established(id, second_tx));
  f.settle();
  ASSERT_EQ(ManagerFixture::drain(f.tunnel()).size(), 1u);
  EXPECT_TRUE(f.tunnel().send(id, {10}).ok());
  // The message went into the new channel; the old one was closed above and would have refused it.
  EXPECT_EQ(second_rx.len(), 1u);
  f.sim().spawn(f.subsystems().report_connection_closed(id));
  f.sim().spawn(f.subsystems().report_connection_closed(id));
  f.settle();
  auto closes = ManagerFixture::drain(f.tunnel());
  // These reports name no sender, so the second one is yielded too. A report that names the sender
  // of a replaced session is swallowed instead, as ReplacedSessionOverlapsItsSuccessorUnseen
  // shows.
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_TRUE(as<SubsystemEvent::ConnectionClosed>(closes[1]));
  EXPECT_EQ(f.tunnel().send(id, {11}).error().error, error::ChannelError::DoesntExist);
}

TEST(TransportService, TwoHundredFiftySeventhCommandIsRefused) {
  ManagerFixture f;
  // The manager is not polled meanwhile, so every command stays queued.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.tunnel().connect(unknown_router()));
  // The 256 commands came from the tunnel service, yet the netDb service is the one refused: both
  // feed the same channel, so one busy subsystem can use up the room of the other.
  EXPECT_FALSE(f.netdb_service().connect(unknown_router()));
}

// A dial that cannot be queued says why: the manager's channel is full, or the manager is gone.
TEST(TransportService, RefusedDialSaysWhetherTheChannelIsFullOrClosed) {
  ManagerFixture f;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.tunnel().dial(unknown_router()).ok());
  // dial tells the reason of a refusal, where connect in the test above just comes out false.
  // Nothing runs the simulation in between, so the channel is still full here.
  auto full = f.netdb_service().dial(unknown_router());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), error::ChannelError::Full);

  // A service put together by hand, because the fixture's manager owns the receiving end of its
  // commands. Here that end is moved into a block and destroyed with it, which closes the command
  // channel while the service lives on; event_tx stays alive, so the event side is not what ends.
  auto [command_tx, command_rx] = korvalen_base::task::channel<TransportManagerCommand>(256);
  auto [event_tx, event_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4);
  TransportService orphan(std::move(command_tx), std::move(event_rx), HashSeed{});
  { auto gone = std::move(command_rx); }
  auto closed = orphan.dial(unknown_router());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), error::ChannelError::Closed);
}

TEST(TransportService, ConnectToConnectedRouterSendsNothingAndQueuesNothing) {
  korvalen_base::log::CaptureLogs logs;
  ManagerFixture f;
  // The router info is in storage, so a connect that did get through to the manager would turn up
  // in the transport's list instead of waiting for a query.
  auto id = f.add_known_router();
  auto [tx, rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(4);
  f.sim().spawn(f.subsystems().report_connection_established(id, tx));
  f.settle();
  // Draining has the service take in the report before it is asked to connect. It also empties the
  // service, so the last check sees just what the connects caused.
  ASSERT_EQ(ManagerFixture::drain(f.tunnel()).size(), 1u);
  // 1000 is far beyond the 256 commands the channel holds, and the manager does not run inside the
  // loop: if each connect queued one, the 257th would be refused.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(f.tunnel().connect(id));
  f.settle();
  EXPECT_EQ(logs.count("tried to dial an already-connected router"), 1000u);
  EXPECT_TRUE(f.transport().connects.empty());
  EXPECT_TRUE(ManagerFixture::drain(f.tunnel()).empty());
}

TEST(TransportManager, UnknownRouterIsQueriedOnceThenDialed) {
  korvalen_base::log::CaptureLogs logs;
  ManagerFixture f;
  auto info = make_remote_router();
  auto id = info.identity.id();
  ASSERT_TRUE(f.tunnel().connect(id));
  // Both commands are waiting when the manager next runs. The first starts the query, the second
  // finds it under way and adds nothing.
  ASSERT_TRUE(f.netdb_service().connect(id));
  f.settle();
  auto queries = router_info_queries(f.take_netdb_commands());
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(logs.contains("router info is already being queried"));
  // A dial counts as pending from the query on, before the transport has been asked for anything.
  EXPECT_TRUE(f.manager().is_pending_dial(id));
  EXPECT_TRUE(f.manager().is_pending_query(id));

  // The database stores the router info, then answers.
  ASSERT_TRUE(f.storage().add_router(std::move(info)));
  (void)queries[0].tx.send(Ok{});
  f.settle();
  EXPECT_FALSE(f.manager().is_pending_query(id));
  ASSERT_EQ(f.transport().connects.size(), 1u);
  EXPECT_EQ(f.transport().connects[0], id);

  f.transport().established(Direction::Outbound, id);
  f.settle();
  EXPECT_EQ(f.transport().accepts, std::vector<primitives::RouterId>{id});
  // Accepting the outbound connection is what ends the dial; the answered query ended its own
  // pending state earlier and left the dial pending.
  EXPECT_FALSE(f.manager().is_pending_dial(id));
  EXPECT_EQ(f.manager().num_connected_routers(), 1u);
  EXPECT_EQ(f.recorder().gauge_value(metrics::kConnectionsCount), 1.0);
  EXPECT_EQ(f.storage().get_profile(id)->num_connection, 1u);
}

TEST(TransportManager, FailedOrLostQueryReachesEverySubsystem) {
  // Three ways for a query to come to nothing: an error as the answer, a reply sender destroyed
  // unused, and a sender kept alive but silent. The last needs `queries` to stay in scope during
  // the run, or it would turn into the second.
  enum class Answer { Fails, DropsReply, NeverAnswers };
  for (auto answer : {Answer::Fails, Answer::DropsReply, Answer::NeverAnswers}) {
    SCOPED_TRACE(static_cast<int>(answer));
    ManagerFixture f;
    auto id = unknown_router();
    ASSERT_TRUE(f.tunnel().connect(id));
    f.settle();
    auto queries = router_info_queries(f.take_netdb_commands());
    ASSERT_EQ(queries.size(), 1u);
    if (answer == Answer::Fails) (void)queries[0].tx.send(err(error::QueryError::ValueNotFound));
    if (answer == Answer::DropsReply) queries.clear();
    // An error or a lost reply has to end the dial within the 1 s given here. Silence gives the
    // manager nothing to react to, so that case runs until 1 s past the deadline.
    f.sim().run_for(answer == Answer::NeverAnswers ? kDialDeadline + 1s : 1s);
    EXPECT_FALSE(f.manager().is_pending_dial(id));
    EXPECT_FALSE(f.manager().is_pending_query(id));
    // The tunnel service alone asked for the dial, but the failure goes to both.
    for (auto* service : {&f.tunnel(), &f.netdb_service()}) {
      auto events = ManagerFixture::drain(*service);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(as<SubsystemEvent::ConnectionFailure>(events[0])->router_id, id);
    }
    // Nothing was recorded against the router: a new connect queries again.
    ASSERT_TRUE(f.tunnel().connect(id));
    f.settle();
    EXPECT_EQ(router_info_queries(f.take_netdb_commands()).size(), 1u);
  }
}

TEST(TransportManager, QueryThatCannotBeQueuedRecordsNothing) {
  korvalen_base::log::CaptureLogs logs;
  ManagerFixture f;
  auto id = unknown_router();
  // Closes the way from the manager to the network database, not the one from the services to the
  // manager. The connect below is therefore still accepted, and the trouble shows up when the
  // manager handles it.
  f.netdb_commands().close();
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  auto warning = logs.find("failed to send router info query");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("error"), "Closed");
  EXPECT_FALSE(f.manager().is_pending_dial(id));
}

TEST(TransportManager, QueryThatCannotBeQueuedStillReachesEverySubsystemAsFailure) {
  ManagerFixture f;
  auto id = unknown_router();
  f.netdb_commands().close();
  // The service took the connect; its subsystem waits for an outcome.
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  EXPECT_FALSE(f.manager().is_pending_dial(id));
  EXPECT_FALSE(f.manager().is_pending_query(id));
  EXPECT_FALSE(f.recorder().counter_value(metrics::kDialFailureCount));  // not a failed dial
  for (auto* service : {&f.tunnel(), &f.netdb_service()}) {
    // The service said yes to the connect, so this event is the one sign the subsystem gets that
    // no connection will come.
    auto events = ManagerFixture::drain(*service);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(as<SubsystemEvent::ConnectionFailure>(events[0])->router_id, id);
  }
}

TEST(TransportManager, EstablishedConnectionRules) {
  korvalen_base::log::CaptureLogs logs;
  ManagerFixture f;
  // Outbound without a dial of ours.
  auto stranger = unknown_router();
  // The remote side cannot cause this case: an outbound connection is one we opened, so it needs a
  // pending dial to belong to.
  f.transport().established(Direction::Outbound, stranger);
  f.settle();
  EXPECT_TRUE(logs.contains("pending connection doesn't exist for router, rejecting connection"));
  EXPECT_EQ(f.transport().rejects, std::vector<primitives::RouterId>{stranger});

  // Inbound while we dial it, from a router whose hash sorts above ours: rejected, the dial
  // stays pending until ours arrives.
  auto id = f.add_known_router(/*below_local=*/false);
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  f.transport().established(Direction::Inbound, id);
  f.settle();
  EXPECT_TRUE(logs.contains("outbound connection pending, rejecting inbound connection"));
  // The list grows over the whole test: the stranger's outbound connection first, then this
  // inbound one.
  EXPECT_EQ(f.transport().rejects.size(), 2u);
  EXPECT_TRUE(f.manager().is_pending_dial(id));
  // The rejection above left the dial in place. Had it ended the dial, this connection would be
  // turned away like the stranger's.
  f.transport().established(Direction::Outbound, id);
  f.settle();
  EXPECT_EQ(f.transport().accepts, std::vector<primitives::RouterId>{id});

  // A second inbound from a connected router leaves the open session alone.
  f.transport().established(Direction::Inbound, id);
  f.settle();
  EXPECT_TRUE(logs.contains("both routers dialed, keeping the other connection"));
  EXPECT_EQ(f.transport().rejects.size(), 3u);
  // Our hash is the lower one here, so the outbound connection, opened by us, is the one to keep
  // and the count stays at one.
  EXPECT_EQ(f.manager().num_connected_routers(), 1u);

  // A true duplicate, in the direction of the open session, is rejected with its own line.
  ASSERT_TRUE(f.tunnel().connect(id));
  // The manager takes this dial although the router is connected, which gives the outbound
  // connection below a pending dial to belong to. What it then meets is the rule for duplicates,
  // not the one for strangers.
  f.settle();
  f.transport().established(Direction::Outbound, id);
  f.settle();
  EXPECT_TRUE(logs.contains("router already connected, rejecting"));
  EXPECT_EQ(f.transport().rejects.size(), 4u);
  // The rejected connection was the outcome of that second dial, so the dial ends with it. Left
  // pending, it would stand in the way of later connects.
  EXPECT_FALSE(f.manager().is_pending_dial(id));
}

TEST(TransportManager, InboundWhileRouterInfoIsQueriedIsRejected) {
  ManagerFixture f;
  auto id = unknown_router();
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  f.transport().established(Direction::Inbound, id);
  f.settle();
  // The test leaves open on which side of ours the hash sorts and expects the rejection either
  // way. That differs from an inbound connection during the connect itself, where the router with
  // the lower hash gets its connection accepted.
  EXPECT_EQ(f.transport().rejects, std::vector<primitives::RouterId>{id});
  EXPECT_TRUE(f.manager().is_pending_query(id));
}

TEST(TransportManager, RejectedOwnDialOfConnectedRouterEndsTheDial) {
  korvalen_base::log::CaptureLogs logs;
  ManagerFixture f;
  // Its hash sorts below ours, so the connection it opened is the one both keep.
  auto id = f.add_known_router(/*below_local=*/true);
  f.transport().established(Direction::Inbound, id);
  f.settle();
  ASSERT_EQ(f.transport().accepts.size(), 1u);

  // The subsystem has not seen the session yet and dials; the manager does not consult its set.
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  // The dial does reach the transport, so from here on a session and a pending dial exist for the
  // same router.
  ASSERT_EQ(f.transport().connects.size(), 1u);
  f.transport().established(Direction::Outbound, id);
  f.settle();
  EXPECT_TRUE(logs.contains("both routers dialed, keeping the other connection"));
  // The rest of the test depends on this: a dial left behind would make the manager reject the
  // next inbound connection and refuse the next connect as already being dialed.
  EXPECT_FALSE(f.manager().is_pending_dial(id));

  // After the session closes the router can connect inbound and be dialed again.
  f.transport().closed(id, TerminationReason::Kind::IdleTimeout);
  f.settle();
  f.transport().established(Direction::Inbound, id);
  f.settle();
  EXPECT_EQ(f.transport().accepts.size(), 2u);
  // The capture spans the whole test, so the missing line shows that no stale dial was met at any
  // point up to here.
  EXPECT_FALSE(logs.contains("outbound connection pending, rejecting inbound connection"));
  // No run is needed between this close and the connect: as seen above, the manager passes a dial
  // on even while the router is connected.
  f.transport().closed(id, TerminationReason::Kind::IdleTimeout);
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  EXPECT_EQ(f.transport().connects.size(), 2u);
  EXPECT_FALSE(logs.contains("router is already being dialed"));
}

// Two routers that dial each other at once each see two connections; both keep the one that
// the router with the lower hash opened, whichever of the two completed first on either side.
TEST(TransportManager, SimultaneousDialKeepsTheConnectionTheLowerRouterOpened) {
  // The two flags give the four orders: which router has the lower hash, and whose connection
  // completes first here.
  struct Case {
    const char* name;
    bool remote_below;
    bool outbound_first;
    // Accepted and rejected directions, in the order they were answered.
    std::vector<const char*> answers;
  };
  // Traced by rule: if we are lower, ours is kept, so theirs is rejected whether our dial is still
  // pending (row two) or done (row one). If they are lower and ours completes first, it is
  // accepted for want of another and then replaced, hence two accepts in row three. In row four
  // theirs is already in place and our late one is rejected.
  const Case cases[] = {
      {"we are lower, ours first", false, true, {"accept out", "reject in"}},
      {"we are lower, theirs first", false, false, {"reject in", "accept out"}},
      {"they are lower, ours first", true, true, {"accept out", "accept in"}},
      {"they are lower, theirs first", true, false, {"accept in", "reject out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    auto id = f.add_known_router(c.remote_below);
    ASSERT_TRUE(f.tunnel().connect(id));
    f.settle();
    ASSERT_EQ(f.transport().connects.size(), 1u);
    std::vector<const char*> answers;
    // Runs twice, first with the direction that completes first in this row, then with the other.
    // The settle inside makes the manager answer one before it sees the next.
    for (bool outbound : {c.outbound_first, !c.outbound_first}) {
      // The growth of the accept list tells the answer: one more entry means this connection was
      // accepted, otherwise it was rejected.
      const auto accepts = f.transport().accepts.size();
      f.transport().established(outbound ? Direction::Outbound : Direction::Inbound, id);
      f.settle();
      const bool accepted = f.transport().accepts.size() > accepts;
      answers.push_back(accepted ? (outbound ? "accept out" : "accept in") : (outbound ? "reject out" : "reject in"));
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_FALSE(f.manager().is_pending_dial(id));
    EXPECT_EQ(f.manager().num_connected_routers(), 1u);
    EXPECT_EQ(f.recorder().gauge_value(metrics::kConnectionsCount), 1.0);
    // Row three accepts two sessions, yet router count, gauge and profile all say one: a
    // replacement is not a new connection.
    EXPECT_EQ(f.storage().get_profile(id)->num_connection, 1u);

    // A replaced session's end, which the other router brings about, is not the router's.
    const bool replaced = f.transport().accepts.size() == 2;
    if (replaced) {
      // The call names the router and a reason but not which session ended. With two sessions
      // accepted, the first end has to leave the router connected and the second brings it to
      // zero; treating the first as the router's end would lose a live session.
      f.transport().closed(id, TerminationReason::Kind::IoError);
      f.settle();
      EXPECT_EQ(f.manager().num_connected_routers(), 1u);
      EXPECT_EQ(f.recorder().gauge_value(metrics::kConnectionsCount), 1.0);
    }
    f.transport().closed(id, TerminationReason::Kind::IoError);
    f.settle();
    EXPECT_EQ(f.manager().num_connected_routers(), 0u);
    EXPECT_EQ(f.recorder().gauge_value(metrics::kConnectionsCount), 0.0);
  }
}

// The subsystems see one connection while a replaced session and its successor overlap, in
// either order of their ends, and always send into the newest session.
TEST(TransportService, ReplacedSessionOverlapsItsSuccessorUnseen) {
  for (bool older_ends_first : {true, false}) {
    SCOPED_TRACE(older_ends_first);
    ManagerFixture f;
    auto id = unknown_router();
    auto [older_tx, older_rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(4);
    auto [newer_tx, newer_rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(4);
    f.sim().spawn(f.subsystems().report_connection_established(id, older_tx));
    f.settle();
    // Comes while the older channel is still open, with no end reported in between. That is how a
    // replacement looks to the service.
    f.sim().spawn(f.subsystems().report_connection_established(id, newer_tx));
    f.settle();
    auto events = ManagerFixture::drain(f.tunnel());
    // Two sessions were reported, but a subsystem that saw two openings would wait for two closes,
    // so the second stays unseen.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(as<SubsystemEvent::ConnectionEstablished>(events[0]));
    EXPECT_TRUE(f.tunnel().send(id, {1}).ok());
    EXPECT_EQ(newer_rx.len(), 1u);
    EXPECT_EQ(older_rx.len(), 0u);

    // Ends one session the way a transport would: its channel closes, then the report names its
    // sender, so that the service can tell which of the two sessions is over. Returns how many
    // events the subsystem gets to see from it.
    auto end = [&](korvalen_base::task::Receiver<std::vector<std::uint8_t>>& rx,
                   const subsystem::MessageSender& tx) {
      rx.close();
      f.sim().spawn(f.subsystems().report_connection_closed(id, tx));
      f.settle();
      return ManagerFixture::drain(f.tunnel()).size();
    };
    if (older_ends_first) {
      // The sender in the report is not the current one, so the end is swallowed and the entry for
      // the newer session stays.
      EXPECT_EQ(end(older_rx, older_tx), 0u);
      EXPECT_TRUE(f.tunnel().send(id, {2}).ok());
      // {1} and {2}: sending goes on in the newer channel as if nothing had ended.
      EXPECT_EQ(newer_rx.len(), 2u);
      EXPECT_EQ(end(newer_rx, newer_tx), 1u);
    } else {
      // The end of the newest session counts as the router's, even though the older channel is
      // still open. The service does not fall back to that one, and its later end brings no second
      // close.
      EXPECT_EQ(end(newer_rx, newer_tx), 1u);
      EXPECT_EQ(end(older_rx, older_tx), 0u);
    }
    EXPECT_FALSE(f.tunnel().is_connected(id));
    EXPECT_EQ(f.tunnel().send(id, {3}).error().error, error::ChannelError::DoesntExist);
  }
}

// Our dial of a router that dialed us first fails (its side dropped our handshake): the
// connection it opened stays the subsystems' one, while a failure with no connection in place,
// or after it closed, reaches them.
TEST(TransportService, FailedDialOfConnectedRouterLeavesTheConnection) {
  ManagerFixture f;
  auto id = unknown_router();
  auto [tx, rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(4);
  f.sim().spawn(f.subsystems().report_connection_established(id, tx));
  f.settle();
  f.sim().spawn(f.subsystems().report_connection_failure(id));
  f.settle();
  // Both reports are read in this one drain, in the order they were made: the failure meets a
  // connected router and yields nothing, which leaves one event.
  auto events = ManagerFixture::drain(f.tunnel());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(as<SubsystemEvent::ConnectionEstablished>(events[0]));
  EXPECT_TRUE(f.tunnel().is_connected(id));
  EXPECT_TRUE(f.tunnel().send(id, {1}).ok());
  EXPECT_EQ(rx.len(), 1u);

  rx.close();
  f.sim().spawn(f.subsystems().report_connection_closed(id, tx));
  f.settle();
  f.sim().spawn(f.subsystems().report_connection_failure(id));
  f.settle();
  // This time the close comes first and takes the entry away, so the failure behind it is passed
  // on.
  events = ManagerFixture::drain(f.tunnel());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(as<SubsystemEvent::ConnectionClosed>(events[0]));
  EXPECT_EQ(as<SubsystemEvent::ConnectionFailure>(events[1])->router_id, id);
}

TEST(TransportManager, UnansweredConnectFailsAtTheDeadline) {
  ManagerFixture f;
  auto id = f.add_known_router();
  ASSERT_TRUE(f.tunnel().connect(id));
  f.sim().run_for(kDialDeadline - 1s);
  EXPECT_TRUE(f.manager().is_pending_dial(id));
  EXPECT_TRUE(ManagerFixture::drain(f.tunnel()).empty());
  // From 1 s before the deadline to 1 s after it.
  f.sim().run_for(2s);
  EXPECT_FALSE(f.manager().is_pending_dial(id));
  EXPECT_EQ(f.recorder().counter_value(metrics::kDialFailureCount), 1u);
  for (auto* service : {&f.tunnel(), &f.netdb_service()}) {
    auto events = ManagerFixture::drain(*service);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(as<SubsystemEvent::ConnectionFailure>(events[0]));
  }
  // A dial that ended in time leaves no deadline behind.
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  // The scripted transport tells the manager alone, and the manager does not pass this failure on
  // to the subsystems. At the deadline no transport has spoken, and there the manager reports the
  // failure itself.
  f.transport().failure(id);
  f.sim().run_for(kDialDeadline + 1s);
  // One from the deadline and one from the transport's failure. A deadline left over from the
  // second dial would make it three and put an event into the drain below.
  EXPECT_EQ(f.recorder().counter_value(metrics::kDialFailureCount), 2u);
  EXPECT_TRUE(ManagerFixture::drain(f.tunnel()).empty());
}

// The router-info query and the connect share one deadline: a query answered late leaves the
// connect only what remains of it, and a later dial that started earlier still fails first.
TEST(TransportManager, QueryAndConnectTogetherEndWithinTheDialDeadline) {
  ManagerFixture f;
  auto late_info = make_remote_router();
  auto late = late_info.identity.id();
  ASSERT_TRUE(f.tunnel().connect(late));
  f.settle();
  auto queries = router_info_queries(f.take_netdb_commands());
  ASSERT_EQ(queries.size(), 1u);
  // Time on the first dial's clock: it starts at 0 s, the direct dial at 40 s, and the query is
  // answered at 50 s.
  f.sim().run_for(40s);
  // A dial without a query, started after the query but with more time left.
  auto direct = f.add_known_router();
  ASSERT_TRUE(f.tunnel().connect(direct));
  f.sim().run_for(10s);
  ASSERT_TRUE(f.storage().add_router(std::move(late_info)));
  (void)queries[0].tx.send(Ok{});
  f.settle();
  ASSERT_EQ(f.transport().connects.size(), 2u);
  // The late router is second in the list: its dial is the older one, but its connect had to wait
  // for the query.
  EXPECT_EQ(f.transport().connects[1], late);

  // 50 s into the first dial: the transport answers neither connect.
  f.sim().run_for(kDialDeadline - 50s - 2s);
  EXPECT_TRUE(f.manager().is_pending_dial(late));
  EXPECT_TRUE(ManagerFixture::drain(f.tunnel()).empty());
  // From 2 s before the first dial's deadline to 1 s after it. Counted from the answer at 50 s,
  // the connect would still have 49 s left and stay pending.
  f.sim().run_for(3s);
  EXPECT_FALSE(f.manager().is_pending_dial(late)) << "the query's time counts towards the dial";
  EXPECT_TRUE(f.manager().is_pending_dial(direct));
  auto events = ManagerFixture::drain(f.tunnel());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(as<SubsystemEvent::ConnectionFailure>(events[0])->router_id, late);
  EXPECT_EQ(f.recorder().counter_value(metrics::kDialFailureCount), 1u);

  // The direct dial started at 40 s and so ends 40 s after the first one's deadline. This run goes
  // from 1 s past that deadline to 41 s past it.
  f.sim().run_for(40s);
  EXPECT_FALSE(f.manager().is_pending_dial(direct));
  events = ManagerFixture::drain(f.tunnel());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(as<SubsystemEvent::ConnectionFailure>(events[0])->router_id, direct);
}

TEST(TransportManager, DialThroughTheSsu2StandInReachesEverySubsystemAsFailure) {
  Options options;
  // Takes the place of the scripted transports, so f.transport() has nothing to return in this
  // test. The failing transport gets the subsystem handle, which lets it report to the subsystems
  // directly.
  options.register_transports = [](TransportManagerBuilder<R>& builder, korvalen_runtime::sim::Simulation&) {
    builder.register_transport(std::make_unique<test_doubles::FailingTransport<R>>(builder.subsystem_handle()));
  };
  ManagerFixture f(options);
  auto id = f.add_known_router();
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  // A settle is enough: the dial ends on the transport's word, long before the deadline could end
  // it.
  EXPECT_FALSE(f.manager().is_pending_dial(id));
  EXPECT_EQ(f.recorder().counter_value(metrics::kDialFailureCount), 1u);
  for (auto* service : {&f.tunnel(), &f.netdb_service()}) {
    auto events = ManagerFixture::drain(*service);
    // Exactly one each: transport and manager must not both report the same failure.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(as<SubsystemEvent::ConnectionFailure>(events[0])->router_id, id);
  }
}

TEST(TransportManager, ConnectionFailureEndsTheDial) {
  korvalen_base::log::CaptureLogs logs;
  ManagerFixture f;
  auto id = f.add_known_router();
  ASSERT_TRUE(f.tunnel().connect(id));
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  // The second connect for a router in dialing is dropped with a log line and not handed to the
  // transport.
  EXPECT_EQ(f.transport().connects.size(), 1u);
  EXPECT_TRUE(logs.contains("router is already being dialed"));
  f.transport().failure(id);
  f.settle();
  EXPECT_TRUE(logs.contains("failed to dial router"));
  EXPECT_FALSE(f.manager().is_pending_dial(id));
  EXPECT_EQ(f.recorder().counter_value(metrics::kDialFailureCount), 1u);
  EXPECT_EQ(f.storage().get_profile(id)->num_dial_failures, 1u);
}

TEST(TransportManager, ClosedConnectionsAreLoggedByReason) {
  using korvalen_base::log::Level;
  struct Case {
    TerminationReason reason;
    const char* message;
    Level level;
  };
  const Case cases[] = {
      {TerminationReason::Kind::Banned, "remote router banned us", Level::Warn},
      {TerminationReason::Kind::IdleTimeout, "connection closed", Level::Trace},
      {TerminationReason::ntcp2_handshake_error(3), "connection closed", Level::Debug},
  };
  for (const auto& c : cases) {
    // A new capture for each row, because two rows share the message "connection closed" and the
    // lookup must not find the line of the row before.
    korvalen_base::log::CaptureLogs logs;
    ManagerFixture f;
    auto id = unknown_router();
    f.transport().established(Direction::Inbound, id);
    // Opening and end are both waiting when the manager runs, so it has to take them in order:
    // accept the session, then close it.
    f.transport().closed(id, c.reason);
    f.settle();
    auto event = logs.find(c.message);
    ASSERT_TRUE(event) << c.message;
    EXPECT_EQ(event->level, c.level);
    EXPECT_EQ(event->field("reason"), c.reason.to_string());
    EXPECT_EQ(f.manager().num_connected_routers(), 0u);
    EXPECT_EQ(f.recorder().gauge_value(metrics::kConnectionsCount), 0.0);
  }
}

// Any peer that completes a handshake can end its session as banned: one line per interval, the
// next one counting those held back; every close is still accounted.
TEST(TransportManager, BannedClosesAreLoggedAtMostOncePerInterval) {
  korvalen_base::log::CaptureLogs logs;
  ManagerFixture f;
  // Each round uses a new router, so no close runs into the rules for a router that is already
  // connected.
  const auto close_banned = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto id = unknown_router();
      f.transport().established(Direction::Inbound, id);
      f.transport().closed(id, TerminationReason::Kind::Banned);
    }
    f.settle();
  };
  const auto lines = [&] { return logs.count("remote router banned us"); };
  close_banned(30);
  EXPECT_EQ(lines(), 1u);
  // Stops 1 s short of the interval; the 2 s further down lead 1 s past it.
  f.sim().run_for(korvalen_base::log::RateLimit::kDefaultInterval - 1s);
  close_banned(5);
  EXPECT_EQ(lines(), 1u) << "still inside the interval";
  f.sim().run_for(2s);
  close_banned(1);
  ASSERT_EQ(lines(), 2u);
  std::optional<std::string> suppressed;
  // Keeps the value of the last matching line, the one written after the interval.
  for (const auto& e : logs.events()) {
    if (e.message == "remote router banned us") suppressed = e.field("suppressed");
  }
  // 29 of the first 30 closes were held back, then all 5 of the next batch: 34. The close that
  // writes the line is not counted in it.
  EXPECT_EQ(suppressed, std::optional<std::string>("34"));
  EXPECT_EQ(f.manager().num_connected_routers(), 0u);
  EXPECT_EQ(f.recorder().gauge_value(metrics::kConnectionsCount), 0.0);
}

TEST(TransportManager, EveryPollDrainsTransportsInListOrderAndEndsWithAnyStream) {
  Options two;
  two.transports = 2;
  ManagerFixture f(two);
  auto id = f.add_known_router();
  ASSERT_TRUE(f.tunnel().connect(id));
  f.settle();
  EXPECT_EQ(f.transport(0).connects.size(), 1u) << "dials go through the first transport";
  EXPECT_TRUE(f.transport(1).connects.empty());
  auto a = unknown_router();
  auto b = unknown_router();
  // Reported in the reverse of the list order; each accept must still go back to the transport
  // that brought the connection.
  f.transport(1).established(Direction::Inbound, b);
  f.transport(0).established(Direction::Inbound, a);
  f.settle();
  EXPECT_EQ(f.transport(0).accepts, std::vector<primitives::RouterId>{a});
  EXPECT_EQ(f.transport(1).accepts, std::vector<primitives::RouterId>{b});

  EXPECT_FALSE(f.ended());
  // One stream of two ends, and that is enough to finish the manager although the other transport
  // and the services are still there.
  f.transport(1).end();
  f.settle();
  EXPECT_TRUE(f.ended());
}

TEST(TransportManager, EndsWhenEveryServiceIsGone) {
  ManagerFixture f;
  f.settle();
  EXPECT_FALSE(f.ended());
  // Destroying both services closes the sending side of the command channel, which the manager
  // takes as its signal to finish.
  f.drop_services();
  f.settle();
  EXPECT_TRUE(f.ended());
}

TEST(TransportManager, EventTickStoresConnectedRouterCount) {
  ManagerFixture f;
  f.transport().established(Direction::Inbound, unknown_router());
  f.transport().established(Direction::Inbound, unknown_router());
  // Covers two refresh intervals. The last snapshot is the one read below, so an earlier one with
  // an older count does no harm.
  f.sim().run_for(2 * events::kDefaultRefreshInterval + 1s);
  EXPECT_EQ(f.reported_routers(), 2u);
}

}  // namespace
}  // namespace korvalen_core::transport::testing
