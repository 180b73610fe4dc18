/*
 * Starts a real transport on a port chosen by the system and splits it between a spawned task and
 * the test. start_endpoint binds first, writes the bound port into the router info, then builds
 * the transport and hands it to DriveTransport. The test keeps the other ends of the channels: it
 * dials and stops the task through senders and reads subsystem events from receivers. The event
 * list is shared by both sides under one mutex. test_message and payload_matches work as a pair,
 * with the payload computed from the message id so that a receiver needs no copy of what was sent.
 */
#pragma once
// One NTCP2 endpoint for the tests, on either runtime: a router context, a subsystem handle with
// the two registered channels (tunnel manager first, network database second) whose receivers
// the test reads, and the transport, driven by a task of its own that accepts every handshaken
// connection (or rejects them), dials on request and records every transport event.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/transport/ntcp2/tests/fixtures.hpp"
#include "korvalen-core/transport/ntcp2/transport.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::transport::ntcp2::testing {

using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Unit;

// Settings for one endpoint. The network id goes into both the signed router info and the router
// context, so the two agree; accept decides how the driving task answers each established
// connection.
struct EndpointConfig {
  korvalen_base::net::IpAddr host = korvalen_base::net::IpAddr::loopback_v4();
  bool allow_local = true;
  bool accept = true;
  std::uint8_t net_id = 2;
  Ntcp2Limits limits = {};
};

// What the test holds of a running endpoint.
struct EndpointHandle {
  TestRouter router;
  subsystem::EventReceiver tunnel_rx;
  subsystem::EventReceiver netdb_rx;
  korvalen_base::task::Sender<primitives::RouterInfo> dial;
  korvalen_base::task::OneshotSender<Unit> stop;
  std::shared_ptr<std::mutex> events_lock;
  std::shared_ptr<std::vector<TransportEvent>> events;
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder;

  // Copies the list under the lock, so a test can walk the result while the driving task goes on
  // adding events.
  std::vector<TransportEvent> snapshot() const {
    std::lock_guard guard(*events_lock);
    return *events;
  }
  // Picks the events of one kind out of a snapshot, in the order they were recorded. V has to be
  // one of the alternatives of the event's variant, or std::get_if does not compile.
  template <class V>
  std::vector<V> events_of() const {
    std::vector<V> out;
    for (const auto& e : snapshot()) {
      if (const auto* v = std::get_if<V>(&e.value)) out.push_back(*v);
    }
    return out;
  }
};

// The future that owns the transport once it is spawned. It finishes when stop becomes ready or
// when the transport's event stream ends.
template <class R>
struct DriveTransport {
  using Output = Unit;
  std::unique_ptr<Ntcp2Transport<R>> transport;
  korvalen_base::task::Receiver<primitives::RouterInfo> dial;
  korvalen_base::task::OneshotReceiver<Unit> stop;
  std::shared_ptr<std::mutex> lock;
  std::shared_ptr<std::vector<TransportEvent>> events;
  bool accept;
  // Keeps the event manager alive: its handle clones read its counters.
  std::shared_ptr<void> keep;

  // Each poll looks at stop first, then empties the dial queue, then drains the transport. Dialing
  // before draining lets the same poll drive the new connections.
  korvalen_base::task::Poll<Unit> poll(Context& cx) {
    if (stop.poll(cx).is_ready()) return Unit{};
    for (;;) {
      auto next = dial.poll_recv(cx);
      // A closed dial channel leaves this loop just as an empty one does, so an endpoint that can
      // no longer dial still serves its connections.
      if (next.is_pending() || !next->has_value()) break;
      transport->connect(std::move(**next));
    }
    for (;;) {
      auto event = transport->poll_next(cx);
      // The task goes to sleep only once the transport has nothing more to give. Returning earlier
      // could leave a ready event waiting without a wake-up.
      if (event.is_pending()) return korvalen_base::task::Pending;
      if (!event->has_value()) return Unit{};
      // est points into the event, so the answer must be given before the event is moved into the
      // list. It also means that a test which sees the connection recorded knows it has been
      // accepted or rejected.
      if (const auto* est = std::get_if<TransportEvent::ConnectionEstablished>(&(*event)->value)) {
        if (accept) {
          transport->accept(est->router_id);
        } else {
          transport->reject(est->router_id);
        }
      }
      // The lock covers the push alone and is not held while the transport is polled, so a
      // snapshot waits briefly at most.
      std::lock_guard guard(*lock);
      events->push_back(std::move(**event));
    }
  }
};

