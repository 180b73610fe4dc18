/*
 * Accepts SAM clients and turns each handshake into a new session or a command for a running one.
 * Tasks report back through four join sets, and the server alone edits the tables of ids and
 * destinations, so no lock is taken here. Each step of a poll pushes only into sets that a later
 * step drains: a connection accepted now has its handshake set polled in the same pass, and
 * likewise for pending sessions, sessions and look-ups. An id is first pending, then active, then
 * gone, and its destination stays reserved the whole time. Commands reach active sessions only,
 * through channels that never make the server wait.
 */
#pragma once
// `SamServer<R>`: the one task of the SAM bridge that owns its two local ports, the TCP listener
// of the control connections and the UDP socket of the datagrams. Every accepted connection runs
// as a `PendingSamConnection` task until it names a session; a SESSION CREATE that passes the
// checks becomes a `PendingSamSession` task and, once its pool has tunnels, a `SamSession` task;
// STREAM connections are handed to the active session they name. The server ends when the
// router that started it is gone (`lifetime`).
//
// One poll runs its steps in a fixed order: control connections, datagrams from clients,
// datagrams to clients, finished handshakes, finished pending sessions, ended sessions, finished
// host look-ups. An accept error (a full descriptor table) pauses accepting for a second; a task
// that fails ends alone, and only its own entries are released.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-core/address_book/address_book.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/events/event_handle.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/sam/channel/session_command.hpp"
#include "korvalen-core/sam/final_reply.hpp"
#include "korvalen-core/sam/guarded.hpp"
#include "korvalen-core/sam/metrics.hpp"
#include "korvalen-core/sam/parser/log_limiter.hpp"
#include "korvalen-core/sam/pending/connection/pending_connection.hpp"
#include "korvalen-core/sam/pending/session/pending_session.hpp"
#include "korvalen-core/sam/session/naming.hpp"
#include "korvalen-core/sam/session/session.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"
#include "korvalen-core/sam/udp/datagram_relay.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/stream_manager.hpp"
#include "korvalen-core/tunnel/tunnel_manager.hpp"

namespace korvalen_core::sam {

inline constexpr const char* kTarget = "korvalen::sam";
inline constexpr std::chrono::seconds kAcceptPause{1};

// `host` has to be an IP address, since `create` parses it and makes no name look-up. Both ports
// are bound on that one address.
struct SamSettings {
  std::string host = "127.0.0.1";
  std::uint16_t tcp_port = 7656;
  std::uint16_t udp_port = 7655;
};

// What every session is built with besides its own keys and pool.
template <class R>
struct SamServerHandles {
  tunnel::TunnelManagerHandle tunnel_manager;
  netdb::NetDbHandle netdb;
  events::EventHandle<R> events;
  profile::ProfileStorage<R> profile_storage;
  // May be null. `stream_connect` tests it before it starts a look-up for a host name; connects to
  // a `.b32.i2p` hash or a full destination never touch it.
  std::shared_ptr<address_book::AddressBook> address_book;
  typename R::MetricsHandle metrics;
};

// Why `send_to_session` refused a command; the command is dropped with it.
enum class SendRefused : std::uint8_t { DoesntExist, Full, Closed };

// The views point at string literals, so `relay_datagrams` can return one from its callback with
// no lifetime concern. The empty result is for a value outside the enum.
inline std::string_view debug(SendRefused refused) noexcept {
  switch (refused) {
    case SendRefused::DoesntExist: return "DoesntExist";
    case SendRefused::Full: return "Full";
    case SendRefused::Closed: return "Closed";
  }
  return "";
}

// True when only this host can reach the address.
inline bool is_loopback(const korvalen_base::net::IpAddr& address) {
  if (address.is_v4()) return address.v4_octets()[0] == 127;
  const auto& bytes = address.bytes();
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  // Fifteen zero bytes and a final 1 are `::1`. The wildcard `::` gets this far too, but ends in 0
  // and is reported as reachable from elsewhere.
  return bytes[15] == 1;
}

// All state sits behind one pointer, so moving the server leaves the state where it is. A
// moved-from server has a null `state_`; every member function dereferences it unchecked, so such
// a server may only be assigned to or destroyed.
template <class R>
class SamServer {
 public:
  using Output = korvalen_base::task::Unit;
  using Session = session::SamSession<R, protocol::streaming::StreamManager<R>>;

