/*
 * Records counter and histogram values per attribute set and reports them as cumulative points.
 * Each Instrument maps a sorted, deduplicated attribute set to a Series through an insert-only
 * open-addressing table read with atomic loads. Only creating a series takes the instrument's
 * mutex, and sets past the cardinality limit share one overflow series. A series holds one cell
 * per stripe, each thread adds to its own stripe, and Collect sums them. MeterProvider owns the
 * instruments and validates names and histogram bounds when they are created.
 */
#include "telemetry/sdk/metrics/meter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "errors/quote.h"

namespace gw::telemetry::sdk {
namespace internal {
namespace {

// Cells of one series are split into stripes; each thread adds to its own
// stripe, so threads recording the same series do not fight over one
// cache line. Collection adds the stripes up.
constexpr size_t kStripes = 8;
// The lookup table holds at least twice the cardinality limit, a power of
// two: probing stays short and the table never grows (series are never
// removed under cumulative temporality).
size_t SlotsFor(size_t limit) { return std::bit_ceil(2 * std::max<size_t>(limit, 2)); }

// Stripes are handed out round-robin at each thread's first call; the ninth thread shares stripe 0
// with the first, which stays correct because every cell update is atomic.
size_t ThreadStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

// The 64-byte alignment keeps neighbouring stripes of one series off a shared cache line.
struct alignas(64) IntCell {
  std::atomic<int64_t> Value{0};
};

// Min and Max start at the infinities so the first recorded value replaces both; Counts has
// bounds.size() + 1 entries.
struct alignas(64) HistogramCell {
  std::atomic<double> Sum{0};
  std::atomic<double> Min{std::numeric_limits<double>::infinity()};
  std::atomic<double> Max{-std::numeric_limits<double>::infinity()};
  std::unique_ptr<std::atomic<uint64_t>[]> Counts;
};

// A failed exchange reloads cur, so the loop ends once the stored value is already at or below v.
// AtomicMax mirrors it.
void AtomicMin(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void AtomicMax(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

uint64_t Hash(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

struct Series {
  AttributeSet Attributes;
  std::string Key;
  uint64_t Hash = 0;
  std::unique_ptr<IntCell[]> Ints;
  std::unique_ptr<HistogramCell[]> Histograms;
};

// Series are only ever added and live until the instrument is destroyed, so pointers read from
// slots_ or order_ stay valid without a lock.
class Instrument {
 public:
  Instrument(InstrumentKind kind, NumberKind number, std::string name, std::string description, std::string unit,
             std::vector<double> bounds, GaugeCallback callback, size_t limit, OverflowCallback onOverflow)
      : kind_(kind),
        number_(number),
        name_(std::move(name)),
        description_(std::move(description)),
        unit_(std::move(unit)),
        bounds_(std::move(bounds)),
        callback_(std::move(callback)),
        limit_(std::max<size_t>(limit, 2)),
        mask_(SlotsFor(limit) - 1),
        onOverflow_(std::move(onOverflow)),
        slots_(new std::atomic<Series*>[mask_ + 1]()) {}

  ~Instrument() {
    for (Series* s : order_) delete s;
  }

  InstrumentKind kind() const { return kind_; }
  NumberKind number() const { return number_; }
  const std::string& name() const { return name_; }

  void AddInt(int64_t v, Attributes attrs) {
    find(attrs)->Ints[ThreadStripe()].Value.fetch_add(v, std::memory_order_relaxed);
  }

  void RecordHistogram(double v, Attributes attrs) {
    HistogramCell& cell = find(attrs)->Histograms[ThreadStripe()];
    // The first boundary not below v: buckets include their upper boundary.
    const size_t bucket = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
    // With the default bounds, v = 5 lands in bucket 1, v = 7 in bucket 2, v = -3 in bucket 0 and
    // v = 20000 in bucket 15, the unbounded last one.
    cell.Counts[bucket].fetch_add(1, std::memory_order_relaxed);
    cell.Sum.fetch_add(v, std::memory_order_relaxed);
    AtomicMin(cell.Min, v);
    AtomicMax(cell.Max, v);
  }

  // A gauge keeps no series; its callback fills a fresh Observer. Other kinds copy the series list
  // under mu_ and read the cells after releasing it, so creating new series is not held up by
  // collection.
  MetricData Collect() const {
    MetricData out{name_, description_, unit_, kind_, number_, {}};
    if (kind_ == InstrumentKind::kObservableGauge) {
      Observer observer;
      if (callback_) callback_(observer);
      out.Points = observer.Take();
      return out;
    }
    std::vector<const Series*> series;
    {
      std::lock_guard<std::mutex> lock(mu_);
      series.assign(order_.begin(), order_.end());
    }
    out.Points.reserve(series.size());
    for (const Series* s : series) out.Points.push_back(Point{s->Attributes, read(*s)});
    return out;
  }

 private:
  // Count is derived from the bucket counts; a series never recorded into reports Min and Max as 0
  // instead of the infinities its cells start with.
  std::variant<int64_t, double, HistogramPoint> read(const Series& s) const {
    if (kind_ != InstrumentKind::kHistogram) {
      int64_t total = 0;
      for (size_t i = 0; i < kStripes; ++i) total += s.Ints[i].Value.load(std::memory_order_relaxed);
      return total;
    }
    HistogramPoint p;
    p.Bounds = bounds_;
    p.Counts.assign(bounds_.size() + 1, 0);
    p.Min = std::numeric_limits<double>::infinity();
    p.Max = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < kStripes; ++i) {
      const HistogramCell& c = s.Histograms[i];
      for (size_t b = 0; b < p.Counts.size(); ++b) p.Counts[b] += c.Counts[b].load(std::memory_order_relaxed);
      p.Sum += c.Sum.load(std::memory_order_relaxed);
      p.Min = std::min(p.Min, c.Min.load(std::memory_order_relaxed));
      p.Max = std::max(p.Max, c.Max.load(std::memory_order_relaxed));
    }
    for (uint64_t c : p.Counts) p.Count += c;
    if (p.Count == 0) p.Min = p.Max = 0;
    return p;
  }

  // The series of `attrs`, created on first use.
  Series* find(Attributes attrs) {
    // Sort a copy by key (small sets: insertion sort); a repeated key keeps
    // its last value.
    KeyValue local[16];
    std::vector<KeyValue> heap;
    KeyValue* kv = local;
    if (attrs.size() > std::size(local)) {
      heap.assign(attrs.begin(), attrs.end());
      kv = heap.data();
    } else {
      std::copy(attrs.begin(), attrs.end(), local);
    }
    size_t n = attrs.size();
    // The insertion sort swaps only on a strictly smaller key, so equal keys keep their call order
    // and the pass below, which overwrites the earlier entry, keeps the later one: {b=1, a=2, b=3}
    // gives {a=2, b=3}.
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = i; j > 0 && kv[j].Key < kv[j - 1].Key; --j) std::swap(kv[j], kv[j - 1]);
    }
    size_t unique = 0;
    for (size_t i = 0; i < n; ++i) {
      if (unique > 0 && kv[unique - 1].Key == kv[i].Key) {
        kv[unique - 1] = kv[i];
      } else {
        kv[unique++] = kv[i];
      }
    }
    n = unique;

    // Reused per thread, so looking up an existing series allocates nothing once the buffer has
    // grown.
    thread_local std::string key;
    key.clear();
    for (size_t i = 0; i < n; ++i) {
      appendPart(key, kv[i].Key);
      appendPart(key, kv[i].Value);
    }
    const uint64_t h = Hash(key);
    if (Series* s = probe(key, h)) return s;
    return insert(std::span<const KeyValue>(kv, n), key, h);
  }

  // The 4-byte native-order length before each part makes the parts "ab","c" and "a","bc" encode
  // differently.
  static void appendPart(std::string& out, std::string_view part) {
    const uint32_t len = static_cast<uint32_t>(part.size());
    out.append(reinterpret_cast<const char*>(&len), sizeof len);
    out.append(part);
  }

  // Linear probing from h & mask_. Slots are never cleared, so an empty slot proves the key
  // absent. The acquire load pairs with the release store in publish, so a found series has its
  // fields visible.
  Series* probe(std::string_view key, uint64_t h) const {
    for (size_t i = 0; i <= mask_; ++i) {
      Series* s = slots_[(h + i) & mask_].load(std::memory_order_acquire);
      if (s == nullptr) return nullptr;
      if (s->Hash == h && s->Key == key) return s;
    }
    return nullptr;
  }

  // Expects sorted, deduplicated attributes. The second probe under mu_ stops two threads that
  // missed together from creating one set twice. With limit 3, two regular series fit and the
  // third new set goes to the overflow series, making three.
  Series* insert(Attributes sorted, std::string_view key, uint64_t h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Series* s = probe(key, h)) return s;  // created meanwhile
    if (order_.size() + 1 >= limit_) return overflowLocked();
    Series* s = newSeries(sorted, key, h);
    publish(s);
    return s;
  }

