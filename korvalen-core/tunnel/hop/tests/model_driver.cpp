// Driver for the independent Python model: builds our own tunnels' requests, reads the replies
// the model writes, and runs the finished tunnels' ends on the model's data. One command per
// line on stdin, one JSON line per answer on stdout.
//   build out|in N          -> the build message, the hop and local keys
//   reply TYPE HEX          -> the finished tunnel's hops, or the outcome of every hop
//   router HASH HEX         -> the outbound tunnel's TunnelData messages for router delivery
//   tunnel HASH ID HEX      -> the same for tunnel delivery
//   data HEX                -> the messages the inbound tunnel takes from one TunnelData payload
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/hop/tests/hop_fixture.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/channel.hpp"

using namespace korvalen_core;
using namespace korvalen_core::tunnel::hop;
using namespace std::chrono_literals;
using korvalen_runtime::sim::SimRuntime;
namespace fixture = korvalen_core::tunnel::hop::testing;
using fixture::TestPoolContext;
using fixture::TestRouter;
using Pending = PendingTunnel<SimRuntime, TestPoolContext>;

namespace {

// Writes two lower-case digits per byte with the leading zero kept, so 0x0a gives "0a" and the
// text is twice as long as the input. Empty input gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Takes the text two digits at a time: "0aff" gives the bytes 0x0a and 0xff. The bound i + 1 <
// size keeps substr on whole pairs, so a last odd digit is dropped.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A rejection keeps its reply code, so a hop that answered 10 reads "rejected 10". Other tunnel
// errors share the text "invalid".
std::string outcome_text(const BuildOutcome& outcome) {
  if (std::holds_alternative<NoAnswer>(outcome)) return "none";
  if (std::holds_alternative<Accepted>(outcome)) return "accepted";
  const auto& e = std::get<korvalen_core::error::TunnelError>(outcome);
  if (const auto* r = std::get_if<korvalen_core::error::TunnelError::TunnelRejected>(&e.value())) {
    return fmt::format("rejected {}", r->reply);
  }
  return "invalid";
}

// State that one `build` leaves for the commands after it. `pending` is filled by `build` and used
// up by `reply`, which on success fills `out_tunnel` or `in_tunnel` according to `outbound`.
struct Session {
  TestRouter local{0x10};
  std::vector<TestRouter> routers;
  std::optional<Pending> pending;
  bool outbound = true;
  std::optional<OutboundTunnel<SimRuntime>> out_tunnel;
  std::optional<InboundTunnel<SimRuntime, TestPoolContext>> in_tunnel;
  // Keeps the sending half of the inbound tunnel's channel for as long as the session. Nothing is
  // sent through it, because `data` calls the tunnel directly.
  std::vector<korvalen_core::tunnel::MessageSender> senders;
};

}  // namespace