// Puts the manager behind a shared pointer that can be stored as shared_ptr<void>. The pointer
// remembers the real type, so the manager is still destroyed properly.
template <class R>
struct EventManagerHolder {
  explicit EventManagerHolder(events::EventManager<R> m) : manager(std::move(m)) {}
  events::EventManager<R> manager;
};

// Binds, builds and spawns an endpoint on the calling task's scheduler (host).
template <class R>
Async<EndpointHandle> start_endpoint(EndpointConfig config) {
  // The router starts without an address because its port is not known until the listener is
  // bound.
  auto router = make_router({.seed = std::nullopt, .net_id = config.net_id, .address = std::nullopt});
  // Port 0 lets the system pick a free port, so endpoints can run side by side. The key and iv are
  // the router's own and must match those in its published address, or dialers could not complete
  // a handshake.
  config::Ntcp2Config ntcp2{0, config.host, true, crypto::SecretBytes<32>(router.ntcp2_key.bytes()), router.iv};
  auto context = co_await Ntcp2Transport<R>::initialize(ntcp2);
  if (!context) throw std::runtime_error("bind failed");
  // Must come before the router context is created below, which is given router.bytes: this call
  // signs the info again with the real port.
  router.set_address(korvalen_base::net::SocketAddr(config.host, context->local_address.port()));

  auto storage = profile::ProfileStorage<R>::create({}, {});
  auto events = events::EventManager<R>::create(std::nullopt);
  auto holder = std::make_shared<EventManagerHolder<R>>(std::move(events.manager));
  auto recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  auto ctx = router_context::RouterContext<R>::create(storage, router.info.identity.id(), router.bytes,
                                                      router.ntcp2_key, router.signing_key, config.net_id,
                                                      events.handle,
                                                      korvalen_base::metrics::MetricsHandle::for_recorder(recorder));

  subsystem::SubsystemHandle subsystems;
  auto [tunnel_tx, tunnel_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(subsystem::kSubsystemChannelCapacity);
  auto [netdb_tx, netdb_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(subsystem::kSubsystemChannelCapacity);
  subsystems.add_subsystem(std::move(tunnel_tx));
  subsystems.add_subsystem(std::move(netdb_tx));

  // Moves the bound context into the transport, so its local address has to be read before this
  // point.
  auto transport = std::make_unique<Ntcp2Transport<R>>(std::move(*context), config.allow_local, ctx,
                                                       std::move(subsystems), config.limits);
  auto [dial_tx, dial_rx] = korvalen_base::task::channel<primitives::RouterInfo>(16);
  auto [stop_tx, stop_rx] = korvalen_base::task::oneshot<Unit>();
  auto lock = std::make_shared<std::mutex>();
  auto log = std::make_shared<std::vector<TransportEvent>>();
  // The task and the returned handle get the same lock and list, and the shared pointers keep both
  // alive whichever side ends first.
  R::spawn(DriveTransport<R>{std::move(transport), std::move(dial_rx), std::move(stop_rx), lock, log, config.accept,
                             holder});
  co_return EndpointHandle{std::move(router), std::move(tunnel_rx), std::move(netdb_rx), std::move(dial_tx),
                           std::move(stop_tx), lock, log, recorder};
}

// The next event of a subsystem channel, skipping nothing.
inline auto next_event(subsystem::EventReceiver& rx) { return rx.recv(); }

// A short-form Data message with a recognisable payload.
template <class R>
std::vector<std::uint8_t> test_message(std::uint32_t id, std::size_t payload_len) {
  std::vector<std::uint8_t> payload(payload_len);
  // The byte at i is (id * 7 + i) modulo 256: id 3 gives 21, 22, 23 and so on, and id 37 starts at
  // 259 - 256 = 3.
  for (std::size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<std::uint8_t>(id * 7 + i);
  return *i2np::MessageBuilder::short_form()
              .with_message_type(i2np::MessageType::Data)
              .with_message_id(id)
              .with_expiration(R::time_since_epoch() + std::chrono::seconds(60))
              .with_payload(payload)
              .build();
}

// Recomputes the payload from the id the message carries. The length is compared first, which
// keeps the indexing in range. A wrong id with its own matching payload would pass, so callers
// check the id separately.
inline bool payload_matches(const i2np::Message& m, std::size_t payload_len) {
  if (m.payload.size() != payload_len) return false;
  for (std::size_t i = 0; i < payload_len; ++i) {
    if (m.payload[i] != static_cast<std::uint8_t>(m.message_id * 7 + i)) return false;
  }
  return true;
}

}  // namespace korvalen_core::transport::ntcp2::testing
