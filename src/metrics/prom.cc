/*
 * Implements the metrics interface on prometheus-cpp. A request for an instrument goes through
 * Core::Obtain, which finds or creates the family for the name, fixes its label names on first
 * use, and then finds the series for the tag values. A family the registry refuses is kept
 * detached, so callers still get a working instrument and never see an error. Core's maps are
 * guarded by one mutex, taken when an instrument is obtained but not when it is updated. Scraping
 * reads the registry alone, so detached series do not appear.
 */
#include "metrics/prom.h"

#include <httplib.h>
#include <prometheus/check_names.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "metrics/catalogue.h"

namespace ferrolt::metrics {
namespace {

// Upper bounds in ascending order, as the library requires; it adds the +Inf bucket itself. An
// observation of 0.03 is above 0.025 and so falls in the 0.05 bucket, while 12 lands only in +Inf.
// Exposed and detached histograms both use this list.
const prometheus::Histogram::BucketBoundaries& DefaultBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                               0.5,   1,    2.5,   5,    10};
  return buckets;
}

enum class Kind { kCounter, kGauge, kHistogram };

// Ties each library type to its kind, its name in error texts and its builder, so that Register
// can be written once. The primary template has no body, so any other type fails to compile.
template <class T>
struct KindOf;
template <>
struct KindOf<prometheus::Counter> {
  static constexpr Kind kind = Kind::kCounter;
  static constexpr std::string_view name = "counter";
  static auto Builder() { return prometheus::BuildCounter(); }
};
template <>
struct KindOf<prometheus::Gauge> {
  static constexpr Kind kind = Kind::kGauge;
  static constexpr std::string_view name = "gauge";
  static auto Builder() { return prometheus::BuildGauge(); }
};
template <>
struct KindOf<prometheus::Histogram> {
  static constexpr Kind kind = Kind::kHistogram;
  static constexpr std::string_view name = "histogram";
  static auto Builder() { return prometheus::BuildHistogram(); }
};

template <class T>
std::unique_ptr<T> NewInstrument() {
  if constexpr (std::is_same_v<T, prometheus::Histogram>) {
    return std::make_unique<T>(DefaultBuckets());
  } else {
    return std::make_unique<T>();
  }
}

// The family returns the existing instrument when these labels were added before, so asking twice
// continues the same series. The family owns the result.
template <class T>
T& AddTo(prometheus::Family<T>& family, const prometheus::Labels& labels) {
  if constexpr (std::is_same_v<T, prometheus::Histogram>) {
    return family.Add(labels, DefaultBuckets());
  } else {
    return family.Add(labels);
  }
}

// One metric name of one kind. When the registry refused it, its series live
// in `detached`, updated like any other but never collected.
template <class T>
struct Family {
  // Sorted and free of duplicates. Position i here belongs to position i of the values that
  // valuesByLabel returns, so the order must not change once the family exists.
  std::vector<std::string> label_names;
  prometheus::Family<T>* exposed = nullptr;  // owned by the registry
  // Keyed by label values in label_names order. Entries are never erased, because callers hold
  // plain references to the instruments.
  std::map<std::vector<std::string>, std::unique_ptr<T>> detached;
};

// Keyed by the name as the caller gave it, before dots are replaced. The transparent comparison
// lets find take a string_view without building a string.
template <class T>
using FamilyMap = std::map<std::string, std::unique_ptr<Family<T>>, std::less<>>;

// What the registry holds under one exposed name. prometheus-cpp checks only
// the kind, so the label names are compared here.
struct Registered {
  Kind kind;
  std::vector<std::string> label_names;
  // Untyped because one map holds all three kinds; it may be cast back only after kind has been
  // compared.
  void* family;  // prometheus::Family<T>* of that kind
};

