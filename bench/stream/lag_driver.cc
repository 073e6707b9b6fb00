// lag_driver: the measuring side of bench/stream_lag.sh.
//
//   lag_driver SRC_URI DST_URI DB METRICS_HOST METRICS_PORT RATE SECONDS
//              KEYS SEED DELETE_ONE_IN
//
// While ferrolt replays DB from SRC_URI into DST_URI, three threads run:
// - a writer applies the seeded workload (workload.h) to DB.docs at RATE
//   changes per second for SECONDS, paced against the clock (whatever is
//   due, up to 2000 changes, is sent at once as one ordered bulkWrite, so
//   a stall is caught up, not lost); every 100th change is instead an
//   insert into DB.probes of {_id: i, t: <monotonic ns as the command is
//   built>};
// - a poller looks for the probes on the destination every 10 ms and
//   records each one's delay from write to visibility;
// - a scraper reads ferrolt_stream_lag_seconds from
//   http://METRICS_HOST:METRICS_PORT/metrics once a second.
// Then it waits (up to 120 s) until the destination holds the source's
// documents byte for byte (count and digest of both collections), and
// prints the achieved rate, the lag series and its maximum, the delays'
// p50/p99/max and the catch-up time. Exit status 1 when a probe or the
// final state never arrived; the targets themselves only print a verdict.
#include <httplib.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "workload.h"

namespace streambench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr long kProbeEvery = 100;
constexpr char kDocs[] = "docs";
constexpr char kProbes[] = "probes";

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Args {
  std::string src_uri, dst_uri, db, metrics_host;
  int metrics_port = 0;
  double rate = 0;
  double seconds = 0;
  int32_t keys = 0;
  uint64_t seed = 0;
  uint64_t delete_one_in = 0;
};

struct Shared {
  std::atomic<long> probes_sent{0};
  std::atomic<bool> writer_done{false};
  std::atomic<bool> poller_done{false};
  Clock::time_point start;
  Clock::time_point writes_end;  // set before writer_done
  long changes_sent = 0;         // read after the writer is joined
  std::string writer_error;      // read after the writer is joined
};

void Writer(const Args& a, Shared& s) {
  mongoc_client_t* client = Connect(a.src_uri, "lag_driver-writer");
  Workload workload(a.seed, a.keys, a.delete_one_in);
  BulkWrite bulk(a.db);
  const auto total = static_cast<long>(std::llround(a.rate * a.seconds));
  long sent = 0;
  while (sent < total && s.writer_error.empty()) {
    const double elapsed = Seconds(Clock::now() - s.start);
    const long due = std::min({total, static_cast<long>(elapsed * a.rate), sent + 2000});
    if (due <= sent) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    long probes = s.probes_sent.load();
    for (long i = sent; i < due; ++i) {
      if ((i + 1) % kProbeEvery != 0) {
        bulk.Add(kDocs, workload.Next());
        continue;
      }
      bson_t* doc = BCON_NEW("_id", BCON_INT64(probes), "t", BCON_INT64(MonotonicNs()));
      bulk.Insert(kProbes, doc);
      bson_destroy(doc);
      ++probes;
    }
    bson_error_t err{};
    if (!bulk.Send(client, true, &err)) s.writer_error = std::string("bulk write: ") + err.message;
    s.probes_sent.store(probes);
    sent = due;
  }
  s.changes_sent = sent;
  s.writes_end = Clock::now();
  s.writer_done.store(true);
  mongoc_client_destroy(client);
}

