/*
 * Lets the Provider tests open and close adapters without any database. The factory methods go
 * through Open, which journals the attempt and then answers from the adapter's script; on success
 * a factory hands out an object that refers back to the factories, so the FakeFactories must
 * outlive what it made. The closings of the source, destination and dead-letter fakes come back
 * through FakeFactories::Close, where the script decides how they end. The checkpoint store and
 * the metrics server are working objects instead, with journalling hooked onto their closing.
 * Scripts are looked up at call time, so a test may change one after the opening.
 */
#include "wiring/fake_factories.h"

#include <chrono>

namespace ferrolt::wiring::testing {
namespace {

// One helper serves stubs of different return types, since the error converts to both Status and
// Result. A test that strays beyond opening and closing gets an error naming the method it hit,
// not a made-up value.
base::Error unused(std::string_view what) {
  return base::Errorf("{} is not used by the provider's tests", what);
}

// Close is the one method with behaviour; the others fail or give null, so the Provider has to
// open and close a source without asking it anything.
class fakeSource final : public migrate::Source {
 public:
  explicit fakeSource(FakeFactories& f) : f_(f) {}

  base::Status Close(const base::Context& ctx) override { return f_.Close("source", ctx); }
  base::Result<bson::Raw> CaptureT0(const base::Context&) override { return unused("CaptureT0"); }
  base::Result<std::string> ClusterID(const base::Context&) override { return unused("ClusterID"); }
  base::Result<uint64_t> AwaitMajority(const base::Context&) override {
    return unused("AwaitMajority");
  }
  base::Result<int64_t> EstimateCount(const base::Context&, std::string_view) override {
    return unused("EstimateCount");
  }
  base::Result<int64_t> EstimateSize(const base::Context&, std::string_view) override {
    return unused("EstimateSize");
  }
  base::Result<std::vector<std::string>> ListCollections(const base::Context&) override {
    return unused("ListCollections");
  }
  base::Result<std::vector<bson::Raw>> ListIndexes(const base::Context&,
                                                   std::string_view) override {
    return unused("ListIndexes");
  }
  base::Result<std::optional<mongodb::Document>> Get(const base::Context&, std::string_view,
                                                     const mongoid::DocID&) override {
    return unused("Get");
  }
  base::Result<std::vector<mongoid::DocID>> SampleKeys(const base::Context&, std::string_view,
                                                       int) override {
    return unused("SampleKeys");
  }
  base::Status Scan(const base::Context&, std::string_view, const bson::Raw&, const bson::Raw&,
                    const std::function<bool(std::span<const uint8_t>)>&) override {
    return unused("Scan");
  }
  base::Result<bson::Raw> CollectionOptions(const base::Context&, std::string_view) override {
    return unused("CollectionOptions");
  }
  // This return type has no place for an error, so the stub gives a null queue, which a caller
  // must not read from.
  std::unique_ptr<base::TaskQueue<mongodb::StreamItem>> OpenChangeStream(
      const base::Context&, const bson::Raw&) override {
    return nullptr;
  }
  base::Result<mongodb::PartitionPlan> PlanPartitions(const base::Context&, std::string_view,
                                                      int) override {
    return unused("PlanPartitions");
  }
  std::unique_ptr<base::TaskQueue<mongodb::SourceItem>> ReadRange(
      const base::Context&, std::string_view, std::string_view, const mongoid::MongoID&,
      const mongoid::MongoID&) override {
    return nullptr;
  }
  base::Result<std::optional<std::vector<mongodb::Document>>> ReadWholeRange(
      const base::Context&, std::string_view, std::string_view, const mongoid::MongoID&,
      const mongoid::MongoID&, int64_t) override {
    return unused("ReadWholeRange");
  }
  base::Result<std::vector<std::optional<std::vector<mongodb::Document>>>> ReadWholeCollections(
      const base::Context&, std::span<const std::string>, int64_t) override {
    return unused("ReadWholeCollections");
  }
  base::Result<std::vector<mongoid::MongoID>> SampleIDBoundaries(const base::Context&,
                                                                 std::string_view, int) override {
    return unused("SampleIDBoundaries");
  }

 private:
  FakeFactories& f_;
};

// Works as fakeSource does, under the name "destination". Some stubs share a name with the
// source's, such as Get and Scan, so their error text alone does not tell which side was called.
class fakeDestination final : public migrate::Destination {
 public:
  explicit fakeDestination(FakeFactories& f) : f_(f) {}