  // The arguments are taken by value because the coroutine can suspend in either bind and must own
  // what it uses afterwards. No server exists until both ports are bound; on a failure after the
  // first bind, the listener is closed as its local goes out of scope.
  static korvalen_base::task::Async<ErrorOr<SamServer>> create(SamSettings settings, SamServerHandles<R> handles,
                                                               tunnel::Lifetime lifetime) {
    auto ip = korvalen_base::net::IpAddr::parse(settings.host);
    if (!ip) co_return err(error::Error::custom("invalid sam host"));
    auto listener = co_await R::TcpListener::bind(korvalen_base::net::SocketAddr(*ip, settings.tcp_port));
    if (!listener) co_return err(error::Error(error::ConnectionError::BindFailure));
    auto socket = co_await R::UdpSocket::bind(korvalen_base::net::SocketAddr(*ip, settings.udp_port));
    if (!socket) co_return err(error::Error(error::ConnectionError::BindFailure));
    // The addresses are read back from the sockets instead of copied from the settings: with a
    // configured port of 0 the system picks one, and `tcp_address` and `udp_address` have to
    // report that choice.
    auto tcp = listener->local_address();
    auto udp = socket->local_address();
    if (!tcp || !udp) co_return err(error::Error(error::ConnectionError::BindFailure));
    KLOG_INFO(kTarget, "starting sam server", KV("host", settings.host), KV("tcp_port", tcp->port()),
              KV("udp_port", udp->port()));
    // The session id is a session's only credential, so any other host that can connect can
    // take over a session whose id it learns or guesses.
    if (!is_loopback(*ip)) KLOG_WARN(kTarget, "sam bridge reachable from other hosts", KV("host", settings.host));
    handles.metrics.gauge(metrics::kSamSessionCount).increment(0);
    co_return SamServer(std::make_unique<State>(std::move(*listener), std::move(*socket), *tcp, *udp,
                                                std::move(handles), std::move(lifetime)));
  }

  SamServer(SamServer&&) noexcept = default;
  SamServer& operator=(SamServer&&) noexcept = default;

  korvalen_base::net::SocketAddr tcp_address() const noexcept { return state_->tcp; }
  korvalen_base::net::SocketAddr udp_address() const noexcept { return state_->udp; }

  // Ready means the server is finished, either because `lifetime` ended or because the UDP socket
  // failed. Otherwise every step loops until its source is pending, which leaves a waker
  // registered with each; a step that returned while its source was still ready could leave work
  // lying until something else woke the task.
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    auto& s = *state_;
    if (s.lifetime.poll(cx).is_ready()) return Output{};
    accept_connections(cx);
    // Datagrams are relayed before pending sessions are promoted, so one that arrives in the same
    // poll in which its session becomes active is still refused as `DoesntExist`.
    if (relay_datagrams(cx)) return Output{};
    finished_handshakes(cx);
    finished_pending_sessions(cx);
    ended_sessions(cx);
    finished_host_lookups(cx);
    return korvalen_base::task::Pending;
  }

  std::size_t num_active_sessions() const noexcept { return state_->active_sessions.size(); }
  std::size_t num_pending_sessions() const noexcept { return state_->pending_sessions.size(); }
  // Covers pending and active sessions alike: between polls, two active sessions and one pending
  // give 3.
  std::size_t num_registered_destinations() const noexcept { return state_->destinations.size(); }

 private:
  using Kind = pending::connection::ConnectionKind<R>;
  using Handshake = pending::connection::PendingSamConnection<R>;
  using PendingSession = pending::session::PendingSamSession<R>;
  using PendingOutput = pending::session::PendingSessionOutput<R>;
  using Command = channel::SamSessionCommand<R>;

