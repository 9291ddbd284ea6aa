#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace latchkey::metrics {
namespace {

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc{} ? end : buf);
}

void appendNumber(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void appendNumber(std::string& out, std::int64_t v) { out += std::to_string(v); }

// HELP text escapes backslash and line feed; label values also the quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// {a="x",b="y"} with an optional extra label (the histogram's le); nothing
// when there are no labels at all.
void appendLabels(std::string& out, const std::vector<std::string>& names, const LabelValues& values,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    appendEscaped(out, values[i], true);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

template <typename V>
void appendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const LabelValues& values, V value) {
  out += name;
  appendLabels(out, names, values);
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

void appendHistogram(std::string& out, std::string_view name, const std::vector<std::string>& names,
                     const LabelValues& values, const Histogram& h) {
  const std::string bucket = std::string(name) + "_bucket";
  // Read the count first: buckets observed meanwhile can only make the
  // buckets larger, never the +Inf bucket smaller than a finite one.
  const std::uint64_t count = h.Count();
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < h.Bounds().size(); ++i) {
    std::string le;
    appendNumber(le, h.Bounds()[i]);
    last = std::min(h.CumulativeCount(i), count);
    out += bucket;
    appendLabels(out, names, values, "le", le);
    out += ' ';
    appendNumber(out, last);
    out += '\n';
  }
  out += bucket;
  appendLabels(out, names, values, "le", "+Inf");
  out += ' ';
  appendNumber(out, count);
  out += '\n';
  appendSample(out, std::string(name) + "_sum", names, values, h.SumSeconds());
  appendSample(out, std::string(name) + "_count", names, values, count);
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size())) {
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  const double seconds = static_cast<double>(ns) / 1e9;
  const auto it = std::lower_bound(bounds_.begin(), bounds_.end(), seconds);
  if (it != bounds_.end())
    buckets_[static_cast<std::size_t>(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

double Histogram::SumSeconds() const { return static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9; }

std::uint64_t Histogram::CumulativeCount(std::size_t i) const {
  std::uint64_t total = 0;
  for (std::size_t j = 0; j <= i && j < bounds_.size(); ++j) total += buckets_[j].load(std::memory_order_relaxed);
  return total;
}

const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBounds;
}

struct Registry::Entry {
  std::string name;
  std::string help;
  std::string type;  // counter, gauge, histogram
  std::shared_ptr<void> object;
  std::function<void(const Entry&, std::string&)> write;
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Entry* Registry::find(std::string_view name) {
  for (auto& e : entries_) {
    if (e->name == name) return e.get();
  }
  return nullptr;
}

Registry::Entry& Registry::add(std::unique_ptr<Entry> entry) {
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

namespace {

template <typename T>
std::unique_ptr<Family<T>> familyOf(std::vector<std::string> labels, std::function<std::unique_ptr<T>()> make) {
  return std::make_unique<Family<T>>(std::move(labels), std::move(make));
}

}  // namespace

Family<Counter>& Registry::NewCounterFamily(std::string_view name, std::string_view help,
                                            std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  if (Entry* e = find(name)) return *static_cast<Family<Counter>*>(e->object.get());
  auto family = std::shared_ptr<Family<Counter>>(
      familyOf<Counter>(std::move(labels), [] { return std::make_unique<Counter>(); }));
  auto entry = std::make_unique<Entry>(Entry{std::string(name), std::string(help), "counter", family, nullptr});
  entry->write = [family](const Entry& e, std::string& out) {
    family->Each([&](const LabelValues& values, const Counter& c) {
      appendSample(out, e.name, family->LabelNames(), values, c.Value());
    });
  };
  return *static_cast<Family<Counter>*>(add(std::move(entry)).object.get());
}

Counter& Registry::NewCounter(std::string_view name, std::string_view help) {
  return NewCounterFamily(name, help, {}).With({});
}

Gauge& Registry::NewGauge(std::string_view name, std::string_view help) {
  std::lock_guard lock(mu_);
  if (Entry* e = find(name)) return *static_cast<Gauge*>(e->object.get());
  auto gauge = std::make_shared<Gauge>();
  auto entry = std::make_unique<Entry>(Entry{std::string(name), std::string(help), "gauge", gauge, nullptr});
  entry->write = [gauge](const Entry& e, std::string& out) { appendSample(out, e.name, {}, {}, gauge->Value()); };
  return *static_cast<Gauge*>(add(std::move(entry)).object.get());
}

Family<Histogram>& Registry::NewHistogramFamily(std::string_view name, std::string_view help,
                                                std::vector<std::string> labels, std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  if (Entry* e = find(name)) return *static_cast<Family<Histogram>*>(e->object.get());
  auto family = std::shared_ptr<Family<Histogram>>(familyOf<Histogram>(
      std::move(labels), [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); }));
  auto entry = std::make_unique<Entry>(Entry{std::string(name), std::string(help), "histogram", family, nullptr});
  entry->write = [family](const Entry& e, std::string& out) {
    family->Each([&](const LabelValues& values, const Histogram& h) {
      appendHistogram(out, e.name, family->LabelNames(), values, h);
    });
  };
  return *static_cast<Family<Histogram>*>(add(std::move(entry)).object.get());
}

Histogram& Registry::NewHistogram(std::string_view name, std::string_view help, std::vector<double> bounds) {
  return NewHistogramFamily(name, help, {}, std::move(bounds)).With({});
}

void Registry::AddHistogram(std::string_view name, std::string_view help, const Histogram& histogram) {
  std::lock_guard lock(mu_);
  if (find(name) != nullptr) return;
  auto entry = std::make_unique<Entry>(Entry{std::string(name), std::string(help), "histogram", nullptr, nullptr});
  entry->write = [&histogram](const Entry& e, std::string& out) { appendHistogram(out, e.name, {}, {}, histogram); };
  add(std::move(entry));
}

void Registry::NewReadout(std::string_view name, std::string_view help, Kind kind, std::vector<std::string> labels,
                          std::vector<std::pair<LabelValues, std::function<double()>>> reads) {
  std::lock_guard lock(mu_);
  if (find(name) != nullptr) return;
  auto entry = std::make_unique<Entry>(
      Entry{std::string(name), std::string(help), kind == Kind::kCounter ? "counter" : "gauge", nullptr, nullptr});
  entry->write = [labels = std::move(labels), reads = std::move(reads)](const Entry& e, std::string& out) {
    for (const auto& [values, read] : reads) appendSample(out, e.name, labels, values, read());
  };
  add(std::move(entry));
}

std::string Registry::Expose() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(8192);
  for (const auto& e : entries_) {
    out += "# HELP ";
    out += e->name;
    out += ' ';
    appendEscaped(out, e->help, false);
    out += "\n# TYPE ";
    out += e->name;
    out += ' ';
    out += e->type;
    out += '\n';
    e->write(*e, out);
  }
  return out;
}

}  // namespace latchkey::metrics
