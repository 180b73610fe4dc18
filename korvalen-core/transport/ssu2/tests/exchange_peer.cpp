// One router of the three-process exchange (exchange_processes.py starts three of them): a
// transport manager with only the SSU2 transport on 127.0.0.1, on the production runtime.
//
//   ssu2_exchange_peer DIR INDEX ROUTERS MESSAGES
//
// It writes its router info to DIR/router-INDEX.info, reads the others' as they appear, dials
// every router with a higher index, and sends MESSAGES I2NP messages of mixed sizes to each
// peer. The sessions resend nothing, and two bursts at once could overrun a receiver's socket
// buffer, so each receiver lets one sender at a time send about kWindowBytes: in small messages
// of its own it reports how many it has from that sender and up to which index it may send,
// and grants the next sender once all of a grant has arrived. Every received message is checked
// against the series (exactly once, intact).
// When a router has everything and all it sent is acknowledged it writes DIR/done-INDEX; it
// goes on answering until every router is done, prints its counts and ends with 0, or with 1
// when the time runs out or anything arrived twice or altered.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/transport/ssu2/tests/manager_side.hpp"
#include "korvalen-core/transport/ssu2/tests/exchange.hpp"
#include "korvalen-core/transport/testing/async_manager.hpp"
#include "korvalen-core/transport/testing/async_ssu2.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace korvalen_core::transport::ssu2::testing {
namespace {

using namespace std::chrono_literals;
using R = korvalen_runtime::runtime::AsyncRuntime;
using korvalen_base::task::Duration;

constexpr std::size_t kWindowBytes = 32 * 1024;
constexpr Duration kAckInterval = 20ms;
constexpr Duration kRunLimit = 180s;
constexpr std::uint32_t kAckIds = 0x80000000u;  // acknowledgement ids count up from here

struct Peer {
  explicit Peer(primitives::RouterId router_id) : id(std::move(router_id)) {}
  primitives::RouterId id;
  std::size_t index = 0;
  bool connected = false;
  std::uint32_t sent = 0;
  std::uint32_t acked = 0;  // how many of ours the peer reports
  std::uint32_t limit = 0;  // we may send the messages below this index
  std::uint32_t granted = 0;  // the peer may send us those below this index
  std::map<std::uint32_t, std::size_t> received;  // message index -> times
  std::size_t corrupted = 0;
  std::uint32_t reported = 0;  // the count of our last acknowledgement
  std::optional<R::Instant> last_ack;
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::rename(temporary, path);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::vector<std::uint8_t> ack_message(std::uint32_t id, std::uint32_t count, std::uint32_t granted,
                                      Duration expiration) {
  std::vector<std::uint8_t> payload{'A', 'C', 'K', 0, 0, 0, 0, 0, 0, 0, 0};
  put_u32_be(payload.data() + 3, count);
  put_u32_be(payload.data() + 7, granted);
  return *i2np::MessageBuilder::short_form()
              .with_message_type(i2np::MessageType::DeliveryStatus)
              .with_message_id(id)
              .with_expiration(expiration)
              .with_payload(payload)
              .build();
}

struct Run {
  std::filesystem::path dir;
  std::size_t index;
  std::size_t routers;
  std::uint32_t messages;
};

korvalen_base::task::Async<int> run(Run args) {
  auto side = co_await transport::testing::start_side<R>(korvalen_base::net::IpAddr::loopback_v4(),
                                                          static_cast<std::uint8_t>(60 + args.index));
  write_file(args.dir / ("router-" + std::to_string(args.index) + ".info"), side->router.bytes);
  const auto expiration = R::time_since_epoch() + 24h;
  const auto started = R::now();

  // The others' router infos, as they appear.
  std::map<std::size_t, Peer> peers;
  while (peers.size() + 1 < args.routers) {
    for (std::size_t j = 0; j < args.routers; ++j) {
      if (j == args.index || peers.contains(j)) continue;
      const auto path = args.dir / ("router-" + std::to_string(j) + ".info");
      if (!std::filesystem::exists(path)) continue;
      auto info = primitives::RouterInfo::parse(read_file(path));
      if (!info) {
        std::fprintf(stderr, "router %zu: unreadable router info of %zu\n", args.index, j);
        co_return 1;
      }
      Peer peer(info->identity.id());
      peer.index = j;
      side->table->insert(std::move(*info));
      peers.emplace(j, std::move(peer));
    }
    if (started.elapsed() > 30s) {
      std::fprintf(stderr, "router %zu: router infos missing\n", args.index);
      co_return 1;
    }
    auto wait = R::delay(20ms);
    co_await wait;
  }
  for (auto& [j, peer] : peers) {
    if (j > args.index && !side->tunnel->connect(peer.id)) co_return 1;
  }

  std::uint32_t next_ack_id = kAckIds;
  std::optional<std::size_t> holder;  // the peer that holds our grant
  const auto position = [&](std::size_t j) {
    return static_cast<std::size_t>(std::distance(peers.begin(), peers.find(j)));
  };
  std::size_t sessions_ended = 0;
  bool done_written = false;
  for (;;) {
    // Everything the service has: connections, the peers' messages and acknowledgements.
    korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
    for (;;) {
      auto next = side->tunnel->poll_next(cx);
      if (next.is_pending() || !next->has_value()) break;
      auto& value = (*next)->value;
      const auto peer_of = [&](const primitives::RouterId& id) -> Peer* {
        for (auto& [j, peer] : peers) {
          if (peer.id == id) return &peer;
        }
        return nullptr;
      };
      if (auto* up = std::get_if<SubsystemEvent::ConnectionEstablished>(&value)) {
        if (Peer* peer = peer_of(up->router_id)) peer->connected = true;
      } else if (auto* down = std::get_if<SubsystemEvent::ConnectionClosed>(&value)) {
        if (Peer* peer = peer_of(down->router_id)) peer->connected = false;
        // Once we are done, a peer that has seen everyone done may already be leaving.
        if (!done_written) ++sessions_ended;
      } else if (auto* batch = std::get_if<SubsystemEvent::I2np>(&value)) {
        for (auto& [from, message] : batch->messages) {
          Peer* peer = peer_of(from);
          if (peer == nullptr) continue;
          if (message.message_type == i2np::MessageType::DeliveryStatus) {
            const auto& p = message.payload;
            if (p.size() == 11 && p[0] == 'A') {
              peer->acked = std::max(peer->acked, get_u32(p.data() + 3));
              peer->limit = std::max(peer->limit, get_u32(p.data() + 7));
              continue;
            }
          }
          const std::uint32_t index = message.message_id - 1;
          if (message.message_type != i2np::MessageType::Data || index >= args.messages ||
              message.payload != exchange_payload(peer->index, args.index, index)) {
            ++peer->corrupted;
            continue;
          }
          ++peer->received[index];
        }
      }
    }

    // The next grant, once everything of the last one is here.
    const auto arrived = [&](const Peer& peer) { return peer.received.size() == peer.granted; };
    if (!holder || arrived(peers.at(*holder))) {
      for (std::size_t step = 1; step <= peers.size(); ++step) {
        auto it = peers.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(((holder ? position(*holder) : 0) + step) % peers.size()));
        Peer& next = it->second;
        if (!next.connected || next.granted == args.messages) continue;
        std::size_t bytes = 0;
        do {
          bytes += exchange_payload_len(next.index, args.index, next.granted);
          ++next.granted;
        } while (next.granted < args.messages &&
                 bytes + exchange_payload_len(next.index, args.index, next.granted) <= kWindowBytes);
        next.last_ack.reset();
        holder = it->first;
        break;
      }
    }

    bool all_in = true;
    for (auto& [j, peer] : peers) {
      if (!peer.connected) {
        all_in = false;
        continue;
      }
      // Our count of the peer's messages and its grant, when either changed or now and then (a
      // report can be lost).
      const auto count = static_cast<std::uint32_t>(peer.received.size());
      if (peer.granted > 0 && (count != peer.reported || !peer.last_ack || peer.last_ack->elapsed() >= kAckInterval)) {
        if (side->tunnel->send(peer.id, ack_message(next_ack_id, count, peer.granted, expiration)).ok()) {
          ++next_ack_id;
          peer.reported = count;
          peer.last_ack = R::now();
        }
      }
      while (peer.sent < peer.limit && peer.sent < args.messages) {
        if (!side->tunnel->send(peer.id, exchange_message(args.index, j, peer.sent, expiration)).ok()) break;
        ++peer.sent;
      }
      all_in = all_in && peer.received.size() == args.messages && peer.acked == args.messages;
    }
    if (all_in && !done_written) {
      const std::uint8_t mark[] = {'1'};
      write_file(args.dir / ("done-" + std::to_string(args.index)), mark);
      done_written = true;
    }
    bool everyone_done = done_written;
    for (std::size_t j = 0; j < args.routers; ++j) {
      everyone_done = everyone_done && std::filesystem::exists(args.dir / ("done-" + std::to_string(j)));
    }
    if (everyone_done || started.elapsed() > kRunLimit) break;
    auto wait = R::delay(1ms);
    co_await wait;
  }

