// The Prometheus text exposition format (version 0.0.4) of a Recorder.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "korvalen-base/metrics/recorder.hpp"

namespace korvalen_base::metrics {

namespace {

// Metric names allow [a-zA-Z_:][a-zA-Z0-9_:]*; anything else becomes '_'.
std::string sanitized_name(std::string_view name) {
  // For example, "9lives.x" becomes "_9lives_x". The extra reserved character is for that leading
  // underscore.
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    // A digit may not come first, so it is kept behind an underscore instead of being replaced.
    if (out.empty() && digit) out.push_back('_');
    out.push_back(letter || digit ? c : '_');
  }
  if (out.empty()) out.push_back('_');
  return out;
}

// A help text must stay on its one line, so a newline becomes backslash-n, and a backslash is
// doubled to keep the two apart.
std::string escaped_help(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '\n') {
      out.push_back('\\');
      out.push_back(c == '\n' ? 'n' : '\\');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Non-finite values are spelled out by hand because fmt would print them as "nan" and "inf", not
// in the spelling of the exposition format.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

// Works in two phases: values are copied into rows under the shared lock, then sorted and
// formatted after it is released, so slow text building does not hold up the creation of new
// metrics.
std::string Recorder::render_prometheus() const {
  // Only the value member that matches kind is filled in and printed.
  struct Row {
    std::string name;
    MetricKind kind = MetricKind::Counter;
    std::string help;
    std::uint64_t counter = 0;
    double gauge = 0;
    HistogramSnapshot histogram;
  };
  std::vector<Row> rows;
  {
    std::shared_lock lock(mutex_);
    auto help_of = [&](const std::string& name) {
      auto it = descriptions_.find(name);
      return it == descriptions_.end() ? std::string() : it->second.text;
    };
    // The returned reference is valid only until the next add(), which may reallocate rows, so
    // callers use it at once.
    auto add = [&](const std::string& name, MetricKind kind) -> Row& {
      Row& row = rows.emplace_back();
      row.name = name;
      row.kind = kind;
      row.help = help_of(name);
      return row;
    };
    for (const auto& [name, cell] : counters_) add(name, MetricKind::Counter).counter = cell->load(std::memory_order_relaxed);
    for (const auto& [name, cell] : gauges_) add(name, MetricKind::Gauge).gauge = cell->load(std::memory_order_relaxed);
    for (const auto& [name, cell] : histograms_) add(name, MetricKind::Histogram).histogram = cell->snapshot();
    // Described but never updated: at zero, so a scrape lists every metric from the start.
    for (const auto& [name, description] : descriptions_) {
      // Looks only in the map of the described kind, so a name updated as another kind still gets
      // a zero row here.
      switch (description.kind) {
        case MetricKind::Counter:
          if (!counters_.contains(name)) add(name, MetricKind::Counter);
          break;
        case MetricKind::Gauge:
          if (!gauges_.contains(name)) add(name, MetricKind::Gauge);
          break;
        case MetricKind::Histogram:
          if (!histograms_.contains(name)) {
            auto& h = add(name, MetricKind::Histogram).histogram;
            auto bounds = buckets_.find(name);
            // The same choice histogram_cell() makes, so the first sample does not change the
            // bucket list unless set_buckets() is called in between.
            h.bounds = bounds != buckets_.end() ? bounds->second : default_buckets();
            // One zero per bound plus one for +Inf, the layout snapshot() produces.
            h.cumulative.assign(h.bounds.size() + 1, 0);
          }
          break;
      }
    }
  }
  // Merges the three kinds into one order by name, then kind, so the output does not depend on
  // which map a row came from.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return std::tie(a.name, a.kind) < std::tie(b.name, b.kind); });

  std::string out;
  for (const auto& row : rows) {
    const std::string name = sanitized_name(row.name);
    if (!row.help.empty()) fmt::format_to(std::back_inserter(out), "# HELP {} {}\n", name, escaped_help(row.help));
    switch (row.kind) {
      case MetricKind::Counter:
        fmt::format_to(std::back_inserter(out), "# TYPE {} counter\n{} {}\n", name, name, row.counter);
        break;
      case MetricKind::Gauge:
        fmt::format_to(std::back_inserter(out), "# TYPE {} gauge\n{} {}\n", name, name, number(row.gauge));
        break;
      case MetricKind::Histogram: {
        const auto& h = row.histogram;
        fmt::format_to(std::back_inserter(out), "# TYPE {} histogram\n", name);
        // Prints the finite bounds only; the +Inf line below uses the count. With bounds 1 and 5
        // and samples 0.5, 3 and 9, the lines read 1, 2 and +Inf 3.
        for (std::size_t i = 0; i < h.bounds.size(); ++i) {
          fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, number(h.bounds[i]), h.cumulative[i]);
        }
        fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name, h.count);
        fmt::format_to(std::back_inserter(out), "{}_sum {}\n{}_count {}\n", name, number(h.sum), name, h.count);
        break;
      }
    }
  }
  return out;
}

}  // namespace korvalen_base::metrics
