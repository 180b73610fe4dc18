/*
 * Drives one gateway from discovery to the removal of its mappings in a single coroutine,
 * UpnpMapper::body, which hands the blocking miniupnpc calls to a BlockingWorker through on_worker
 * and awaits the replies. The Gateway found first feeds the later mapping, address and removal
 * jobs; each of these holds its own reference, so a call that outlasts its time limit still has
 * valid data. Mapping and address queries go through with_timeout, while a removal gets one
 * bounded try. Once the ports are mapped, the coroutine alternates between an address check and a
 * wait that a shutdown request can end.
 */
#include "korvalen-cli/port_mapper/upnp/mapper.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-cli/port_mapper/upnp/worker.hpp"
#include "korvalen-cli/port_mapper/with_timeout.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_cli::port_mapper::upnp {
namespace {

using korvalen_base::net::IpAddr;
using korvalen_base::result::err;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Pending;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using R = korvalen_runtime::runtime::AsyncRuntime;

struct UpnpLog {
  static constexpr std::string_view kLogTarget = kTarget;
};

// What miniupnpc learned of the gateway; used only on the worker thread.
struct Gateway {
  // Value-initialised so that the destructor is valid even when the search fails before filling
  // it: FreeUPNPUrls then meets only null pointers.
  UPNPUrls urls{};
  IGDdatas data{};
  std::string local_address;
  Gateway() = default;
  // The struct owns the strings behind urls, so a copy would free them twice; it is shared through
  // shared_ptr instead.
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway() { FreeUPNPUrls(&urls); }
};

// The number is kept beside the library's text, as in "ConflictInMappingEntry (718)", and stands
// alone when strupnperror has no text for it.
std::string command_error(int code) {
  const char* text = strupnperror(code);
  return text != nullptr ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code);
}

// Runs `job` on the worker and waits for its answer; a worker gone reads as an error.
template <class T, class Job>
Async<Exchange<T>> on_worker(BlockingWorker& worker, Job job) {
  // The worker is held by reference across the await, so it must outlive this coroutine.
  auto channel = korvalen_base::task::oneshot<Exchange<T>>();
  // std::function accepts only copyable callables; sharing the sender keeps the lambda copyable
  // whatever the sender itself allows.
  auto reply = std::make_shared<korvalen_base::task::OneshotSender<Exchange<T>>>(std::move(channel.first));
  worker.post([reply, job = std::move(job)]() mutable { (void)reply->send(job()); });
  auto answer = co_await std::move(channel.second);
  if (!answer) co_return err(std::string("upnp worker gone"));
  co_return std::move(*answer);
}

Exchange<std::shared_ptr<Gateway>> find_gateway(const std::optional<std::string>& url) {
  auto gateway = std::make_shared<Gateway>();
  // Zero-filled, so it reads as an empty string if the library writes no address.
  std::array<char, 64> lan{};
  if (url) {
    if (UPNP_GetIGDFromUrl(url->c_str(), &gateway->urls, &gateway->data, lan.data(), static_cast<int>(lan.size())) != 1) {
      return err(fmt::format("no internet gateway device at {}", *url));
    }
  } else {
    int error = 0;
    // The library's own SSDP search to 239.255.255.250:1900, 10 s at most.
    UPNPDev* devices = upnpDiscover(10000, nullptr, nullptr, 0, 0, 2, &error);
    if (devices == nullptr) return err(fmt::format("no upnp device found (error {})", error));
    const int found = UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data, lan.data(), static_cast<int>(lan.size()));
    // The device list is the caller's to free, and freeing it before the result is tested covers
    // both outcomes; the gateway's URLs are separate allocations.
    freeUPNPDevlist(devices);
    if (found == 0) return err(std::string("no internet gateway device found"));
  }
  gateway->local_address = lan.data();
  return gateway;
}

// protocol points at a string literal, so a Mapping can be copied into a job that outlives the
// loop that made it.
struct Mapping {
  const char* protocol;
  std::uint16_t port;
};

