// Counts heap allocations with a replaced global operator new to show that a disabled call site
// formats nothing and allocates nothing, before and after a filter change.
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "korvalen-base/log/filter.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/subscriber.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}

// GCC pairs the inlined malloc with the sized delete below and warns; the pairing is ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using korvalen_base::log::Filter;
using korvalen_base::log::Level;

int formatted = 0;

struct Costly {
  std::string text;
};

std::string describe(const Costly& c) {
  ++formatted;
  return c.text + " described";
}

void debug_site(const Costly& value) {
  KLOG_DEBUG("korvalen::tunnel", "built tunnel", KV("tunnel_id", 1234u), KV("router_id", describe(value)),
             KV("hops", std::string(64, 'h')));
}

std::size_t allocations_during(const Costly& value, int calls) {
  const std::size_t before = allocations.load();
  for (int i = 0; i < calls; ++i) debug_site(value);
  return allocations.load() - before;
}

TEST(DisabledSite, AllocatesAndFormatsNothing) {
  const Costly value{std::string(100, 'r')};
  int null_fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);

  EXPECT_EQ(allocations_during(value, 1000), 0u);  // no subscriber yet

  ASSERT_TRUE(korvalen_base::log::install_subscriber(Filter{}, {.colour = true, .fd = null_fd}));
  EXPECT_EQ(allocations_during(value, 1000), 0u);  // INFO default

  Filter warn;
  warn.add_directive("korvalen", Level::Warn);
  ASSERT_TRUE(korvalen_base::log::reload_filter(warn));
  EXPECT_EQ(allocations_during(value, 1000), 0u);  // re-resolved after the change
  EXPECT_EQ(formatted, 0);

  // The counter does see the enabled path.
  Filter debug;
  debug.add_directive("korvalen::tunnel", Level::Debug);
  ASSERT_TRUE(korvalen_base::log::reload_filter(debug));
  EXPECT_GT(allocations_during(value, 1), 0u);
  EXPECT_EQ(formatted, 1);
}

}  // namespace