  // onOverflow_ runs once, with mu_ held, because overflow_ then stays set; every later set past
  // the limit gets that same series.
  Series* overflowLocked() {
    if (overflow_ == nullptr) {
      if (onOverflow_) onOverflow_(name_, limit_);
      const KeyValue kv[] = {{"otel.metric.overflow", "true"}};
      std::string key;
      appendPart(key, kv[0].Key);
      appendPart(key, kv[0].Value);
      overflow_ = newSeries(kv, key, Hash(key));
      publish(overflow_);
    }
    return overflow_;
  }

  // Only holders of mu_ write slots, so a relaxed load suffices; a free slot always exists since
  // there are at least 2 * limit_ slots and at most limit_ series.
  void publish(Series* s) {
    for (size_t i = 0;; ++i) {
      std::atomic<Series*>& slot = slots_[(s->Hash + i) & mask_];
      if (slot.load(std::memory_order_relaxed) == nullptr) {
        slot.store(s, std::memory_order_release);
        break;
      }
    }
    order_.push_back(s);
  }

  // The trailing () zero-initialises the bucket counts; IntCells start at 0 from their member
  // initialiser.
  Series* newSeries(Attributes sorted, std::string_view key, uint64_t h) const {
    auto* s = new Series;
    for (const KeyValue& kv : sorted) s->Attributes.emplace_back(std::string(kv.Key), std::string(kv.Value));
    s->Key = std::string(key);
    s->Hash = h;
    if (kind_ == InstrumentKind::kHistogram) {
      s->Histograms.reset(new HistogramCell[kStripes]);
      for (size_t i = 0; i < kStripes; ++i) {
        s->Histograms[i].Counts.reset(new std::atomic<uint64_t>[bounds_.size() + 1]());
      }
    } else {
      s->Ints.reset(new IntCell[kStripes]);
    }
    return s;
  }