// Both ports have the same type, so swapping them would compile and pair each with the wrong
// protocol. An absent port was never mapped and is left out.
Async<void> remove_mappings(BlockingWorker& worker, const std::shared_ptr<Gateway>& gateway,
                            std::optional<std::uint16_t> ntcp2_port, std::optional<std::uint16_t> ssu2_port) {
  std::vector<Mapping> mappings;
  if (ssu2_port) mappings.push_back({"UDP", *ssu2_port});
  if (ntcp2_port) mappings.push_back({"TCP", *ntcp2_port});
  for (const auto mapping : mappings) {
    auto removal = on_worker<Unit>(worker, [gateway, mapping]() -> Exchange<Unit> {
      const auto port = std::to_string(mapping.port);
      const int code = UPNP_DeletePortMapping(gateway->urls.controlURL, gateway->data.first.servicetype, port.c_str(),
                                              mapping.protocol, nullptr);
      if (code != UPNPCOMMAND_SUCCESS) return err(command_error(code));
      return Unit{};
    });
    // One attempt each, bounded: a gateway that died meanwhile must not hold up the shutdown.
    auto limit = R::timer(kAttemptLimit);
    (void)co_await korvalen_base::task::poll_fn([&](Context& cx) -> Poll<bool> {
      if (removal.poll(cx).is_ready()) return true;
      if (limit.poll(cx).is_ready()) return false;
      return Pending;
    });
  }
}

// GetExternalIPAddress, on the worker.
Async<Exchange<IpAddr>> fetch_external_address(BlockingWorker& worker, const std::shared_ptr<Gateway>& gateway) {
  // A plain function, not a coroutine: the gateway is copied into the job before it returns, so
  // the reference parameter need not stay valid afterwards.
  return on_worker<IpAddr>(worker, [gateway]() -> Exchange<IpAddr> {
    std::array<char, 64> text{};
    const int code = UPNP_GetExternalIPAddress(gateway->urls.controlURL, gateway->data.first.servicetype, text.data());
    if (code != UPNPCOMMAND_SUCCESS) return err(command_error(code));
    auto address = IpAddr::parse(text.data());
    if (!address) return err(fmt::format("unreadable external address \"{}\"", std::string(text.data())));
    return *address;
  });
}

}  // namespace

std::optional<IpAddr> local_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Port 0 and the zero address leave both to the kernel; connect then fixes the source address of
  // the chosen route, which getsockname reads back.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(1);
  remote.sin_addr.s_addr = htonl(0x0afefefe);  // 10.254.254.254
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The chain stops at the first failure, and the close that follows it runs either way, so no
  // path leaks the descriptor.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                  ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  const std::uint32_t a = ntohl(local.sin_addr.s_addr);
  return IpAddr::v4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                    static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a));
}

// Taking the mapper by value keeps it in this coroutine's frame, so the this pointer that body
// uses stays valid until the task ends.
Async<void> UpnpMapper::run(UpnpMapper self) { co_await self.body(); }