  // A STREAM CONNECT to a `.i2p` name, resolved through the address book.
  struct HostLookup {
    primitives::Str session_id;
    // `stream_connect` fills this when it builds the look-up, and `finished_host_lookups`
    // dereferences it without a test. Keeping the client's socket here lets a failed look-up be
    // answered without the session's help.
    std::optional<socket::SamSocket<R>> socket;
    parser::Options options;
    // Stays empty when the name is unknown or the book's text is no valid destination;
    // `finished_host_lookups` takes that as failure.
    std::optional<primitives::DestinationId> destination_id;
  };
  class ResolveHost {
   public:
    using Output = HostLookup;
    ResolveHost(std::shared_ptr<address_book::AddressBook> book, std::string host, HostLookup lookup)
        : book_(std::move(book)), host_(std::move(host)), lookup_(std::move(lookup)) {}
    // Ready on the first poll, because the address book answers synchronously. The result is moved
    // out, so a second poll would return an emptied look-up.
    korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context&) {
      if (auto text = book_->resolve_base64(host_)) {
        if (auto checked = session::checked_destination(*text)) {
          // `bytes` is dereferenced below without a test because `checked` is not the book's own
          // text but a fresh encoding made by `checked_destination`, which therefore decodes
          // again.
          auto bytes = crypto::base64_decode(*checked);
          if (auto parsed = primitives::Destination::parse(*bytes)) lookup_.destination_id = parsed->value.id();
        }
      }
      return std::move(lookup_);
    }