int main() {
  korvalen_runtime::sim::Simulation sim{11};
  // The answer to `build` reports this same second as "now", so the two numbers have to change
  // together.
  sim.set_wall_clock_start(1'900'000'037s);
  std::optional<Session> session;
  session.emplace();
  std::string line;
  while (std::getline(std::cin, line)) {
    auto& s = *session;
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "build") {
      std::string direction;
      std::size_t n = 0;
      in >> direction >> n;
      // The new session is built in the same storage, so `s` refers to it from here on. Routers,
      // tunnels and senders of the previous build are gone.
      session.emplace();
      s.outbound = direction == "out";
      // TestRouter fills its key with the seed and its hash with seed + 1, hence the step of two:
      // hop 0 gets 0x20 and 0x21, hop 1 gets 0x22 and 0x23. The answer below computes the secrets
      // with the same formula.
      for (std::size_t i = 0; i < n; ++i) s.routers.emplace_back(static_cast<std::uint8_t>(0x20 + 2 * i));
      TunnelBuildParameters<SimRuntime, TestPoolContext> p{"model", {}, OutboundBuild{}, s.local.noise, std::nullopt, 0x0a0b0c0d, {}};
      for (const auto& r : s.routers) p.hops.push_back(r.hop_spec());
      if (s.outbound) {
        p.kind = OutboundBuild{ids::TunnelId(555), fixture::filled(0xee), ids::TunnelId(666)};
      } else {
        p.kind = InboundBuild{ids::TunnelId(777), s.local.hash};
        auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(64);
        // The parameters take only the receiving half, so the sender is stored before this scope
        // ends.
        s.senders.push_back(std::move(tx));
        p.receiver = InboundReceiver<TestPoolContext>{std::move(rx), TestPoolContext{}};
      }
      auto created = s.outbound ? Pending::create_outbound(std::move(p)) : Pending::create_inbound(std::move(p));
      if (!created.ok()) {
        fmt::print("{{\"error\": \"{}\"}}\n", created.error().debug());
        std::fflush(stdout);
        // Skips the flush at the end of the loop, which is why this branch flushes itself. The
        // session stays without a pending tunnel.
        continue;
      }
      auto c = std::move(created).value();
      std::string hops;
      for (std::size_t i = 0; i < n; ++i) {
        hops += fmt::format("{}{{\"secret\": \"{}\", \"hash\": \"{}\"}}", i ? ", " : "",
                            hex(fixture::filled(static_cast<std::uint8_t>(0x20 + 2 * i))), hex(s.routers[i].hash));
      }
      // Printed before `c.pending` is moved into the session, since num_records() is read from it.
      // Doubled braces are fmt's escape for the literal braces of the JSON.
      fmt::print(
          "{{\"num_records\": {}, \"type\": {}, \"id\": {}, \"expiration\": {}, \"first_hop\": \"{}\", \"payload\": \"{}\", "
          "\"local_secret\": \"{}\", \"local_hash\": \"{}\", \"now\": 1900000037, \"hops\": [{}]}}\n",
          c.pending.num_records(), static_cast<unsigned>(i2np::message_type_to_u8(c.message.message_type)), c.message.message_id,
          std::chrono::duration_cast<std::chrono::seconds>(c.message.expiration).count(), hex(c.first_hop.to_bytes()),
          hex(c.message.payload), hex(fixture::filled(0x10)), hex(s.local.hash), hops);
      s.pending.emplace(std::move(c.pending));
    } else if (command == "reply") {
      unsigned type = 0;
      std::string payload;
      in >> type >> payload;
      auto message_type = i2np::message_type_from_u8(static_cast<std::uint8_t>(type));
      // A type number that maps to no message type becomes Data, and the message still goes to the
      // pending tunnel, which decides the outcome. The id 1 and the zero expiration are the same
      // for every reply.
      i2np::Message reply{message_type.value_or(i2np::MessageType::Data), 1, 0s, unhex(payload)};
      std::vector<std::string> hops;
      std::vector<std::string> outcomes;
      bool ok = false;
      // The reply handlers consume the pending tunnel, so it is moved out and the optional
      // cleared. Each build therefore takes one reply.
      auto pending = std::move(*s.pending);
      s.pending.reset();
      if (s.outbound) {
        auto r = Pending::on_outbound_build_reply(std::move(pending), std::move(reply));
        if ((ok = r.ok())) {
          // The router ids are collected before the next statement moves the tunnel into the
          // session.
          for (const auto& h : r.value().hops()) hops.push_back(hex(h.router_id().to_bytes()));
          s.out_tunnel.emplace(std::move(r).value());
        } else {
          for (const auto& [router, o] : r.error()) outcomes.push_back(outcome_text(o));
        }
      } else {
        auto r = Pending::on_inbound_build_reply(std::move(pending), std::move(reply));
        if ((ok = r.ok())) {
          for (const auto& h : r.value().hops()) hops.push_back(hex(h.router_id().to_bytes()));
          s.in_tunnel.emplace(std::move(r).value());
        } else {
          for (const auto& [router, o] : r.error()) outcomes.push_back(outcome_text(o));
        }
      }
      std::string list;
      for (const auto& x : ok ? hops : outcomes) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", x);
      fmt::print("{{\"ok\": {}, \"{}\": [{}]}}\n", ok ? "true" : "false", ok ? "hops" : "outcomes", list);
    } else if (command == "router" || command == "tunnel") {
      std::string hash;
      std::uint32_t tunnel_id = 0;
      std::string message;
      in >> hash;
      // Only tunnel delivery has an id between the hash and the message. It is read as decimal,
      // unlike the two hex fields around it.
      if (command == "tunnel") in >> tunnel_id;
      in >> message;
      const auto target = primitives::RouterId::from(unhex(hash));
      const auto bytes = unhex(message);
      auto sent = command == "router" ? s.out_tunnel->send_to_router(target, bytes)
                                      : s.out_tunnel->send_to_tunnel(target, ids::TunnelId(tunnel_id), bytes);
      if (!sent.ok()) {
        fmt::print("{{\"error\": \"{}\"}}\n", sent.error().debug());
      } else {
        std::string list;
        // The first hop is read before the loop below drains the messages with next().
        const auto first = hex(sent.value().first_hop().to_bytes());
        while (auto m = sent.value().next()) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", hex(*m));
        fmt::print("{{\"first_hop\": \"{}\", \"messages\": [{}]}}\n", first, list);
      }
    } else if (command == "data") {
      std::string payload;
      in >> payload;
      // Bypasses the channel and polling: the payload goes straight into the tunnel and the
      // finished messages come back from the call. If the payload completes none, the answer is an
      // empty list.
      auto r = s.in_tunnel->handle_tunnel_data(i2np::Message{i2np::MessageType::TunnelData, 1, 0s, unhex(payload)});
      if (!r.ok()) {
        fmt::print("{{\"error\": \"{}\"}}\n", r.error().debug());
      } else {
        std::string list;
        for (auto& m : r.value()) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", hex(i2np::Message::serialize_standard(m).value()));
        fmt::print("{{\"messages\": [{}]}}\n", list);
      }
    }
    // Stdout is normally block-buffered when it is a pipe. Without the flush, a peer that waits
    // for each answer before its next command would wait forever.
    std::fflush(stdout);
  }
  return 0;
}