Async<void> UpnpMapper::body() {
  // Declared first and so destroyed last, after the futures below that refer to it.
  BlockingWorker worker;
  // With a configured root description the local address is the one of that connection.
  std::optional<IpAddr> local;
  if (!h_.config.upnp_igd_url) {
    local = local_address();
    if (!local) {
      KLOG_WARN(kTarget, "failed to get router's local address");
      co_return;
    }
  }
  // Every future awaited below is a named local: g++ 12 destroys a temporary built inside a
  // co_await expression twice when it holds strings.
  const auto url = h_.config.upnp_igd_url;
  auto search = on_worker<std::shared_ptr<Gateway>>(worker, [url] { return find_gateway(url); });
  auto found = co_await search;
  if (!found) {
    KLOG_WARN(kTarget, "failed to find upnp gateway", KV("error", found.error()));
    co_return;
  }
  const std::shared_ptr<Gateway> gateway = std::move(found).value();
  // Still empty only with a configured URL; the address then comes from find_gateway, and one that
  // does not parse ends the task before any port is mapped.
  if (!local) {
    local = IpAddr::parse(gateway->local_address);
    if (!local) {
      KLOG_WARN(kTarget, "failed to get router's local address");
      co_return;
    }
  }

  const std::string name = h_.config.name;
  const std::string client = local->to_string();
  // The 0 for an absent port is a placeholder that the check below skips, so it never reaches the
  // gateway.
  for (const auto mapping : {Mapping{"TCP", h_.ntcp2_port.value_or(0)}, Mapping{"UDP", h_.ssu2_port.value_or(0)}}) {
    const bool tcp = std::string_view(mapping.protocol) == "TCP";
    if ((tcp && !h_.ntcp2_port) || (!tcp && !h_.ssu2_port)) continue;
    const auto internal = fmt::format("{}:{}", client, mapping.port);
    if (tcp) {
      KLOG_TRACE(kTarget, "map ntcp2 port", KV("address", internal));
    } else {
      KLOG_TRACE(kTarget, "map ssu2 port", KV("address", internal));
    }
    // The outcome is not examined: a refused mapping changes nothing but the DEBUG lines.
    auto add = [&worker, gateway, mapping, client, name] {
      return on_worker<Unit>(worker, [gateway, mapping, client, name]() -> Exchange<Unit> {
        const auto port = std::to_string(mapping.port);
        // The external and the internal port are the same number, and the removal relies on that
        // port and protocol to name the mapping again.
        const int code = UPNP_AddPortMapping(gateway->urls.controlURL, gateway->data.first.servicetype, port.c_str(),
                                             port.c_str(), client.c_str(), name.c_str(), mapping.protocol, nullptr, "0");
        if (code != UPNPCOMMAND_SUCCESS) return err(command_error(code));
        return Unit{};
      });
    };
    auto mapped = with_timeout<R, UpnpLog>(std::move(add));
    (void)co_await mapped;
  }

  // Holds the last address published, so only changes are sent: the readings A, A, B send A and B.
  // A failed or ignored reading leaves it alone, so A, failure, A sends A once.
  std::optional<IpAddr> last_sent;
  bool first = true;
  while (true) {
    auto fetch = with_timeout<R, UpnpLog>([&worker, gateway] { return fetch_external_address(worker, gateway); });
    auto fetched = co_await fetch;
    // 0.0.0.0 is a gateway that does not know its address yet: never published.
    if (!fetched || *fetched == IpAddr::unspecified_v4()) {
      KLOG_WARN(kTarget, "failed to fetch external address");
    } else if (fetched->is_v6()) {
      if (first) {
        KLOG_WARN(kTarget, "ignoring ipv6 external address", KV("address", *fetched));
      } else {
        KLOG_WARN(kTarget, "ignoring external ipv6 address", KV("address", *fetched));
      }
    } else if (fetched != last_sent) {
      last_sent = fetched;
      co_await h_.address_tx.send(*fetched);
    }
    first = false;

    auto wait = R::timer(cycle_);
    // The outer optional stays empty when the timer ended the wait. Once it is set, the task
    // finishes; the inner one holds a Completion only if there is someone to answer.
    std::optional<std::optional<Completion>> request;
    // Picks which source is polled first, so neither has a fixed priority when both are ready: 1
    // tries the timer, then the shutdown. Both are polled before Pending is returned, so either
    // can wake the task.
    const unsigned start = static_cast<unsigned>(R::random_u64() % 2);
    co_await korvalen_base::task::poll_fn([&](Context& cx) -> Poll<Unit> {
      for (unsigned i = 0; i < 2; ++i) {
        if ((start + i) % 2 == 0) {
          if (auto shutdown = h_.shutdown_rx.poll(cx); shutdown.is_ready()) {
            request.emplace(shutdown.take());
            return Unit{};
          }
        } else if (wait.poll(cx).is_ready()) {
          return Unit{};
        }
      }
      return Pending;
    });
    if (!request) continue;
    if (*request) {
      KLOG_INFO(kTarget, "shutting down upnp port manager", KV("ssu2_active", h_.ssu2_port.has_value()),
                KV("ntcp2_active", h_.ntcp2_port.has_value()));
    }
    // Runs even when the inner optional is empty, so the mappings are also taken down when there
    // is no one to answer.
    auto removals = remove_mappings(worker, gateway, h_.ntcp2_port, h_.ssu2_port);
    co_await removals;
    // Answered only after the removals were tried, so the requester may wait up to about 10 s, 5 s
    // for each port.
    if (*request) (void)(*request)->send(Unit{});
    co_return;
  }
}

}  // namespace korvalen_cli::port_mapper::upnp
