// The SSU2 socket's datagram path on the simulated runtime: what any host on the internet can
// send it. The input is a run of records: a kind byte, a 16-bit length, the bytes. Kinds:
//   0: a raw datagram from the record's source host (the first byte picks one of 16);
//   1: a TokenRequest to the id in the record's first eight bytes (answered with a Retry to
//      its sender, with no state kept);
//   2: the record's bytes behind a header of that id, protected with the socket's intro key;
//   3: virtual time passes (the record's first byte in seconds: handshake deadlines).
// The socket must never end, stay within its handshake caps, answer no source with more than
// three times what it sent, and free every connection id once the deadlines have passed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/transport/ssu2/message/handshake.hpp"
#include "korvalen-core/transport/ssu2/socket/socket.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::transport;
using namespace korvalen_core::transport::ssu2;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::SimRuntime;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using R = SimRuntime;

constexpr Ssu2Limits kLimits{.max_pending_inbound = 16, .max_pending_inbound_per_source = 4};

struct Box {
  std::optional<Ssu2Socket<R>> socket;
  bool ended = false;
};

struct DriveSocket {
  using Output = Unit;
  std::shared_ptr<Box> box;
  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto next = box->socket->poll_next(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      if (!next->has_value()) {
        box->ended = true;
        return Unit{};
      }
    }
  }
};

// One source host's socket: sends what it is given, counts what comes back.
struct Source {
  std::optional<R::UdpSocket> socket;
  std::size_t sent = 0;
  std::size_t received = 0;
};

struct Pump {
  using Output = Unit;
  std::shared_ptr<Source> source;
  std::vector<std::uint8_t> datagram;
  SocketAddr target;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(4096);
  bool sent = false;
  Poll<Unit> poll(Context& cx) {
    if (!sent) {
      if (source->socket->poll_send_to(cx, datagram, target).is_pending()) return korvalen_base::task::Pending;
      source->sent += datagram.size();
      sent = true;
    }
    for (;;) {
      auto got = source->socket->poll_recv_from(cx, buffer);
      if (got.is_pending() || !got->has_value()) return Unit{};
      source->received += (*got)->first;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvalen_runtime::sim::Simulation sim(1);
  sim.set_wall_clock_start(std::chrono::seconds(1'700'000'000));
  auto& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  const SocketAddr target(host.ip(), 9000);
  const auto bind = [](SocketAddr at) -> korvalen_base::task::Async<std::optional<R::UdpSocket>> {
    auto bound = R::UdpSocket::bind(at);
    co_return co_await bound;
  };
  auto socket = host.block_on(bind(target));
  if (!socket || !*socket) std::abort();
  std::vector<std::shared_ptr<Source>> sources;
  std::vector<korvalen_runtime::sim::Host*> source_hosts;
  for (std::uint8_t i = 0; i < 16; ++i) {
    auto& source_host = sim.add_host(IpAddr::v4(10, 0, 1, static_cast<std::uint8_t>(i + 1)));
    auto bound = source_host.block_on(bind(SocketAddr(source_host.ip(), 7000)));
    if (!bound || !*bound) std::abort();
    sources.push_back(std::make_shared<Source>(Source{std::move(**bound)}));
    source_hosts.push_back(&source_host);
  }

  auto router = ssu2::testing::make_router(2, target);
  auto storage = profile::ProfileStorage<R>::create({}, {});
  auto events = events::EventManager<R>::create(std::nullopt);
  auto context = router_context::RouterContext<R>::create(
      storage, router.info.identity.id(), router.bytes, router.static_key, router.signing_key, 2, events.handle,
      korvalen_base::metrics::MetricsHandle::for_recorder(std::make_shared<korvalen_base::metrics::Recorder>()));
  auto box = std::make_shared<Box>();
  box->socket.emplace(std::move(**socket), router.static_key, router.intro_key, subsystem::SubsystemHandle(), context,
                      /*allow_local=*/true, kLimits);
  host.spawn(DriveSocket{box});

  const std::span<const std::uint8_t> input(data, size);
  std::size_t at = 0;
  std::uint8_t source = 0;
  while (at + 3 <= input.size()) {
    const std::uint8_t kind = input[at] % 4;
    const std::size_t len =
        std::min<std::size_t>((std::size_t{input[at + 1]} << 8) | input[at + 2], input.size() - at - 3);
    const auto body = input.subspan(at + 3, std::min<std::size_t>(len, kReadBufferLen));
    at += 3 + len;
    std::vector<std::uint8_t> datagram;
    std::uint64_t id = 0;
    for (std::size_t b = 0; b < 8 && b < body.size(); ++b) id |= std::uint64_t{body[b]} << (8 * b);
    switch (kind) {
      case 0:
        if (!body.empty()) source = body[0] % 16;
        datagram.assign(body.begin(), body.end());
        break;
      case 1: {
        PacketEntropy entropy{static_cast<std::uint32_t>(id), 1'700'000'000, std::vector<std::uint8_t>(8, 1)};
        datagram = build_token_request(id, id ^ 1, 2, router.intro_key, entropy);
        break;
      }
      case 2:
        // Bytes 8-15 of the record become the packet number, type and flags.
        datagram.assign(body.begin(), body.end());
        if (datagram.size() < kShortHeaderLen + 24) datagram.resize(kShortHeaderLen + 24, 0);
        put_u64_le(datagram.data(), id);
        apply_header_masks(datagram, router.intro_key, router.intro_key);
        break;
      case 3:
        sim.run_for(std::chrono::seconds(body.empty() ? 1 : body[0] % 32));
        continue;
    }
    source_hosts[source]->spawn(Pump{sources[source], std::move(datagram), target});
    sim.run_for(std::chrono::milliseconds(2));
    if (box->ended) std::abort();
    const auto& s = *box->socket;
    if (s.num_pending_inbound() > kLimits.max_pending_inbound) std::abort();
  }
  sim.run_for(std::chrono::milliseconds(50));
  for (const auto& src : sources) {
    if (src->received > 3 * src->sent) std::abort();
  }
  // Every handshake has a deadline; afterwards no connection id is left.
  sim.run_for(std::chrono::seconds(20));
  if (box->ended || box->socket->num_sessions() != 0 || box->socket->num_pending_inbound() != 0) std::abort();
  box->socket.reset();
  return 0;
}
