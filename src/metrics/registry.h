// The service's metrics and their Prometheus text exposition (format 0.0.4),
// written here and nowhere else. Counters, gauges and histograms are updated
// with atomics and never block one another; a labelled family finds its
// series under a short lock. Registering a name again returns the metric
// registered first, so components that share a registry may each ask for it.
//
//   auto& served = registry.NewCounterFamily("latchkey_x_total", "Things served.", {"kind"});
//   served.With({"small"}).Inc();
//   std::string text = registry.Expose();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace latchkey::metrics {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations of durations, counted into buckets with upper bounds in
// seconds; the sum is kept in nanoseconds, so it is exact.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(std::chrono::nanoseconds d);
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double SumSeconds() const;
  const std::vector<double>& Bounds() const { return bounds_; }
  // Observations at or below bound i, for i < Bounds().size().
  std::uint64_t CumulativeCount(std::size_t i) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // not cumulative; one per bound
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_ns_{0};
};

// Bounds for request and bcrypt durations, from 1 ms to 10 s.
const std::vector<double>& LatencyBuckets();

using LabelValues = std::vector<std::string>;

// The series of one metric, one per combination of label values.
template <typename T>
class Family {
 public:
  Family(std::vector<std::string> label_names, std::function<std::unique_ptr<T>()> make)
      : label_names_(std::move(label_names)), make_(std::move(make)) {}

  // The series for values (in the order of the label names), made on first
  // use. Each thread remembers the series it has found (they live as long
  // as their family), so that counting takes no lock that threads share.
  T& With(const LabelValues& values) {
    thread_local std::map<std::pair<std::uint64_t, LabelValues>, T*, std::less<>> found;
    const auto key = std::make_pair(id_, values);
    if (auto it = found.find(key); it != found.end()) return *it->second;
    T* series = nullptr;
    {
      std::lock_guard lock(mu_);
      auto& slot = series_[values];
      if (!slot) slot = make_();
      series = slot.get();
    }
    found.emplace(key, series);
    return *series;
  }

  const std::vector<std::string>& LabelNames() const { return label_names_; }
  // Calls fn(values, series) for every series, in label order.
  template <typename Fn>
  void Each(Fn fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, series] : series_) fn(values, *series);
  }

 private:
  // Told apart from a family made later at the same address.
  static std::uint64_t nextID() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }

  std::vector<std::string> label_names_;
  std::function<std::unique_ptr<T>()> make_;
  const std::uint64_t id_ = nextID();
  mutable std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<T>> series_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& NewCounter(std::string_view name, std::string_view help);
  Family<Counter>& NewCounterFamily(std::string_view name, std::string_view help, std::vector<std::string> labels);
  Gauge& NewGauge(std::string_view name, std::string_view help);
  Histogram& NewHistogram(std::string_view name, std::string_view help, std::vector<double> bounds);
  Family<Histogram>& NewHistogramFamily(std::string_view name, std::string_view help, std::vector<std::string> labels,
                                        std::vector<double> bounds);
  // A histogram kept elsewhere that lives as long as the process.
  void AddHistogram(std::string_view name, std::string_view help, const Histogram& histogram);
  // Values read when the metrics are scraped, such as the figures of a pool.
  // A labelled family of such values lists one read function per label set.
  enum class Kind { kCounter, kGauge };
  void NewReadout(std::string_view name, std::string_view help, Kind kind, std::vector<std::string> labels,
                  std::vector<std::pair<LabelValues, std::function<double()>>> reads);

  // Every metric in the text exposition format, in the order registered.
  std::string Expose() const;

 private:
  struct Entry;
  Entry* find(std::string_view name);
  Entry& add(std::unique_ptr<Entry> entry);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace latchkey::metrics
