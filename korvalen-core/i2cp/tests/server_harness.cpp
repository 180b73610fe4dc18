// An I2CP server on 127.0.0.1 (a free port, printed as "port N") over a fake router whose pools
// are built at once and whose network database answers lease-set queries from the files of a
// directory (named by the hex of the destination hash). Tunnel deliveries between the server's
// own pools arrive as inbound messages, so two client sessions can talk. Host names resolve from
// a "name=base64" file. Each line "counters" on its standard input is answered on its standard
// output with "counter NAME VALUE" lines for the server's refused connections and dropped
// payloads, then "end". It serves until it is killed. For the Python I2CP client.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/metrics/recorder.hpp"

#include "korvalen-core/i2cp/testing/async_i2cp.hpp"
#include "korvalen-core/i2cp/tests/fake_router.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
using R = AsyncRuntime;
namespace i2cp = korvalen_core::i2cp;

namespace {

// Answers "counters" lines on standard input until it ends.
void answer_counter_requests(std::shared_ptr<korvalen_base::metrics::Recorder> recorder) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "counters") continue;
    for (const auto name : {i2cp::metrics::kRefusedConnectionCount, i2cp::metrics::kDroppedPayloadCount}) {
      std::printf("counter %.*s %llu\n", static_cast<int>(name.size()), name.data(),
                  static_cast<unsigned long long>(recorder->counter_value(name).value_or(0)));
    }
    std::printf("end\n");
    std::fflush(stdout);
  }
}

korvalen_base::task::Async<int> serve(std::optional<std::string> hosts, std::optional<std::string> lease_sets,
                                      std::shared_ptr<korvalen_base::metrics::Recorder> recorder) {
  i2cp::testing::FakeRouter<R> router;
  router.pools->lease_set_dir = lease_sets;
  std::optional<i2cp::HostResolver> resolver;
  if (hosts) {
    resolver = [path = *hosts](std::string_view host) -> std::optional<std::string> {
      std::ifstream file(path);
      std::string line;
      while (std::getline(file, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line.substr(0, eq) == host) return line.substr(eq + 1);
      }
      return std::nullopt;
    };
  }
  auto [lifetime_tx, lifetime_rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
  auto handles = router.handles(resolver, korvalen_base::metrics::MetricsHandle::for_recorder(recorder));
  auto server = co_await i2cp::I2cpServer<R>::create("127.0.0.1", 0, std::move(handles), std::move(lifetime_rx));
  if (!server.ok()) {
    std::cerr << "bind failed\n";
    co_return 1;
  }
  auto address = server.value().local_address();
  std::printf("port %u\n", static_cast<unsigned>(address->port()));
  std::fflush(stdout);
  R::spawn(std::move(*router.manager_task));
  co_await std::move(server).value();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> hosts;
  std::optional<std::string> lease_sets;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--hosts") hosts = argv[i + 1];
    if (flag == "--lease-sets") lease_sets = argv[i + 1];
  }
  auto recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  std::thread(answer_counter_requests, recorder).detach();
  Executor executor(2);
  auto result = executor.block_on(serve(hosts, lease_sets, recorder));
  return result.value_or(1);
}
