#pragma once
// The run loop: drives the router future, turns Ctrl-C and the web console's graceful-shutdown
// command into shutdown requests, and hands the port mapper's external addresses to the router.
// The first request starts a graceful shutdown, the second ends the router at once.
//
// The loop drives the router but does not own it: whoever runs the loop releases the router only
// after the executor has stopped every task (run_until_shut_down). Released earlier, the router
// would close the channels of the tasks it started while they still run, and they would wind
// down one by one; the network database, for one, would end and leave its exploratory pool to
// confirm a shutdown to an owner that is gone.

#include <chrono>
#include <cstdint>
#include <optional>

#include "korvalen-cli/signal/interrupt.hpp"
#include "korvalen-cli/startup/port_mapper.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"

namespace korvalen_cli::startup {

using WebConsoleReceiver = korvalen_base::task::Receiver<korvalen_base::task::Unit>;

// A port mapper that cannot reach its gateway must not keep the router from shutting down.
inline constexpr std::chrono::seconds kPortMapperShutdownLimit{10};

namespace detail {

enum class Source : std::uint8_t { Interrupt, WebConsole, PortMapper, Router };

struct Turn {
  Source source;
  std::optional<korvalen_base::net::IpAddr> address;
};

}  // namespace detail

// `RouterT` is a future that also offers shutdown() and add_external_address(IpAddr); it must
// outlive the loop.
template <class R, class RouterT, PortMapperLike PortMapperT>
korvalen_base::task::Async<void> run_loop(RouterT& router, PortMapperT port_mapper, signal::InterruptReceiver interrupts,
                                          WebConsoleReceiver web_console,
                                          std::chrono::milliseconds port_mapper_limit = kPortMapperShutdownLimit) {
  using detail::Source;
  using detail::Turn;
  using korvalen_base::task::Context;
  using korvalen_base::task::Pending;
  using korvalen_base::task::Poll;

  // Only the starting source is drawn, so a small generator seeded once from the runtime is enough.
  std::uint64_t draw = R::random_u64() | 1;
  auto next_start = [&draw] {
    draw ^= draw << 13;
    draw ^= draw >> 7;
    draw ^= draw << 17;
    return static_cast<unsigned>(draw % 4);
  };

  while (true) {
    auto turn = co_await korvalen_base::task::poll_fn([&](Context& cx) -> Poll<Turn> {
      // Starting at a random source keeps a source that is ready every time (an ended channel)
      // from starving the others.
      const unsigned start = next_start();
      for (unsigned i = 0; i < 4; ++i) {
        switch (static_cast<Source>((start + i) % 4)) {
          case Source::Interrupt:
            if (interrupts.poll_recv(cx).is_ready()) return Turn{Source::Interrupt, std::nullopt};
            break;
          case Source::WebConsole:
            if (web_console.poll_recv(cx).is_ready()) return Turn{Source::WebConsole, std::nullopt};
            break;
          case Source::PortMapper:
            if (auto address = port_mapper.poll_address(cx); address.is_ready()) {
              return Turn{Source::PortMapper, address.take()};
            }
            break;
          case Source::Router:
            if (router.poll(cx).is_ready()) return Turn{Source::Router, std::nullopt};
            break;
        }
      }
      return Pending;
    });

    switch (turn.source) {
      case Source::Interrupt:
      case Source::WebConsole: {
        auto mapper_done = port_mapper.shutdown();
        auto limit = R::delay(port_mapper_limit);
        const bool released = co_await korvalen_base::task::poll_fn([&](Context& cx) -> Poll<bool> {
          if (mapper_done.poll(cx).is_ready()) return true;
          if (limit.poll(cx).is_ready()) return false;
          return Pending;
        });
        if (!released) KLOG_WARN("korvalen", "port mapper did not release its mappings in time, shutting down router");
        router.shutdown();
        break;
      }
      case Source::PortMapper:
        router.add_external_address(*turn.address);
        break;
      case Source::Router:
        KLOG_INFO("korvalen", "korvalen shut down");
        co_return;
    }
  }
}

}  // namespace korvalen_cli::startup