  const InstrumentKind kind_;
  const NumberKind number_;
  const std::string name_;
  const std::string description_;
  const std::string unit_;
  const std::vector<double> bounds_;
  const GaugeCallback callback_;
  const size_t limit_;  // series, the overflow series included
  const size_t mask_;   // slots - 1
  const OverflowCallback onOverflow_;
  std::unique_ptr<std::atomic<Series*>[]> slots_;
  mutable std::mutex mu_;       // guards creation of series and order_
  std::vector<Series*> order_;  // every series in creation order; owned
  // Also listed in order_; null until the limit is first reached.
  Series* overflow_ = nullptr;
};

}  // namespace internal

const std::vector<double>& DefaultHistogramBounds() {
  static const std::vector<double> bounds = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

// Negative increments return early, so they never create a series.
void Counter::Add(int64_t value, Attributes attrs) const {
  if (inst_ != nullptr && value >= 0) inst_->AddInt(value, attrs);
}

void UpDownCounter::Add(int64_t value, Attributes attrs) const {
  if (inst_ != nullptr) inst_->AddInt(value, attrs);
}

void Int64Histogram::Record(int64_t value, Attributes attrs) const {
  if (inst_ != nullptr) inst_->RecordHistogram(static_cast<double>(value), attrs);
}

// Non-finite values are dropped before lookup, so they never reach Sum, Min or Max.
void Float64Histogram::Record(double value, Attributes attrs) const {
  if (inst_ != nullptr && std::isfinite(value)) inst_->RecordHistogram(value, attrs);
}

// Normalised as in Instrument::find: a stable sort, then each run of equal keys loses its earlier
// entries, so the last value per key survives. A set already observed in this collection has its
// value replaced.
void Observer::Observe(int64_t value, Attributes attrs) {
  AttributeSet set;
  for (const KeyValue& kv : attrs) set.emplace_back(std::string(kv.Key), std::string(kv.Value));
  std::stable_sort(set.begin(), set.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i + 1 < set.size();) {
    if (set[i].first == set[i + 1].first) {
      set.erase(set.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  for (Point& p : points_) {
    if (p.Attributes == set) {
      p.Value = value;
      return;
    }
  }
  points_.push_back(Point{std::move(set), value});
}

// unique_ptr keeps each Instrument's address fixed when the vector grows, so the raw pointers held
// by handles stay valid.
struct MeterProvider::Registry {
  mutable std::mutex Mu;
  std::vector<std::unique_ptr<internal::Instrument>> Instruments;
};

MeterProvider::MeterProvider(Options options)
    : options_(std::move(options)), start_(std::chrono::system_clock::now()), registry_(new Registry) {}

MeterProvider::~MeterProvider() = default;

namespace {

// Instrument names: a letter, then up to 254 letters, digits, '_', '.',
// '-' or '/'.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/';
  });
}

}  // namespace

// A histogram takes the bounds of the first view whose Unit equals unit exactly, else the
// defaults; they must be strictly ascending, so {0, 5, 5} fails, while an empty list passes and
// gives one unbounded bucket. A name already used by an instrument of any kind is an error.
Result<internal::Instrument*> MeterProvider::create(InstrumentKind kind, NumberKind number, std::string_view name,
                                                    std::string_view description, std::string_view unit,
                                                    GaugeCallback callback) {
  if (!ValidName(name)) return Error("metrics: invalid instrument name " + Quote(name));
  std::vector<double> bounds;
  if (kind == InstrumentKind::kHistogram) {
    bounds = DefaultHistogramBounds();
    for (const View& v : options_.Views) {
      if (v.Unit == unit) {
        bounds = v.Bounds;
        break;
      }
    }
    if (!std::is_sorted(bounds.begin(), bounds.end()) ||
        std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end()) {
      return Error("metrics: histogram " + Quote(name) + ": bucket boundaries must be strictly ascending");
    }
  }
  std::lock_guard<std::mutex> lock(registry_->Mu);
  for (const auto& inst : registry_->Instruments) {
    if (inst->name() == name) return Error("metrics: instrument " + Quote(name) + " already exists");
  }
  registry_->Instruments.push_back(std::make_unique<internal::Instrument>(
      kind, number, std::string(name), std::string(description), std::string(unit), std::move(bounds),
      std::move(callback), options_.CardinalityLimit, options_.OnOverflow));
  return registry_->Instruments.back().get();
}

// Instruments are collected after the registry mutex is released, so gauge callbacks run without
// it held; Time is taken before any instrument is read.
ResourceMetrics MeterProvider::Collect() const {
  ResourceMetrics out;
  out.Resource = options_.Resource;
  out.Scope = options_.Scope;
  out.Start = start_;
  std::vector<const internal::Instrument*> instruments;
  {
    std::lock_guard<std::mutex> lock(registry_->Mu);
    for (const auto& inst : registry_->Instruments) instruments.push_back(inst.get());
  }
  out.Time = std::chrono::system_clock::now();
  out.Metrics.reserve(instruments.size());
  for (const internal::Instrument* inst : instruments) out.Metrics.push_back(inst->Collect());
  return out;
}

// A no-op meter yields a default handle that records nothing; the other creators below follow the
// same path.
Result<Counter> Meter::Int64Counter(std::string_view name, std::string_view description, std::string_view unit) const {
  if (provider_ == nullptr) return Counter();
  auto inst = provider_->create(InstrumentKind::kCounter, NumberKind::kInt, name, description, unit, nullptr);
  if (!inst) return inst.error();
  return Counter(*inst);
}

Result<UpDownCounter> Meter::Int64UpDownCounter(std::string_view name, std::string_view description,
                                                std::string_view unit) const {
  if (provider_ == nullptr) return UpDownCounter();
  auto inst = provider_->create(InstrumentKind::kUpDownCounter, NumberKind::kInt, name, description, unit, nullptr);
  if (!inst) return inst.error();
  return UpDownCounter(*inst);
}

Result<sdk::Int64Histogram> Meter::Int64Histogram(std::string_view name, std::string_view description,
                                                  std::string_view unit) const {
  if (provider_ == nullptr) return sdk::Int64Histogram();
  auto inst = provider_->create(InstrumentKind::kHistogram, NumberKind::kInt, name, description, unit, nullptr);
  if (!inst) return inst.error();
  return sdk::Int64Histogram(*inst);
}

Result<sdk::Float64Histogram> Meter::Float64Histogram(std::string_view name, std::string_view description,
                                                      std::string_view unit) const {
  if (provider_ == nullptr) return sdk::Float64Histogram();
  auto inst = provider_->create(InstrumentKind::kHistogram, NumberKind::kDouble, name, description, unit, nullptr);
  if (!inst) return inst.error();
  return sdk::Float64Histogram(*inst);
}

Status Meter::Int64ObservableGauge(std::string_view name, std::string_view description, GaugeCallback callback,
                                   std::string_view unit) const {
  if (provider_ == nullptr) return {};
  auto inst = provider_->create(InstrumentKind::kObservableGauge, NumberKind::kInt, name, description, unit,
                                std::move(callback));
  if (!inst) return inst.error();
  return {};
}

}  // namespace gw::telemetry::sdk