std::string sanitize(std::string_view name) {
  std::string out(name);
  // Only dots are replaced: "a.b.c" becomes "a_b_c". Any other character that is not allowed
  // stays, and Register then refuses the name.
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

// Sorted byte-wise; a key given twice names one label.
std::vector<std::string> keysOf(std::span<const Tag> tags) {
  std::vector<std::string> keys;
  keys.reserve(tags.size());
  for (const Tag& t : tags) keys.push_back(t.Key);
  std::sort(keys.begin(), keys.end());
  // unique removes only neighbours that are equal, so the sort has to come first.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The value of each label in order; the last tag with a key wins, a label
// without a tag gets "", and tags that are not labels are ignored.
std::vector<std::string> valuesByLabel(const std::vector<std::string>& label_names,
                                       std::span<const Tag> tags) {
  std::vector<std::string> values;
  values.reserve(label_names.size());
  for (const std::string& label : label_names) {
    // Searching from the back makes the last tag win. With labels db and op and the tags op=a,
    // op=b, x=1, the result is "" for db and "b" for op, and x is dropped.
    auto it =
        std::find_if(tags.rbegin(), tags.rend(), [&](const Tag& t) { return t.Key == label; });
    values.push_back(it == tags.rend() ? std::string() : it->Value);
  }
  return values;
}

class promCounter final : public Counter {
 public:
  explicit promCounter(std::shared_ptr<prometheus::Counter> c) : c_(std::move(c)) {}
  void Add(double amount) override { c_->Increment(amount); }
  void Inc() override { c_->Increment(); }

 private:
  std::shared_ptr<prometheus::Counter> c_;
};

class promGauge final : public Gauge {
 public:
  explicit promGauge(std::shared_ptr<prometheus::Gauge> g) : g_(std::move(g)) {}
  void Add(double amount) override { g_->Increment(amount); }
  void Set(double value) override { g_->Set(value); }

 private:
  std::shared_ptr<prometheus::Gauge> g_;
};

class promHistogram final : public Histogram {
 public:
  explicit promHistogram(std::shared_ptr<prometheus::Histogram> h) : h_(std::move(h)) {}
  void Observe(double value) override { h_->Observe(value); }

 private:
  std::shared_ptr<prometheus::Histogram> h_;
};

}  // namespace

struct Prom::Core {
  explicit Core(log::Logger logger) : log(std::move(logger)) {}

  // The first request for a name decides its labels. If that request has the tag db and a later
  // one has db and op, op is ignored and both update the same series for an equal db. The
  // reference stays valid after the lock is released, since neither families nor series are
  // removed.
  template <class T>
  T& Obtain(FamilyMap<T>& families, std::string_view name, std::span<const Tag> tags) {
    std::lock_guard lk(mu);
    auto it = families.find(name);
    if (it == families.end()) {
      it = families.emplace(std::string(name), NewFamily<T>(name, labelsFor(name, tags))).first;
    }
    Family<T>& family = *it->second;
    return Instrument(family, valuesByLabel(family.label_names, tags));
  }

  // Holding mu.
  const std::vector<std::string>& labelsFor(std::string_view name, std::span<const Tag> tags) {
    // Keyed by name alone, so a counter and a gauge of one name share the label names of whichever
    // was asked for first. Later insertions into the map leave the returned reference valid.
    auto it = known_tags.find(name);
    if (it == known_tags.end()) it = known_tags.emplace(std::string(name), keysOf(tags)).first;
    return it->second;
  }

  // Holding mu.
  template <class T>
  std::unique_ptr<Family<T>> NewFamily(std::string_view name,
                                       const std::vector<std::string>& label_names) {
    auto family = std::make_unique<Family<T>>();
    family->label_names = label_names;
    auto result = Register<T>(sanitize(name), label_names);
    if (result) {
      family->exposed = *result;
    } else {
      // Logged once per name and kind, as the family is stored even when refused and later
      // requests find it. mu is held here, so the logger's sink must not ask this Prom for an
      // instrument.
      log.Warn("metric registration failed; its observations will not be scraped",
               {{"metric", name}, {"err", result.error()}});
    }
    return family;
  }

  // Holding mu.
  template <class T>
  base::Result<prometheus::Family<T>*> Register(const std::string& exposed_name,
                                                const std::vector<std::string>& label_names) {
    if (!prometheus::CheckMetricName(exposed_name)) {
      return base::Errorf("{} is not a valid metric name", base::Quote(exposed_name));
    }
    for (const std::string& label : label_names) {
      // A histogram's own "le" label would collide with the bucket bounds.
      const bool reserved = KindOf<T>::kind == Kind::kHistogram && label == "le";
      if (reserved || !prometheus::CheckLabelName(label)) {
        return base::Errorf("metric {}: {} is not a valid label name", base::Quote(exposed_name),
                            base::Quote(label));
      }
    }
    // Different names can meet here: "a.b" and "a_b" are separate families but are both exposed as
    // "a_b". With the same kind and labels they share one library family; otherwise the later one
    // is refused and stays detached.
    if (auto it = registered.find(exposed_name); it != registered.end()) {
      const Registered& r = it->second;
      if (r.kind == KindOf<T>::kind && r.label_names == label_names) {
        return static_cast<prometheus::Family<T>*>(r.family);
      }
      return base::Errorf("metric {} is already registered with another kind or other labels",
                          base::Quote(exposed_name));
    }
    try {
      auto& family = KindOf<T>::Builder()
                         .Name(exposed_name)
                         .Help(std::string(HelpFor(exposed_name)))
                         .Register(*reg);
      // Recorded only once the library has accepted the family, so a failed attempt leaves no
      // entry pointing at nothing. The registry keeps the family, and with it this address, alive.
      registered.emplace(exposed_name, Registered{KindOf<T>::kind, label_names, &family});
      return &family;
    } catch (const std::exception& e) {
      return base::Errorf("register {} {}: {}", KindOf<T>::name, base::Quote(exposed_name),
                          e.what());
    }
  }

  // Holding mu.
  template <class T>
  T& Instrument(Family<T>& family, std::vector<std::string> values) {
    if (family.exposed != nullptr) {
      prometheus::Labels labels;
      // Values are copied, not moved, because the detached path below still needs them if adding
      // the series throws.
      for (size_t i = 0; i < values.size(); ++i) labels.emplace(family.label_names[i], values[i]);
      try {
        return AddTo(*family.exposed, labels);
      } catch (const std::exception&) {
        // The family checked its label names when it was registered, so this
        // is only reachable when memory runs out; keep counting off the record.
      }
    }
    // Equal values lead to the same slot, so repeated requests keep adding to one instrument here
    // too.
    auto& slot = family.detached[std::move(values)];
    if (!slot) slot = NewInstrument<T>();
    return *slot;
  }

  log::Logger log;
  // Held by shared_ptr so that an HTTP handler can keep the registry alive without the rest of the
  // core.
  std::shared_ptr<prometheus::Registry> reg = std::make_shared<prometheus::Registry>();
  std::mutex mu;
  FamilyMap<prometheus::Counter> counters;                                  // guarded by mu
  FamilyMap<prometheus::Gauge> gauges;                                      // guarded by mu
  FamilyMap<prometheus::Histogram> histograms;                              // guarded by mu
  std::map<std::string, std::vector<std::string>, std::less<>> known_tags;  // guarded by mu
  std::map<std::string, Registered> registered;                             // guarded by mu
};

Prom::Prom(log::Logger logger) : core_(std::make_shared<Core>(std::move(logger))) {}
Prom::~Prom() = default;

// Instruments share ownership of the core, so one outliving the Prom stays valid.
std::shared_ptr<metrics::Counter> Prom::Counter(std::string_view name, std::span<const Tag> tags) {
  auto& c = core_->Obtain(core_->counters, name, tags);
  // The pointer refers to the counter but owns a share of the core, which holds both the registry
  // and the detached series. Each call makes a new wrapper around the same underlying counter.
  return std::make_shared<promCounter>(std::shared_ptr<prometheus::Counter>(core_, &c));
}

std::shared_ptr<metrics::Gauge> Prom::Gauge(std::string_view name, std::span<const Tag> tags) {
  auto& g = core_->Obtain(core_->gauges, name, tags);
  return std::make_shared<promGauge>(std::shared_ptr<prometheus::Gauge>(core_, &g));
}

std::shared_ptr<metrics::Histogram> Prom::Histogram(std::string_view name,
                                                    std::span<const Tag> tags) {
  auto& h = core_->Obtain(core_->histograms, name, tags);
  return std::make_shared<promHistogram>(std::shared_ptr<prometheus::Histogram>(core_, &h));
}

namespace {

// Turns an exception during collection or formatting into an error result, so none of these reach
// the HTTP server or the caller of Scrape.
base::Result<std::string> Expose(const prometheus::Registry& reg) {
  try {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, reg.Collect());
    return out.str();
  } catch (const std::exception& e) {
    return base::Errorf("collect metrics: {}", e.what());
  }
}

}  // namespace

base::Result<std::string> Prom::Scrape() const { return Expose(*core_->reg); }

HTTPHandler Prom::Handler() const {
  // Captures the registry and not the Prom, so the handler may outlive it.
  return [reg = core_->reg](const httplib::Request& /*req*/, httplib::Response& res) {
    // The whole text is built before the response is touched, so a failure gives a plain 500 and
    // not half a page of metrics.
    auto text = Expose(*reg);
    if (!text) {
      res.status = 500;
      res.set_content(text.error().Text(), "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_content(std::move(*text), "text/plain; version=0.0.4; charset=utf-8");
  };
}

base::Result<std::unique_ptr<Server>> Prom::Serve(std::string_view address,
                                                  std::function<bool()> healthy) {
  return Listen(address, Handler(), std::move(healthy));
}

// The default logger is copied at this point; a later SetDefault does not change where this Prom
// logs.
std::shared_ptr<Prom> NewProm() { return NewProm(log::Default()); }
std::shared_ptr<Prom> NewProm(log::Logger logger) {
  return std::make_shared<Prom>(std::move(logger));
}

}  // namespace ferrolt::metrics
