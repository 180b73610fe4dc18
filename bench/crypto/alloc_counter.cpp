// Replaces the global operator new so that benchmarks can count heap allocations.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Relaxed ordering is enough here because the counter guards no other data. It is
// constant-initialized, so allocations made by static constructors are counted too.
std::atomic<std::size_t> allocations{0};
}

namespace korvalen_bench {
std::size_t heap_allocations() noexcept { return allocations.load(std::memory_order_relaxed); }
}  // namespace korvalen_bench

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so a request for 0 bytes
  // asks for 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array form forwards to the scalar one, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
