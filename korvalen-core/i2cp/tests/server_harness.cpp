// An I2CP server on 127.0.0.1 (a free port, printed as "port N") over a fake router whose pools
// are built at once and whose network database answers lease-set queries from the files of a
// directory (named by the hex of the destination hash). Tunnel deliveries between the server's
// own pools arrive as inbound messages, so two client sessions can talk. Host names resolve from
// a "name=base64" file. It serves until it is killed. For the Python I2CP client.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "korvalen-core/i2cp/tests/fake_router.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
using R = AsyncRuntime;
namespace i2cp = korvalen_core::i2cp;

namespace {

korvalen_base::task::Async<int> serve(std::optional<std::string> hosts, std::optional<std::string> lease_sets) {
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
  auto handles = router.handles(resolver);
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
  Executor executor(2);
  auto result = executor.block_on(serve(hosts, lease_sets));
  return result.value_or(1);
}
