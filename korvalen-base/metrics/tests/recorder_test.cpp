// The in-memory recorder: updates by name from many threads, and its Prometheus text.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/metrics/recorder.hpp"

using namespace korvalen_base::metrics;

// Follows one recorder from descriptions through handle updates to the exact rendered text. The
// expected output is ordered by name, so build_ms comes first although it was described last.
TEST(Recorder, RendersCountersGaugesAndHistogramsWithHelp) {
  auto recorder = std::make_shared<Recorder>();
  recorder->describe(MetricKind::Counter, "dials_total", "number of dials");
  // The line break inside the description must come out as a backslash and an n, since a raw one
  // would split the help line in two.
  recorder->describe(MetricKind::Gauge, "sessions", "open sessions\nnow");
  recorder->describe(MetricKind::Histogram, "build_ms", "build time");
  // Bounds are given out of order and expected back ascending. They are set before the first
  // sample because they apply to a histogram created later under the name.
  recorder->set_buckets("build_ms", {5, 1, 3});
  auto handle = MetricsHandle::for_recorder(recorder);
  handle.counter("dials_total").increment(1);
  handle.counter("dials_total").increment(1);
  handle.gauge("sessions").increment(5);
  handle.gauge("sessions").decrement(2);
  // Upper bounds are inclusive: 0.5 falls under 1, while 2.0 and 3.0 fall under 3, giving
  // cumulative counts 1, 3, 3. The 7.0 exceeds every bound and shows only in +Inf, making 4, and
  // the sum is 12.5.
  for (double sample : {0.5, 2.0, 3.0, 7.0}) handle.histogram("build_ms").record(sample);

  EXPECT_EQ(recorder->counter_value("dials_total"), 2u);
  EXPECT_EQ(recorder->gauge_value("sessions"), 3.0);
  EXPECT_EQ(recorder->render_prometheus(),
            "# HELP build_ms build time\n"
            "# TYPE build_ms histogram\n"
            "build_ms_bucket{le=\"1\"} 1\n"
            "build_ms_bucket{le=\"3\"} 3\n"
            "build_ms_bucket{le=\"5\"} 3\n"
            "build_ms_bucket{le=\"+Inf\"} 4\n"
            "build_ms_sum 12.5\n"
            "build_ms_count 4\n"
            "# HELP dials_total number of dials\n"
            "# TYPE dials_total counter\n"
            "dials_total 2\n"
            "# HELP sessions open sessions\\nnow\n"
            "# TYPE sessions gauge\n"
            "sessions 3\n");
}

// Samples that fit no finite bucket must still be counted, so that the +Inf bucket and the total
// count agree.
TEST(Recorder, HistogramWithoutBoundsUsesDefaultsAndOddValuesStayInRange) {
  Recorder recorder;
  recorder.record_histogram("latency", 0.2);
  recorder.record_histogram("latency", std::numeric_limits<double>::quiet_NaN());
  recorder.record_histogram("latency", 1e300);
  auto h = recorder.histogram_value("latency");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->bounds, Recorder::default_buckets());
  EXPECT_EQ(h->count, 3u);
  EXPECT_EQ(h->cumulative.back(), 3u);
  // Index 5 is the default bound 0.25. A count of 1 there also shows that NaN was not put into one
  // of the low buckets.
  EXPECT_EQ(h->cumulative[5], 1u);  // 0.2 <= 0.25
  // Each kind has its own map, so a name used for a histogram is still absent as a counter.
  EXPECT_FALSE(recorder.counter_value("latency"));
  // Undescribed metrics render without a help line; names are made valid.
  recorder.increment_counter("bad name-1", 1);
  // The space and the hyphen each become an underscore, in the type line and the sample line
  // alike.
  EXPECT_NE(recorder.render_prometheus().find("# TYPE bad_name_1 counter\nbad_name_1 1\n"), std::string::npos);
}

