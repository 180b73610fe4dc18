/*
 * Stores counters, gauges and histograms by name and creates each on its first update. An update
 * finds its cell under a lock, then changes it with relaxed atomics after the lock is released, so
 * threads updating existing metrics do not exclude each other. Descriptions and bucket bounds live
 * in separate maps and may be given before the metric exists. Reading a value back never creates a
 * metric.
 */
#include "korvalen-base/metrics/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace korvalen_base::metrics {

namespace {

// Finds the cell under the shared lock, creating it under the exclusive lock on first use.
template <class Map, class Make>
auto& find_or_create(std::shared_mutex& mutex, Map& map, std::string_view name, Make make) {
  {
    // The common case, an existing cell, needs only the shared lock. The reference outlives the
    // lock because cells are separate heap objects that do not move when the map grows.
    std::shared_lock lock(mutex);
    if (auto it = map.find(name); it != map.end()) return *it->second;
  }
  std::unique_lock lock(mutex);
  // Looked up again because another thread may have created the cell between the two locks; make()
  // runs only if it is still absent.
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(std::string(name), make()).first;
  return *it->second;
}

// For example, {5, NaN, 1, 5, +Inf} becomes {1, 5}, the strictly ascending list that the binary
// search in record() relies on.
std::vector<double> normalized(std::vector<double> bounds) {
  // NaN must go before sorting, since it has no place in the ordering std::sort requires.
  std::erase_if(bounds, [](double b) { return std::isnan(b); });
  std::sort(bounds.begin(), bounds.end());
  // std::unique drops only neighbouring duplicates, so it has to follow the sort.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  // The +Inf bucket is always present; an explicit one would be a duplicate.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  return bounds;
}

}  // namespace

Recorder::Recorder() = default;
Recorder::~Recorder() = default;

const std::vector<double>& Recorder::default_buckets() {
  static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return bounds;
}

// The size is read from the member because b has already been moved from. The extra bucket counts
// samples above the last bound, and make_unique starts the counts at zero.
Recorder::HistogramCell::HistogramCell(std::vector<double> b)
    : bounds(std::move(b)), buckets(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

// Each sample is counted in one bucket only; snapshot() does the accumulating. lower_bound finds
// the first bound not below the sample, so bounds are inclusive: with {1, 5}, sample 1 goes to
// bucket 0, 3 to bucket 1 and 9 to the last.
void Recorder::HistogramCell::record(double sample) noexcept {
  std::size_t index = bounds.size();
  // NaN cannot be compared with the bounds, so it stays in the last bucket.
  if (!std::isnan(sample)) {
    index = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), sample) - bounds.begin());
  }
  buckets[index].fetch_add(1, std::memory_order_relaxed);
  sum.fetch_add(sample, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
}

// Turns separate bucket counts into running totals: 1, 1, 1 becomes 1, 2, 3. Updates may run
// meanwhile, so the sum can include a sample the buckets do not yet show, or the reverse.
HistogramSnapshot Recorder::HistogramCell::snapshot() const {
  HistogramSnapshot s;
  s.bounds = bounds;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    running += buckets[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The +Inf bucket and the count are the same number in the export, read from one place.
  s.count = running;
  s.sum = sum.load(std::memory_order_relaxed);
  return s;
}

void Recorder::describe(MetricKind kind, std::string_view name, std::string_view description) {
  std::unique_lock lock(mutex_);
  descriptions_.insert_or_assign(std::string(name), Description{kind, std::string(description)});
}

// Bounds are copied into a histogram when it is created, so this has to come before its first
// sample; an existing one keeps its buckets.
void Recorder::set_buckets(std::string_view name, std::vector<double> bounds) {
  std::unique_lock lock(mutex_);
  buckets_.insert_or_assign(std::string(name), normalized(std::move(bounds)));
}

std::atomic<std::uint64_t>& Recorder::counter_cell(std::string_view name) {
  return find_or_create(mutex_, counters_, name, [] { return std::make_unique<std::atomic<std::uint64_t>>(0); });
}

std::atomic<double>& Recorder::gauge_cell(std::string_view name) {
  return find_or_create(mutex_, gauges_, name, [] { return std::make_unique<std::atomic<double>>(0.0); });
}

Recorder::HistogramCell& Recorder::histogram_cell(std::string_view name) {
  return find_or_create(mutex_, histograms_, name, [&] {
    // Runs under the exclusive lock, so buckets_ can be read here.
    auto it = buckets_.find(name);
    return std::make_unique<HistogramCell>(it != buckets_.end() ? it->second : default_buckets());
  });
}

// Relaxed order is enough because the addition itself is atomic and no other data is published
// through the counter.
void Recorder::increment_counter(std::string_view name, std::uint64_t amount) {
  counter_cell(name).fetch_add(amount, std::memory_order_relaxed);
}

void Recorder::increment_gauge(std::string_view name, double amount) {
  gauge_cell(name).fetch_add(amount, std::memory_order_relaxed);
}

void Recorder::decrement_gauge(std::string_view name, double amount) {
  gauge_cell(name).fetch_sub(amount, std::memory_order_relaxed);
}

void Recorder::record_histogram(std::string_view name, double sample) { histogram_cell(name).record(sample); }

// An empty result means the counter was never updated, even if it has been described; that is
// distinct from a stored zero.
std::optional<std::uint64_t> Recorder::counter_value(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = counters_.find(name);
  if (it == counters_.end()) return std::nullopt;
  return it->second->load(std::memory_order_relaxed);
}

std::optional<double> Recorder::gauge_value(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = gauges_.find(name);
  if (it == gauges_.end()) return std::nullopt;
  return it->second->load(std::memory_order_relaxed);
}

// Returns a copy, so the caller can use it without the lock while recording goes on.
std::optional<HistogramSnapshot> Recorder::histogram_value(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) return std::nullopt;
  return it->second->snapshot();
}

}  // namespace korvalen_base::metrics