  int status = done_written ? 0 : 1;
  for (auto& [j, peer] : peers) {
    std::size_t twice = 0;
    for (const auto& [k, times] : peer.received) twice += times > 1 ? 1 : 0;
    std::printf("router %zu from %zu: received %zu of %u, twice %zu, corrupted %zu; sent %u, acknowledged %u\n",
                args.index, j, peer.received.size(), args.messages, twice, peer.corrupted, peer.sent, peer.acked);
    if (twice > 0 || peer.corrupted > 0) status = 1;
  }
  std::printf("router %zu: sessions ended %zu\n", args.index, sessions_ended);
  if (sessions_ended > 0) status = 1;
  std::fflush(stdout);
  side->tunnel.reset();
  side->netdb.reset();
  co_return status;
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2::testing

int main(int argc, char** argv) {
  using namespace korvalen_core::transport::ssu2::testing;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DIR INDEX ROUTERS MESSAGES\n", argv[0]);
    return 2;
  }
  Run args{argv[1], std::stoul(argv[2]), std::stoul(argv[3]), static_cast<std::uint32_t>(std::stoul(argv[4]))};
  korvalen_runtime::runtime::Executor executor(2);
  auto status = executor.block_on(run(args));
  executor.shutdown();
  return status.value_or(1);
}