// Delays in seconds, one per probe seen, in the order seen.
std::vector<double> Poller(const Args& a, Shared& s, std::string& error) {
  mongoc_client_t* client = Connect(a.dst_uri, "lag_driver-poller");
  mongoc_collection_t* probes = mongoc_client_get_collection(client, a.db.c_str(), kProbes);
  std::vector<bool> seen;
  std::vector<double> delays;
  long first_unseen = 0;
  Clock::time_point deadline = Clock::time_point::max();
  for (;;) {
    const long sent = s.probes_sent.load();
    if (s.writer_done.load()) {
      if (first_unseen >= sent) break;
      if (deadline == Clock::time_point::max()) deadline = Clock::now() + std::chrono::seconds(60);
      if (Clock::now() > deadline) {
        error = "probes " + std::to_string(first_unseen) + ".. of " + std::to_string(sent) +
                " not seen on the destination 60 s after the writes ended";
        break;
      }
    }
    if (first_unseen < sent) {
      bson_t* filter = BCON_NEW("_id", "{", "$gte", BCON_INT64(first_unseen), "}");
      bson_t* opts = BCON_NEW("batchSize", BCON_INT32(10000));
      mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(probes, filter, opts, nullptr);
      const bson_t* doc = nullptr;
      while (mongoc_cursor_next(cursor, &doc)) {
        const int64_t now = MonotonicNs();
        bson_iter_t it;
        if (!bson_iter_init_find(&it, doc, "_id")) continue;
        const auto id = static_cast<size_t>(bson_iter_as_int64(&it));
        if (!bson_iter_init_find(&it, doc, "t")) continue;
        const int64_t t = bson_iter_as_int64(&it);
        if (seen.size() <= id) seen.resize(id + 1, false);
        if (seen[id]) continue;
        seen[id] = true;
        delays.push_back(static_cast<double>(now - t) / 1e9);
      }
      bson_error_t err{};
      if (mongoc_cursor_error(cursor, &err)) {
        // The collection may not exist on the destination yet; say so only if
        // it never does.
        error = std::string("probe find: ") + err.message;
      }
      mongoc_cursor_destroy(cursor);
      bson_destroy(opts);
      bson_destroy(filter);
      while (static_cast<size_t>(first_unseen) < seen.size() && seen[first_unseen]) ++first_unseen;
      if (first_unseen >= sent) error.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.poller_done.store(true);
  mongoc_collection_destroy(probes);
  mongoc_client_destroy(client);
  return delays;
}

// The gauge's value in one exposition, or -1 when it is absent.
double LagOf(const std::string& body) {
  std::istringstream in(body);
  std::string line;
  double lag = -1;
  while (std::getline(in, line)) {
    if (line.rfind("ferrolt_stream_lag_seconds", 0) != 0) continue;
    const size_t space = line.rfind(' ');
    if (space != std::string::npos)
      lag = std::max(lag, std::strtod(line.c_str() + space + 1, nullptr));
  }
  return lag;
}

// One reading per second: the lag, -1 absent, -2 scrape failed.
std::vector<double> Scraper(const Args& a, Shared& s) {
  httplib::Client http(a.metrics_host, a.metrics_port);
  http.set_connection_timeout(std::chrono::seconds(1));
  http.set_read_timeout(std::chrono::seconds(1));
  std::vector<double> series;
  auto next = s.start;
  while (!s.poller_done.load()) {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    auto res = http.Get("/metrics");
    series.push_back(res && res->status == 200 ? LagOf(res->body) : -2);
  }
  return series;
}

// Waits until the destination's collection equals the source's; the seconds
// that took, or -1.
double CatchUp(mongoc_client_t* src, mongoc_client_t* dst, const char* db, const char* coll,
               Clock::time_point deadline) {
  bson_error_t err{};
  auto want = DigestOf(src, db, coll, &err);
  if (!want) Die(std::string("source digest of ") + coll, &err);
  const auto start = Clock::now();
  while (Clock::now() < deadline) {
    auto got = DigestOf(dst, db, coll, &err);
    if (got && *got == *want) return Seconds(Clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  auto got = DigestOf(dst, db, coll, &err);
  std::fprintf(stderr, "lag_driver: %s: source %s, destination %s\n", coll, want->Text().c_str(),
               got ? got->Text().c_str() : err.message);
  return -1;
}

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int Run(const Args& a) {
  Shared s;
  s.start = Clock::now();
  std::string poll_error;
  std::vector<double> delays, series;
  std::thread writer([&] { Writer(a, s); });
  std::thread poller([&] { delays = Poller(a, s, poll_error); });
  std::thread scraper([&] { series = Scraper(a, s); });
  writer.join();
  poller.join();
  scraper.join();
  if (!s.writer_error.empty()) Die("lag_driver: " + s.writer_error);

  const double write_s = Seconds(s.writes_end - s.start);
  std::printf("writes:    %ld changes in %.2f s = %.0f changes/s (asked %.0f/s), %ld probes\n",
              s.changes_sent, write_s, static_cast<double>(s.changes_sent) / write_s, a.rate,
              s.probes_sent.load());
  double max_lag = -1;
  std::string text;
  for (double v : series) {
    char buf[32];
    std::snprintf(buf, sizeof buf, v == -2 ? " fail" : v < 0 ? " -" : " %.2f", v);
    text += buf;
    max_lag = std::max(max_lag, v);
  }
  std::printf("lag gauge: max %.3f s; every second:%s\n", max_lag, text.c_str());
  std::vector<double> sorted = delays;
  std::sort(sorted.begin(), sorted.end());
  std::printf("delay:     %zu probes seen: p50 %.3f s, p99 %.3f s, max %.3f s\n", sorted.size(),
              Percentile(sorted, 0.5), Percentile(sorted, 0.99),
              sorted.empty() ? 0.0 : sorted.back());

  mongoc_client_t* src = Connect(a.src_uri, "lag_driver-check");
  mongoc_client_t* dst = Connect(a.dst_uri, "lag_driver-check");
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  const double docs_s = CatchUp(src, dst, a.db.c_str(), kDocs, deadline);
  const double probes_s = CatchUp(src, dst, a.db.c_str(), kProbes, deadline);
  bson_error_t err{};
  auto final_docs = DigestOf(dst, a.db.c_str(), kDocs, &err);
  std::printf(
      "final:     destination %s the source (docs %s), caught up %.2f s after the check began\n",
      docs_s >= 0 && probes_s >= 0 ? "equals" : "DIFFERS FROM",
      final_docs ? final_docs->Text().c_str() : "?", std::max(docs_s, probes_s));
  mongoc_client_destroy(dst);
  mongoc_client_destroy(src);

  const bool lag_ok = max_lag >= 0 && max_lag < 2;
  const bool p50_ok = !sorted.empty() && Percentile(sorted, 0.50) < 0.05;
  const bool p99_ok = !sorted.empty() && Percentile(sorted, 0.99) < 0.25;
  std::printf("targets:   lag < 2 s always: %s; p50 delay < 50 ms: %s; p99 delay < 250 ms: %s\n",
              lag_ok ? "met" : "MISSED", p50_ok ? "met" : "MISSED", p99_ok ? "met" : "MISSED");
  if (!poll_error.empty()) Die("lag_driver: " + poll_error);
  return docs_s >= 0 && probes_s >= 0 ? 0 : 1;
}

double PositiveArg(const char* text, const char* what) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || !(v > 0))
    Die(std::string(what) + " wants a positive number");
  return v;
}

}  // namespace
}  // namespace streambench

int main(int argc, char** argv) {
  using namespace streambench;
  if (argc != 11) {
    std::fprintf(stderr,
                 "usage: lag_driver SRC_URI DST_URI DB METRICS_HOST METRICS_PORT RATE SECONDS "
                 "KEYS SEED DELETE_ONE_IN\n");
    return 2;
  }
  Args a;
  a.src_uri = argv[1];
  a.dst_uri = argv[2];
  a.db = argv[3];
  a.metrics_host = argv[4];
  a.metrics_port = static_cast<int>(PositiveArg(argv[5], "METRICS_PORT"));
  a.rate = PositiveArg(argv[6], "RATE");
  a.seconds = PositiveArg(argv[7], "SECONDS");
  a.keys = static_cast<int32_t>(PositiveArg(argv[8], "KEYS"));
  a.seed = static_cast<uint64_t>(PositiveArg(argv[9], "SEED"));
  a.delete_one_in = std::strtoull(argv[10], nullptr, 10);
  mongoc_init();
  const int rc = Run(a);
  mongoc_cleanup();
  return rc;
}
