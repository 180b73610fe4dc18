/*
 * Pins the tunnel metrics both as descriptors and as exported text. The first test walks the whole
 * registration list by position and checks name, variant index and description, then the exact
 * histogram bounds. The second feeds the histogram descriptors to a recorder, records one sample
 * in each and searches the Prometheus rendering. A metric that is renamed, moved or given other
 * bounds therefore fails here.
 */
#include "korvalen-core/tunnel/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvalen-base/metrics/recorder.hpp"

namespace korvalen_core::tunnel {
namespace {

using korvalen_base::metrics::MetricKind;
using korvalen_base::metrics::MetricType;
using korvalen_base::metrics::Recorder;

TEST(TunnelMetrics, FourteenDescriptorsThenFiveDropCounters) {
  std::vector<MetricType> all;
  register_tunnel_metrics(all);
  ASSERT_EQ(all.size(), 19u);
  // The order is part of the check, since the loop compares by position. The number is the index
  // of the alternative that value() holds: entries 12 and 13 expect 2 and are read as Histogram
  // below.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"tunnel_message_count", 0}, {"tunnel_build_failure_count", 0}, {"tunnel_build_success_count", 0},
      {"tunnel_test_failure_count", 0}, {"tunnel_test_success_count", 0}, {"transit_tunnels_accepted_count", 0},
      {"transit_tunnels_rejected_count", 0}, {"pending_inbound_tunnel_count", 1}, {"pending_outbound_tunnel_count", 1},
      {"inbound_tunnel_count", 1}, {"outbound_tunnel_count", 1}, {"transit_tunnels_count", 1},
      {"tunnel_test_durations_bucket", 2}, {"tunnel_num_fragments", 2}, {"tunnel_dropped_build_count", 0},
      {"tunnel_dropped_data_count", 0}, {"tunnel_dropped_garlic_count", 0}, {"tunnel_dropped_send_count", 0},
      {"transit_dropped_rate_count", 0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(all[i].name(), expected[i].first);
    EXPECT_EQ(all[i].value().index(), expected[i].second);
    EXPECT_FALSE(all[i].description().empty());
  }
  EXPECT_EQ(all[0].description(), "number of i2np messaged received to tunnel subsystem");
  // This call yields just the first 14 entries; the drop counters at indexes 14 to 18 come only
  // with register_tunnel_metrics().
  EXPECT_EQ(metrics::register_metrics().size(), 14u);
  const auto& durations = std::get<MetricType::Histogram>(all[12].value());
  EXPECT_EQ(durations.buckets, (std::vector<double>{3, 5, 10, 20, 40, 80, 100, 150, 200, 500, 1000}));
  const auto& fragments = std::get<MetricType::Histogram>(all[13].value());
  EXPECT_EQ(fragments.buckets, (std::vector<double>{1, 2, 5, 8, 10, 15, 20, 30, 35, 40, 50}));
}

// The histogram whose own name ends in "_bucket" is exported with a second suffix, and 32
// fragments land from the bucket of bound 35 upwards only.
TEST(TunnelMetrics, HistogramsExportUnderTheirNames) {
  Recorder recorder;
  for (const auto& m : metrics::register_metrics()) {
    if (auto* h = std::get_if<MetricType::Histogram>(&m.value())) {
      // Bounds and help text are filed under the descriptor's own name, which has to equal the
      // constant used for recording below, or the sample would miss these buckets.
      recorder.set_buckets(h->name, h->buckets);
      recorder.describe(MetricKind::Histogram, h->name, h->description);
    }
  }
  recorder.record_histogram(metrics::kTunnelTestDurations, 32);
  recorder.record_histogram(metrics::kTunnelNumFragments, 32);
  const auto text = recorder.render_prometheus();
  // Buckets are cumulative: 32 is above 20 but not above 40, so the bound 40 is the first to count
  // it.
  EXPECT_NE(text.find("tunnel_test_durations_bucket_bucket{le=\"40\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("tunnel_test_durations_bucket_bucket{le=\"20\"} 0"), std::string::npos) << text;
  EXPECT_NE(text.find("tunnel_num_fragments_bucket{le=\"30\"} 0"), std::string::npos) << text;
  EXPECT_NE(text.find("tunnel_num_fragments_bucket{le=\"35\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP tunnel_num_fragments number of fragments per message"), std::string::npos) << text;
}

}  // namespace
}  // namespace korvalen_core::tunnel