  base::Status Close(const base::Context& ctx) override { return f_.Close("destination", ctx); }
  base::Status BuildIndexes(const base::Context&, std::string_view, std::string_view,
                            std::span<const bson::Raw>) override {
    return unused("BuildIndexes");
  }
  base::Result<std::vector<bson::Raw>> ListIndexes(const base::Context&, std::string_view,
                                                   std::string_view) override {
    return unused("ListIndexes");
  }
  base::Result<bson::Raw> CollectionOptions(const base::Context&, std::string_view,
                                            std::string_view) override {
    return unused("CollectionOptions");
  }
  base::Status DropIndex(const base::Context&, std::string_view, std::string_view,
                         std::string_view) override {
    return unused("DropIndex");
  }
  base::Status DropCollection(const base::Context&, std::string_view, std::string_view) override {
    return unused("DropCollection");
  }
  base::Status RenameCollection(const base::Context&, std::string_view, std::string_view,
                                std::string_view) override {
    return unused("RenameCollection");
  }
  base::Status Scan(const base::Context&, std::string_view, std::string_view, const bson::Raw&,
                    const bson::Raw&,
                    const std::function<bool(std::span<const uint8_t>)>&) override {
    return unused("Scan");
  }
  base::Result<std::vector<tolmen::WriteResult>> BulkDelete(
      const base::Context&, std::string_view, std::string_view,
      std::span<const mongoid::DocID>) override {
    return unused("BulkDelete");
  }
  base::Result<std::vector<tolmen::WriteResult>> BulkInsert(
      const base::Context&, std::span<const tolmen::Document>) override {
    return unused("BulkInsert");
  }
  base::Result<std::vector<tolmen::WriteResult>> BulkUpsert(
      const base::Context&, std::span<const tolmen::Document>) override {
    return unused("BulkUpsert");
  }
  base::Result<bson::Raw> Get(const base::Context&, std::string_view, std::string_view,
                              const mongoid::DocID&) override {
    return unused("Get");
  }

 private:
  FakeFactories& f_;
};

class fakeDeadLetter final : public deadletter::Store {
 public:
  explicit fakeDeadLetter(FakeFactories& f) : f_(f) {}

  // The name "dlq" has to match the script key that tests set and the name NewDeadLetter opens
  // under. Another spelling here would quietly use a fresh default script.
  base::Status Close(const base::Context& ctx) override { return f_.Close("dlq", ctx); }
  base::Result<int64_t> Count(const base::Context&, std::string_view) override {
    return unused("Count");
  }
  // Fails like the other stubs, so an opening that needed a prepared store would not get one here.
  base::Status Init(const base::Context&) override { return unused("Init"); }
  base::Status List(const base::Context&, std::string_view, int,
                    std::vector<deadletter::Entry>&) override {
    return unused("List");
  }
  base::Status MarkResolved(const base::Context&, std::string_view) override {
    return unused("MarkResolved");
  }
  base::Status Amend(const base::Context&, std::string_view,
                     const std::function<bool(deadletter::Entry&)>&) override {
    return unused("Amend");
  }
  base::Status Record(const base::Context&, deadletter::Entry&) override {
    return unused("Record");
  }
  deadletter::Location Where(std::string_view) const override { return {"fake", false}; }

 private:
  FakeFactories& f_;
};

// The real endpoint, journalled when it stops.
class journalledServer final : public metrics::Shutdowner {
 public:
  journalledServer(std::shared_ptr<metrics::Shutdowner> server, Journal& journal)
      : server_(std::move(server)), journal_(journal) {}
  void Shutdown() override {
    // Journalled before the real shutdown starts, so the entry marks when stopping was asked for
    // and stands ahead of adapters closed after this call.
    journal_.Add("stop metrics");
    server_->Shutdown();
  }