// Four threads race on names that do not exist yet, so creating a metric is exercised as well as
// updating it.
TEST(Recorder, ConcurrentUpdatesAreAllCounted) {
  auto recorder = std::make_shared<Recorder>();
  auto handle = MetricsHandle::for_recorder(recorder);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([handle] {
      for (int i = 0; i < 10000; ++i) {
        handle.counter("c").increment(1);
        // Each round adds a net 1, so 4 threads of 10000 rounds end at 40000. Whole numbers this
        // small are exact in a double, which makes the equality check independent of the
        // interleaving.
        handle.gauge("g").increment(2);
        handle.gauge("g").decrement(1);
        handle.histogram("h").record(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorder->counter_value("c"), 40000u);
  EXPECT_EQ(recorder->gauge_value("g"), 40000.0);
  EXPECT_EQ(recorder->histogram_value("h")->count, 40000u);
}

// Order matters here: the first update needs a process where no recorder is installed yet, because
// a second install is refused.
TEST(MetricsHandle, UpdatesWithoutRecorderAreDiscardedAndOnlyOneInstallSucceeds) {
  MetricsHandle handle;
  handle.counter("x").increment(1);  // no recorder: nothing happens
  auto first = std::make_shared<Recorder>();
  EXPECT_TRUE(install_recorder(first));
  EXPECT_FALSE(install_recorder(std::make_shared<Recorder>()));
  EXPECT_EQ(installed_recorder(), first.get());
  // The handle was built before the install and still reaches the new recorder. Reading 3 rather
  // than 4 shows that the earlier update was dropped, not kept for later.
  handle.counter("x").increment(3);
  EXPECT_EQ(first->counter_value("x"), 3u);
  MetricType type = MetricType::Histogram{"h", "help", {1, 3, 5}};
  EXPECT_EQ(type.name(), "h");
  EXPECT_EQ(type.description(), "help");
}

// Described metrics are listed before their first update: counters and gauges at zero,
// histograms with their configured buckets empty; values read back stay absent until updated.
TEST(Recorder, DescribedMetricsRenderAtZeroBeforeTheirFirstUpdate) {
  Recorder recorder;
  recorder.set_buckets("fragments", {2, 1});
  recorder.describe(MetricKind::Histogram, "fragments", "fragments per message");
  // No buckets are configured for this name, so the text below lists the default bounds.
  recorder.describe(MetricKind::Histogram, "durations", "durations");
  recorder.describe(MetricKind::Counter, "drops", "dropped");
  recorder.describe(MetricKind::Gauge, "tunnels", "tunnels");
  EXPECT_FALSE(recorder.counter_value("drops"));
  EXPECT_EQ(recorder.render_prometheus(),
            "# HELP drops dropped\n# TYPE drops counter\ndrops 0\n"
            "# HELP durations durations\n# TYPE durations histogram\n"
            "durations_bucket{le=\"0.005\"} 0\ndurations_bucket{le=\"0.01\"} 0\ndurations_bucket{le=\"0.025\"} 0\n"
            "durations_bucket{le=\"0.05\"} 0\ndurations_bucket{le=\"0.1\"} 0\ndurations_bucket{le=\"0.25\"} 0\n"
            "durations_bucket{le=\"0.5\"} 0\ndurations_bucket{le=\"1\"} 0\ndurations_bucket{le=\"2.5\"} 0\n"
            "durations_bucket{le=\"5\"} 0\ndurations_bucket{le=\"10\"} 0\ndurations_bucket{le=\"+Inf\"} 0\n"
            "durations_sum 0\ndurations_count 0\n"
            "# HELP fragments fragments per message\n# TYPE fragments histogram\n"
            "fragments_bucket{le=\"1\"} 0\nfragments_bucket{le=\"2\"} 0\nfragments_bucket{le=\"+Inf\"} 0\n"
            "fragments_sum 0\nfragments_count 0\n"
            "# HELP tunnels tunnels\n# TYPE tunnels gauge\ntunnels 0\n");
  // The sample equals the bound 2 and so counts in that bucket; the configured bounds still apply
  // after the earlier rendering at zero.
  recorder.record_histogram("fragments", 2);
  recorder.increment_counter("drops", 3);
  const auto text = recorder.render_prometheus();
  EXPECT_NE(text.find("fragments_bucket{le=\"2\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("drops 3\n"), std::string::npos) << text;
  // The real value must replace the zero line, not appear beside it.
  EXPECT_EQ(text.find("drops 0\n"), std::string::npos) << text;
}