   private:
    std::shared_ptr<address_book::AddressBook> book_;
    std::string host_;
    HostLookup lookup_;
  };

  struct State {
    // Delegates so that the channel pair and the limiter are each created once and then shared
    // out: the sender half goes to `datagram_tx`, the receiver half of the same channel to
    // `relay`, and the limiter to both `log` and `relay`.
    State(typename R::TcpListener l, typename R::UdpSocket u, korvalen_base::net::SocketAddr t,
          korvalen_base::net::SocketAddr d, SamServerHandles<R> h, tunnel::Lifetime life)
        : State(std::move(l), std::move(u), t, d, std::move(h), std::move(life), channel::client_datagram_channel(),
                parser::SamLogLimiter::create<R>()) {}

    // Members are initialised in the order they are declared, not the order written here. `relay`
    // reads `handles.metrics` and moves from `limiter`, so `handles` and `log` must stay declared
    // above it.
    State(typename R::TcpListener l, typename R::UdpSocket u, korvalen_base::net::SocketAddr t,
          korvalen_base::net::SocketAddr d, SamServerHandles<R> h, tunnel::Lifetime life,
          std::pair<channel::ClientDatagramSender, channel::ClientDatagramReceiver> datagrams,
          std::shared_ptr<parser::SamLogLimiter> limiter)
        : listener(std::move(l)),
          tcp(t),
          udp(d),
          handles(std::move(h)),
          lifetime(std::move(life)),
          log(limiter),
          datagram_tx(std::move(datagrams.first)),
          relay(std::move(u), std::move(datagrams.second), std::move(limiter), handles.metrics) {}

    typename R::TcpListener listener;
    korvalen_base::net::SocketAddr tcp;
    korvalen_base::net::SocketAddr udp;
    SamServerHandles<R> handles;
    tunnel::Lifetime lifetime;
    std::shared_ptr<parser::SamLogLimiter> log;
    std::optional<typename R::Timer> accept_pause;
    // Copied into every pending session. Keeping this one for the server's own lifetime holds the
    // channel open even when no session exists, which `relay_datagrams` counts on.
    channel::ClientDatagramSender datagram_tx;
    udp::DatagramRelay<R> relay;
    typename R::template JoinSet<typename Handshake::Output> pending_connections;
    typename R::template JoinSet<PendingOutput> pending_session_tasks;
    typename R::template JoinSet<primitives::Str> session_tasks;
    typename R::template JoinSet<HostLookup> resolve_tasks;
    // An id is in at most one of this map and `pending_sessions`: `create_session` refuses an id
    // found in either, and promotion moves the entry from one to the other.
    std::map<primitives::Str, channel::SessionCommandSender<R>> active_sessions;
    std::map<primitives::Str, channel::SessionCommandSender<R>> pending_sessions;
    // Leads from an id back to its destination. A finished task reports only its id, and `release`
    // needs the destination to free its place in `destinations`.
    std::map<primitives::Str, primitives::DestinationId> session_destinations;
    std::set<primitives::DestinationId> destinations;
    // Zero point for the times given to the two rate limits below.
    typename R::Instant started = R::now();
    korvalen_base::log::RateLimit accept_error_log{std::chrono::seconds(10)};
    korvalen_base::log::RateLimit task_failure_log{std::chrono::seconds(10)};
  };

  explicit SamServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

  parser::SamLogLimiter* log() const noexcept { return state_->log.get(); }

  // 1. Control connections; an accept error pauses accepting for a second.
  void accept_connections(korvalen_base::task::Context& cx) {
    auto& s = *state_;
    // Only accepting stops during the pause; the other steps of the poll still run, so existing
    // sessions and handshakes go on.
    if (s.accept_pause) {
      if (s.accept_pause->poll(cx).is_pending()) return;
      s.accept_pause.reset();
    }
    for (;;) {
      auto accepted = s.listener.poll_accept(cx);
      if (accepted.is_pending()) return;
      auto connection = accepted.take();
      if (!connection) {
        // `admit` yields a count when the warning may be written and nothing when it is held back;
        // the pause below applies either way. If accepting keeps failing, the pause allows about
        // one failure a second and the ten-second limit about one warning for every ten of them.
        if (const auto suppressed = s.accept_error_log.admit(s.started.elapsed())) {
          KLOG_WARN(kTarget, "failed to accept sam connection, pausing", KV("suppressed", *suppressed));
        }
        // With the descriptor table full, the waiting connection would make the listener ready
        // again at once, and without a pause the server would spin on the same error.
        s.accept_pause.emplace(R::timer(kAcceptPause));
        // Registers the waker of the pause.
        (void)s.accept_pause->poll(cx);
        return;
      }
      s.pending_connections.push(Handshake(socket::SamSocket<R>(std::move(connection->first), s.log)));
    }
  }

  // An output without a value carries no session id, so nothing can be released here. That is why
  // session tasks are wrapped in `Guarded` with a fallback that supplies the id.
  void task_failed(std::string_view which) {
    if (const auto suppressed = state_->task_failure_log.admit(state_->started.elapsed())) {
      KLOG_WARN(kTarget, "sam task ended abnormally", KV("task", which), KV("suppressed", *suppressed));
    }
  }

  // 4. Finished handshakes.
  void finished_handshakes(korvalen_base::task::Context& cx) {
    for (;;) {
      auto next = state_->pending_connections.poll_next(cx);
      if (next.is_pending()) return;
      auto output = next.take();
      if (!output) {
        task_failed("pending connection");
        continue;
      }
      // A handshake that ended in an error named no usable request, so no table has an entry for
      // it and there is nothing to undo.
      if (!output->ok()) {
        KORVALEN_SAM_LOG(log(), korvalen_base::log::Level::Trace, kTarget, "failed to accept samv3 client connection",
                         KV("error", output->error()));
        continue;
      }
      auto kind = std::move(*output).value();
      std::visit(error::Overloaded{
                     [&](typename Kind::CreateSession& create) { create_session(std::move(create)); },
                     [&](typename Kind::StreamConnect& connect) { stream_connect(std::move(connect)); },
                     [&](typename Kind::StreamAccept& accept) {
                       auto id = accept.session_id;
                       if (auto refused = send_to_session(id, Command{typename Command::Accept{
                                                                  std::move(accept.socket), std::move(accept.options)}})) {
                         KORVALEN_SAM_LOG(log(), korvalen_base::log::Level::Warn, kTarget,
                                          "failed to send `STREAM ACCEPT` to active session", KV("session_id", id),
                                          KV("error", debug(*refused)));
                       }
                     },
                     [&](typename Kind::StreamForward& forward) {
                       auto id = forward.session_id;
                       if (auto refused = send_to_session(
                               id, Command{typename Command::Forward{std::move(forward.socket), forward.port,
                                                                     std::move(forward.options)}})) {
                         KORVALEN_SAM_LOG(log(), korvalen_base::log::Level::Warn, kTarget,
                                          "failed to send `STREAM FORWARD` to active session", KV("session_id", id),
                                          KV("error", debug(*refused)));
                       }
                     },
                 },
                 kind.value);
    }
  }

  // Checks run in the order key, id, destination, and the first that fails decides the reply; a
  // request with both a used id and a used destination gets DUPLICATE_ID. The tables are changed
  // only after the last possible refusal, so an early return leaves nothing to release.
  void create_session(typename Kind::CreateSession create) {
    auto& s = *state_;
    constexpr auto kWarn = korvalen_base::log::Level::Warn;
    // Only an Ed25519 destination whose key is the given seed's can sign what peers accept.
    const auto& keys = create.destination;
    const auto& verifying = keys.destination.verifying_key();
    // The null test must come before the comparison, which dereferences the signing key.
    // `SamSession::create` later uses that key with no test of its own and depends on this one.
    if (verifying.kind() != crypto::SigningPublicKey::Kind::Ed25519 || !keys.signing_key ||
        !(verifying == keys.signing_key->public_key())) {
      KORVALEN_SAM_LOG(log(), kWarn, kTarget, "destination key doesn't match its signing key",
                       KV("session_id", create.session_id));
      write_final_reply(std::move(create.socket), "SESSION STATUS RESULT=INVALID_KEY\n");
      return;
    }
    const auto& id = create.session_id;
    // Pending ids count as taken as well; otherwise two clients could both be building tunnels for
    // the same id, and the later entry would replace the earlier one.
    if (s.active_sessions.contains(id) || s.pending_sessions.contains(id)) {
      KORVALEN_SAM_LOG(log(), kWarn, kTarget, "duplicate session id", KV("session_id", id));
      write_final_reply(std::move(create.socket), "SESSION STATUS RESULT=DUPLICATE_ID\n");
      return;
    }
    // Copied out now because `keys` only refers to `create.destination`, which is moved into the
    // pending session before the id is stored in the tables at the end.
    const auto destination_id = keys.destination.id();
    if (s.destinations.contains(destination_id)) {
      KORVALEN_SAM_LOG(log(), kWarn, kTarget, "duplicate destination", KV("destination_id", destination_id));
      write_final_reply(std::move(create.socket), "SESSION STATUS RESULT=DUPLICATE_DEST\n");
      return;
    }
    KORVALEN_SAM_LOG(log(), korvalen_base::log::Level::Info, kTarget, "start constructing new session",
                     KV("session_id", id), KV("destination_id", destination_id),
                     KV("version", create.version.to_string()));
    auto pool = s.handles.tunnel_manager.create_tunnel_pool(pending::session::session_pool_config(id));
    if (!pool.ok()) {
      KORVALEN_SAM_LOG(log(), kWarn, kTarget, "failed to create tunnel pool for session", KV("session_id", id),
                       KV("error", pool.error()));
      return;
    }
    // The receiver travels with the pending session into the active one, while the sender waits in
    // `pending_sessions`. Promotion can then move the sender across without making a new channel.
    auto [commands_tx, commands_rx] = channel::session_command_channel<R>();
    auto session_id = id;
    PendingSession pending(typename PendingSession::Parts{
        std::move(create.socket), std::move(create.destination), session_id, create.session_kind,
        std::move(create.options), std::move(commands_rx), s.datagram_tx, std::move(pool).value(), s.handles.netdb,
        s.handles.address_book, s.handles.events, s.handles.profile_storage});
    s.pending_sessions.insert_or_assign(session_id, std::move(commands_tx));
    // The fallback turns an abnormal end into an ordinary failed output under the same id, so the
    // failure branch of `finished_pending_sessions` can free the id and the destination.
    s.pending_session_tasks.push(Guarded(std::move(pending), [session_id] {
      return PendingOutput{pending::session::PendingSessionFailed{session_id, error::Error::custom("task failed")}};
    }));
    s.destinations.insert(destination_id);
    s.session_destinations.insert_or_assign(session_id, destination_id);
  }

  void stream_connect(typename Kind::StreamConnect connect) {
    auto& s = *state_;
    auto id = connect.session_id;
    // Moves the socket and the options out of `connect`, so it may run once at most; each branch
    // below that calls it returns straight away.
    auto send = [&](primitives::DestinationId remote) {
      if (auto refused = send_to_session(id, Command{typename Command::Connect{
                                                 std::move(connect.socket), std::move(remote), std::move(connect.options)}})) {
        KORVALEN_SAM_LOG(log(), korvalen_base::log::Level::Warn, kTarget,
                         "failed to send `STREAM CONNECT` to active session", KV("session_id", id),
                         KV("error", debug(*refused)));
      }
    };
    auto& host = connect.host.value;
    // A base32 name already holds the destination hash, so it needs no address book, and neither
    // does a full destination. Only a plain host name takes the detour through a look-up task.
    if (auto* b32 = std::get_if<parser::HostKind::B32Host>(&host)) return send(b32->destination);
    if (auto* full = std::get_if<parser::HostKind::Destination>(&host)) return send(full->destination.id());
    auto& name = std::get<parser::HostKind::Host>(host).host;
    if (!s.handles.address_book) {
      KORVALEN_SAM_LOG(log(), korvalen_base::log::Level::Warn, kTarget,
                       "host lookup requested but address book not specified", KV("session_id", id), KV("host", name));
      return;
    }
    KORVALEN_SAM_LOG(log(), korvalen_base::log::Level::Trace, kTarget, "resolve host", KV("session_id", id),
                     KV("host", name));
    // The session is not looked up yet. That happens once the name is resolved, since the session
    // may end in the meantime.
    s.resolve_tasks.push(ResolveHost(s.handles.address_book, name,
                                     HostLookup{id, std::move(connect.socket), std::move(connect.options), {}}));
  }

  // Client datagrams to their sessions, and the sessions' datagrams to their clients. True when
  // the UDP socket failed, which ends the server.
  bool relay_datagrams(korvalen_base::task::Context& cx) {
    auto& s = *state_;
    auto received = s.relay.poll_receive(cx, [&](parser::ClientDatagram&& datagram) -> std::optional<std::string_view> {
      auto id = primitives::Str::from(datagram.session_id);
      // The command waits in the session's queue after this callback returns, so it takes its own
      // copy of the payload.
      std::vector<std::uint8_t> payload(datagram.payload.begin(), datagram.payload.end());
      if (auto refused = send_to_session(
              id, Command{typename Command::SendDatagram{std::move(datagram.destination), std::move(payload)}})) {
        return debug(*refused);
      }
      return std::nullopt;
    });
    // Receiving becomes ready only on a socket failure. Unlike an accept error, which pauses and
    // retries, this is final.
    if (received.is_ready()) {
      KLOG_ERROR(kTarget, "sam udp socket failed, shutting down sam server");
      return true;
    }
    (void)s.relay.poll_send(cx);  // never ready: the server holds a sender of the channel
    return false;
  }

  // Offers a command to an active session without waiting; a refused command is dropped, and
  // with it the client connection it carries.
  std::optional<SendRefused> send_to_session(const primitives::Str& id, Command command) {
    // Pending sessions are not searched, so a command for one is refused as `DoesntExist` although
    // its id is already reserved.
    auto found = state_->active_sessions.find(id);
    if (found == state_->active_sessions.end()) return SendRefused::DoesntExist;
    if (auto refused = found->second.try_send(std::move(command))) {
      // Every refusal other than a full queue is reported as `Closed`, as can happen between a
      // session's end and the moment `ended_sessions` erases its entry.
      return refused->is_full() ? SendRefused::Full : SendRefused::Closed;
    }
    return std::nullopt;
  }

  // Frees the destination so that a later SESSION CREATE can use it again. An unknown id is
  // ignored. The set is cleared first because `found->second` is gone once the map entry is
  // erased.
  void release(const primitives::Str& id) {
    auto& s = *state_;
    if (auto found = s.session_destinations.find(id); found != s.session_destinations.end()) {
      s.destinations.erase(found->second);
      s.session_destinations.erase(found);
    }
  }

  // 5. Finished pending sessions.
  void finished_pending_sessions(korvalen_base::task::Context& cx) {
    auto& s = *state_;
    for (;;) {
      auto next = s.pending_session_tasks.poll_next(cx);
      if (next.is_pending()) return;
      auto output = next.take();
      if (!output) {
        task_failed("pending session");
        continue;
      }
      // Copied before the output is taken apart, because the context that holds the id is moved
      // into the session below.
      const auto id = output->session_id();
      if (auto* failed = std::get_if<pending::session::PendingSessionFailed>(&output->value)) {
        KLOG_WARN(kTarget, "failed to create tunnel pool for session", KV("session_id", id),
                  KV("error", failed->error));
        s.pending_sessions.erase(id);
        release(id);
        continue;
      }
      auto& context = std::get<pending::session::SamSessionContext<R>>(output->value);
      // `extract` removes the entry and hands over its sender in one step, so the id is never in
      // both maps.
      auto sender = s.pending_sessions.extract(id);
      if (sender.empty()) {
        KLOG_WARN(kTarget, "pending session doesn't exist", KV("session_id", id));
        release(id);
        continue;
      }
      auto session = Session::create(std::move(context), s.handles.metrics);
      // The OK reply that `Session::create` queued is written by the session's own task, started
      // on the next line. A client that has read it and opens a STREAM connection therefore finds
      // the id active.
      s.active_sessions.insert_or_assign(id, std::move(sender.mapped()));
      s.session_tasks.push(Guarded(std::move(session), [id] { return id; }));
      // Counts active sessions only. The matching decrement in `ended_sessions` depends on an
      // entry really being erased, so the two stay paired.
      s.handles.metrics.gauge(metrics::kSamSessionCount).increment(1);
    }
  }

  // 6. Ended sessions.
  void ended_sessions(korvalen_base::task::Context& cx) {
    auto& s = *state_;
    for (;;) {
      auto next = s.session_tasks.poll_next(cx);
      if (next.is_pending()) return;
      // The id comes from the session's normal output or, after an abnormal end, from the
      // `Guarded` fallback; both take the same path, so the id and destination are freed either
      // way.
      auto id = next.take();
      if (!id) {
        task_failed("session");
        continue;
      }
      KLOG_INFO(kTarget, "session terminated", KV("session_id", *id));
      if (s.active_sessions.erase(*id) > 0) s.handles.metrics.gauge(metrics::kSamSessionCount).decrement(1);
      release(*id);
    }
  }

  // 7. Finished host look-ups.
  void finished_host_lookups(korvalen_base::task::Context& cx) {
    auto& s = *state_;
    for (;;) {
      auto next = s.resolve_tasks.poll_next(cx);
      if (next.is_pending()) return;
      auto lookup = next.take();
      if (!lookup) {
        task_failed("host lookup");
        continue;
      }
      if (!lookup->destination_id) {
        KORVALEN_SAM_LOG(log(), korvalen_base::log::Level::Debug, kTarget, "failed to resolve host",
                         KV("session_id", lookup->session_id));
        // The session never saw this request, so the server answers the client itself and gives up
        // the socket with the reply.
        write_final_reply(std::move(*lookup->socket), "STREAM STATUS RESULT=I2P_ERROR\n");
        continue;
      }
      const auto id = lookup->session_id;
      // If the session ended while the name was being resolved, the command is refused here and
      // the client's socket is dropped with it.
      if (auto refused = send_to_session(id, Command{typename Command::Connect{std::move(*lookup->socket),
                                                                                std::move(*lookup->destination_id),
                                                                                std::move(lookup->options)}})) {
        KORVALEN_SAM_LOG(log(), korvalen_base::log::Level::Warn, kTarget,
                         "failed to send `STREAM CONNECT` to active session", KV("session_id", id),
                         KV("error", debug(*refused)));
      }
    }
  }

  std::unique_ptr<State> state_;
};

}  // namespace korvalen_core::sam