 private:
  const std::shared_ptr<metrics::Shutdowner> server_;
  Journal& journal_;
};

}  // namespace

base::Status FakeFactories::Open(const std::string& adapter) {
  // The entry comes before the script is read, so a refused opening shows up in the journal too:
  // with a failure set for "source" it reads "open source" although nothing was handed out.
  journal_.Add("open " + adapter);
  std::lock_guard lk(mu_);
  // Looking up an adapter that no test has scripted creates a default Script, which has no failure
  // and so opens.
  if (const auto& failure = scripts_[adapter].open_failure) return *failure;
  return base::OkStatus();
}

base::Status FakeFactories::Close(const std::string& adapter, const base::Context& ctx) {
  // Journalled before any waiting: a test can wait for this entry and then move the clock to end a
  // closing that is blocked below.
  journal_.Add("close " + adapter);
  bool wait = false;
  std::optional<base::Error> failure;
  {
    // The script is copied out under the lock and the lock dropped before the wait. Held across
    // it, mu_ would block operator[] and other closings until the context ended.
    std::lock_guard lk(mu_);
    Script& s = scripts_[adapter];
    // Kept even when the closing goes on to fail; a second closing of the same adapter overwrites
    // it.
    s.close_deadline = ctx.Deadline();
    wait = s.close_waits_for_end;
    failure = s.close_failure;
  }
  if (wait) ctx.Wait();
  // An ended context wins over a scripted failure, so with both a test sees the context's error.
  if (auto live = ctx.Err(); !live) return live;
  if (failure) return *failure;
  return base::OkStatus();
}

// The configuration is ignored, as it is for the source, the destination and the checkpoint, so
// these fakes do not show which settings the Provider passed.
base::Result<std::shared_ptr<deadletter::Store>> FakeFactories::NewDeadLetter(
    const config::DeadLetterConfig&) {
  if (auto s = Open("dlq"); !s) return s.error();
  return std::make_shared<fakeDeadLetter>(*this);
}

base::Result<std::shared_ptr<migrate::Destination>> FakeFactories::NewDestination(
    const base::Context&, const config::DestinationConfig&) {
  if (auto s = Open("destination"); !s) return s.error();
  return std::make_shared<fakeDestination>(*this);
}

base::Result<std::shared_ptr<migrate::Source>> FakeFactories::NewSource(
    const base::Context&, const config::SourceConfig&) {
  if (auto s = Open("source"); !s) return s.error();
  return std::make_shared<fakeSource>(*this);
}

base::Result<std::shared_ptr<checkpoint::Store>> FakeFactories::OpenCheckpoint(
    const base::Context&, const config::CheckpointConfig&) {
  if (auto s = Open("checkpoint"); !s) return s.error();
  // The shared in-memory store; its Close fails on an ended context by itself.
  auto store = std::make_shared<checkpoint::MemoryStore>();
  // The store does not come back through FakeFactories::Close, so the hook writes the same kind of
  // entry for it. Other operations are not journalled.
  store->SetHook([this](const checkpoint::StoreCall& call) {
    if (call.op == checkpoint::StoreOp::Close) journal_.Add("close checkpoint");
  });
  // The rule turns the script's close_failure into the result of the store's Close. Of this
  // adapter's script only open_failure and close_failure are read; close_waits_for_end has no
  // effect and close_deadline stays empty.
  store->SetRule([this](const checkpoint::StoreCall& call) -> base::Status {
    std::lock_guard lk(mu_);
    const auto& failure = scripts_["checkpoint"].close_failure;
    if (call.op == checkpoint::StoreOp::Close && failure) return *failure;
    return base::OkStatus();
  });
  return store;
}

base::Result<servedMetrics> FakeFactories::ServeMetrics(std::string_view address) {
  {
    std::lock_guard lk(mu_);
    // Stored before Open, so the address is known even when the opening is scripted to fail. The
    // block ends first because Open locks mu_ itself, and one thread may not lock a std::mutex
    // twice.
    metrics_address_ = std::string(address);
  }
  if (auto s = Open("metrics"); !s) return s.error();
  // The real server is started, so a failure to listen, such as a port in use, comes back as its
  // own error after "open metrics" was journalled.
  auto served = prodFactories().ServeMetrics(address);
  if (!served) return served.error();
  // The server is moved into the wrapper and the wrapper put in its place, so the rest of served
  // is passed on as it came.
  served->server = std::make_shared<journalledServer>(std::move(served->server), journal_);
  return served;
}

config::Config ValidConfig() {
  config::Config cfg;
  // The .invalid top-level domain is reserved and does not resolve, so a stray connection attempt
  // fails instead of reaching a host.
  cfg.Source.URI = "mongodb://source.invalid:27017";
  cfg.Source.Database = "shop";
  cfg.Destination.URI = "mongodb://proxy.invalid:27017";
  cfg.Checkpoint.Collection = "ferrolt_checkpoints";
  cfg.Snapshot.PartitionStrategy = "sampled";
  cfg.DeadLetter.Driver = "file";
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  cfg.Observability.Metrics.Address = "127.0.0.1:0";
  cfg.Limits.ShutdownTimeout = std::chrono::seconds(5);
  // Runs last, over the values set above. Checkpoint.URI is not among them, and a test that needs
  // it missing must clear it after this call.
  cfg.ApplyDefaults();
  return cfg;
}

}  // namespace ferrolt::wiring::testing
