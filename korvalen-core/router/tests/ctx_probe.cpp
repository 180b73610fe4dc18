/*
 * Checks that copies of a router context share their router info: a value set through the copy
 * must be read back through the original, and the program exits with 0 if it is.
 */
#include "korvalen-core/router/router_context.hpp"
#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/util/testing/fake_runtime.hpp"
using namespace korvalen_core;
using R = util::testing::FakeRuntime;
int main() {
  util::testing::FakeWorld world;
  auto storage = profile::ProfileStorage<R>::create({}, {});
  auto parts = events::EventManager<R>::create(std::nullopt);
  auto ctx = router::RouterContext<R>::create(storage, primitives::RouterId::from(std::vector<std::uint8_t>(32, 1)), {1,2,3},
     crypto::StaticPrivateKey::random(), crypto::SigningPrivateKey::random(), 2, parts.handle, {});
  auto c2 = ctx;
  c2.set_router_info({4});
  return (*ctx.router_info())[0] == 4 ? 0 : 1;
}
