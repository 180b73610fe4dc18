// The inbound endpoint on any input: the first byte picks whether the rest is a raw TunnelData
// payload, or the plain data after the zero byte, which the harness checksums and layers under
// the tunnel's keys so that the item parser and the reassembly behind it are reached. One
// tunnel lives through the whole run; its partial messages stay within their caps.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/tunnel/hop/inbound_tunnel.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-base/task/channel.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::tunnel;

struct Pool {
  RoutingResult route_message(i2np::Message) { return {}; }
};
using Tunnel = hop::InboundTunnel<korvalen_runtime::sim::SimRuntime, Pool>;

std::vector<hop::TunnelHop> make_hops() {
  std::vector<hop::TunnelHop> hops;
  for (std::uint8_t k = 1; k <= 2; ++k) {
    hop::ShortOutboundSession session;
    std::array<std::uint8_t, 32> ck;
    ck.fill(k);
    crypto::SecretBytes<32> chaining_key(ck);
    session.keys = noise::derive_short_record_keys(chaining_key, i2np::HopRole::Participant);
    std::array<std::uint8_t, 32> hash;
    hash.fill(static_cast<std::uint8_t>(k + 50));
    hops.emplace_back(std::move(session), primitives::RouterId::from(hash), ids::TunnelId(k));
  }
  return hops;
}

struct State {
  std::vector<hop::TunnelHop> hops = make_hops();
  MessageSender tx;
  std::optional<Tunnel> tunnel;
  State() {
    auto [s, r] = korvalen_base::task::channel<i2np::Message>(1);
    tx = std::move(s);
    tunnel.emplace("fuzz", ids::TunnelId(9), std::move(r), Pool{}, make_hops());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State state;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  i2np::Message message{i2np::MessageType::TunnelData, 1, {}, {}};
  if (data[0] & 1) {
    // Plain data after the zero byte, up to what fits.
    const std::size_t tail_len = std::min<std::size_t>(input.size(), 1003);
    std::vector<std::uint8_t> payload(1028, 0x01);
    const std::size_t zero_at = 1028 - tail_len - 1;
    payload[zero_at] = 0;
    std::copy_n(input.begin(), tail_len, payload.begin() + static_cast<std::ptrdiff_t>(zero_at) + 1);
    const auto digest = crypto::sha256({std::span<const std::uint8_t>(payload).subspan(zero_at + 1),
                                        std::span<const std::uint8_t>(payload).subspan(4, 16)});
    std::copy_n(digest.begin(), 4, payload.begin() + 20);
    for (const auto& h : state.hops) {
      auto iv = std::span(payload).subspan<4, 16>();
      crypto::aes::encrypt_tunnel_layer_in_place(h.keys().iv_key.span(), h.keys().layer_key.span(), iv,
                                                 std::span(payload).subspan(20));
    }
    message.payload = std::move(payload);
  } else {
    message.payload.assign(input.begin(), input.end());
  }
  auto result = state.tunnel->handle_tunnel_data(message);
  (void)result;
  const auto& fragments = state.tunnel->fragments();
  if (fragments.partial_messages() > kMaxPartialMessages || fragments.stored_bytes() > kMaxPartialBytes) std::abort();
  return 0;
}
