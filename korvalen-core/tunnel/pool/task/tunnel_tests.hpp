#pragma once
// Tunnel tests: at most every 15 seconds a pool pairs its non-expiring outbound and inbound
// tunnels by position and sends, for each pair, one test message out through the outbound
// tunnel to the inbound tunnel's gateway. The message must come back to the pool's own context
// within 8 seconds of the test task's first poll. A test that ends without its reply takes its
// listener out of the context.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/task/pool_state.hpp"
#include "korvalen-core/tunnel/pool/task/test_message.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::pool::task {

inline constexpr std::chrono::seconds kTestInterval{15};
inline constexpr std::chrono::seconds kTestTimeout{8};

template <class R>
class TunnelTest {
 public:
  using Output = TestOutcome;

  TunnelTest(ListenerRegistration registration, ids::TunnelId outbound, ids::TunnelId inbound)
      : reply_rx_(std::move(registration.receiver)),
        guard_(std::move(registration.guard)),
        outbound_(outbound),
        inbound_(inbound) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!start_) {
      start_ = R::now();
      deadline_.emplace(R::delay(kTestTimeout));
    }
    auto reply = reply_rx_.poll(cx);
    if (reply.is_ready()) {
      if (reply.take()) return finish(start_->elapsed());
      return finish(err(error::Error(error::ChannelError::Closed)));
    }
    if (deadline_->poll(cx).is_ready()) return finish(err(error::Error(error::Error::Timeout{})));
    return korvalen_base::task::Pending;
  }

 private:
  using Timer = decltype(R::delay(korvalen_base::task::Duration{}));

  Output finish(Result<korvalen_base::task::Duration, error::Error> result) {
    // A reply delivered has taken the listener out already; otherwise the guard does.
    [[maybe_unused]] auto released = std::move(guard_);
    return Output{outbound_, inbound_, std::move(result)};
  }

  ListenerReceiver reply_rx_;
  ListenerGuard guard_;
  ids::TunnelId outbound_;
  ids::TunnelId inbound_;
  std::optional<typename R::Instant> start_;
  std::optional<Timer> deadline_;
};

// The test step of maintenance.
template <class R, class Selector>
void start_tunnel_tests(PoolState<R, Selector>& pool) {
  if (pool.last_test.elapsed() < kTestInterval) return;
  pool.last_test = R::now();

  std::vector<ids::TunnelId> outbound;
  for (const auto& [id, tunnel] : pool.outbound_tunnels)
    if (!pool.expiring_outbound.contains(id)) outbound.push_back(id);
  std::vector<ids::TunnelId> inbound;
  for (const auto& [id, entry] : pool.inbound_tunnels)
    if (!pool.expiring_inbound.contains(id)) inbound.push_back(id);

  const auto pairs = std::min(outbound.size(), inbound.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto o = outbound[i];
    const auto in = inbound[i];
    const auto gateway = pool.inbound_tunnels.at(in).gateway;
    auto registration = pool.context.insert_listener(&R::random_u64);
    const auto message_id = registration.message_id;
    KLOG_TRACE(kTarget, "test tunnel", KV("name", pool.name()), KV("outbound", o.value()), KV("inbound", in.value()),
               KV("router", gateway), KV("message_id", message_id.value()));

    std::array<std::uint8_t, 32> secret{};
    R::fill_random(secret);
    const auto message =
        build_tunnel_test_message(pool.router_ctx.noise(), TestMessageInput{message_id, R::time_since_epoch(), secret});

    auto tunnel = pool.outbound_tunnels.find(o);
    if (tunnel == pool.outbound_tunnels.end()) error::invariant_failed("outbound tunnel to exist");
    auto messages = tunnel->second.send_to_tunnel(gateway, in, message);
    if (!messages.ok()) error::invariant_failed("message to exist");
    auto first = messages.value().next();
    if (!first) error::invariant_failed("message to exist");
    auto sent = pool.routing_table.send_message(messages.value().first_hop(), std::move(*first));
    if (sent.ok()) {
      pool.tunnel_tests.push(TunnelTest<R>(std::move(registration), o, in));
    } else {
      KLOG_WARN(kTarget, "failed to send tunnel test message", KV("name", pool.name()), KV("outbound", o.value()),
                KV("inbound", in.value()), KV("error", sent.error().debug()));
      pool.context.remove_listener(message_id);
    }
    pool.metrics().histogram(metrics::kTunnelNumFragments).record(1);
  }
}

}  // namespace korvalen_core::tunnel::pool::task
