// An Engine over in-memory fakes of everything it drives, with the log kept
// in memory and a configuration small enough for quick runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "log/logger.h"
#include "migrate/engine.h"
#include "migrate/transformer.h"
#include "mongodb/errors.h"
#include "support/checkpoint/memory_store.h"
#include "support/migrate/fake_destination.h"
#include "support/migrate/fake_source.h"
#include "support/migrate/json_doc.h"
#include "support/migrate/log_records.h"
#include "support/migrate/memory_dead_letter.h"
#include "support/migrate/memory_emitter.h"

namespace ferrolt::migrate {

// The encoding contract, except that documents the predicate picks fail to
// transform: permanently (wrapping ErrTransformFailed) or not.
class PickyTransformer final : public Transformer {
 public:
  using Pick = std::function<std::optional<base::Error>(const mongodb::Document&)>;

  // The default contract equals the one StoreRun writes in the engine tests, so a stored run
  // passes the contract check unless a test stores another, such as "v0".
  explicit PickyTransformer(std::string database, std::string contract = "v1")
      : inner_(encoding::New(std::move(database))), contract_(std::move(contract)) {}
  void Fail(Pick pick) { pick_ = std::move(pick); }

  std::string ContractVersion() const override { return contract_; }
  std::pair<std::string, std::string> DestinationLocator(
      std::string_view collection) const override {
    return inner_.DestinationLocator(collection);
  }
  // The pick sees the document before the encoder does, and its error is returned in place of a
  // result. No lock guards pick_, so call Fail before a run starts.
  base::Result<tolmen::Document> Transform(const mongodb::Document& doc) const override {
    if (pick_) {
      if (auto err = pick_(doc)) return *err;
    }
    return inner_.Transform(doc);
  }
  // Picks don't apply to change events; Fail affects document transforms alone.
  base::Result<encoding::WriteOp> TransformEvent(const mongodb::ChangeEvent& event) const override {
    return inner_.TransformEvent(event);
  }

 private:
  EncodingTransformer inner_;
  std::string contract_;
  Pick pick_;
};

class EngineFixture : public ::testing::Test {
 public:
  static constexpr std::string_view kRun = "r1";
  static constexpr std::string_view kDestDB = "dst";

  EngineFixture() {
    cfg.Source.Database = "app";
    cfg.Destination.Database = std::string(kDestDB);
    cfg.Checkpoint.FlushInterval = std::chrono::hours(1);  // flushes only when asked
    cfg.Snapshot.WorkersPerCollection = 4;
    cfg.Snapshot.RangeSamples = 8;
    cfg.Snapshot.WriteBatchSize = 10;
    cfg.Snapshot.PartitionStrategy = "sampled";
  }

  // The engine over the fixture's fakes, on clock.
  std::unique_ptr<Engine> NewEngine(base::Clock& clock = base::RealClock()) {
    // The engine gets the fakes that the members point to at this moment, so a test that replaces
    // store, src or dlq must do it before this call.
    Deps deps;
    deps.Source = src;
    deps.Destination = dst;
    deps.Checkpoint = store;
    deps.Transformer = transformer;
    deps.DeadLetter = dlq;
    deps.Metrics = metrics;
    deps.Logger = log::Logger(sink, log::Level::Debug);
    return std::make_unique<Engine>(cfg, std::move(deps), clock);
  }

  // Builds a new engine per call, on the real clock, as a restarted process would. What a second
  // call knows of the first comes through the shared fakes.
  base::Status Run(const Phase& phase, const base::Context& ctx = base::Background()) {
    return NewEngine()->RunPhase(ctx, phase, std::string(kRun));
  }

  // Documents {_id: i, n: i} for i in [from, to), as Extended JSON int32s.
  static std::vector<bson::Raw> IntDocs(int from, int to) {
    // The range is half-open: IntDocs(0, 15) gives _ids 0 to 14, and equal bounds give no
    // documents.
    std::vector<bson::Raw> docs;
    for (int i = from; i < to; ++i) {
      // Doubled braces are fmt's escape for one brace, so i = 3 gives {"_id": {"$numberInt": "3"},
      // "n": 3}.
      docs.push_back(JSONDoc(fmt::format(R"({{"_id": {{"$numberInt": "{}"}}, "n": {}}})", i, i)));
    }
    return docs;
  }

  // A failed ASSERT returns from this helper but not from the test that called it.
  void Seed(std::string_view collection, std::vector<bson::Raw> docs) {
    ASSERT_TRUE(src->Insert(collection, std::move(docs)).has_value());
  }

  // Every source document of the collection is in the destination with the
  // very same bytes, and nothing else is.
  void ExpectCopied(std::string_view collection) {
    SCOPED_TRACE(std::string(collection));
    const auto docs = src->Documents(collection);
    // The loop below finds missing or altered documents but not extra ones; equal counts rule
    // those out.
    EXPECT_EQ(dst->Count(kDestDB, collection), docs.size());
    for (const bson::Raw& doc : docs) {
      const auto stored = dst->Stored(kDestDB, collection, KeyOf(doc));
      ASSERT_TRUE(stored.has_value()) << KeyOf(doc).String();
      EXPECT_EQ(stored->ToVector(), doc.ToVector()) << KeyOf(doc).String();
    }
  }

  // Returns a value, so it can't use ASSERT: a failed load marks the test failed and yields an
  // empty State. A rule set on StoreOp::Load applies here too.
  checkpoint::State Stored() {
    auto state = store->Load(base::Background(), kRun);
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().Text());
    return state ? *state : checkpoint::State{};
  }

  // The sink is shared by all engines of the fixture, so records add up over several runs in one
  // test.
  std::vector<nlohmann::json> Logged(std::string_view msg) const { return Records(*sink, msg); }

  config::Config cfg;
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  std::shared_ptr<FakeDestination> dst = std::make_shared<FakeDestination>();
  std::shared_ptr<checkpoint::MemoryStore> store = std::make_shared<checkpoint::MemoryStore>();
  // Built with the same database name as cfg.Destination.Database, which is where ExpectCopied
  // looks for the copies.
  std::shared_ptr<PickyTransformer> transformer =
      std::make_shared<PickyTransformer>(std::string(kDestDB));
  std::shared_ptr<MemoryDeadLetter> dlq = std::make_shared<MemoryDeadLetter>();
  std::shared_ptr<MemoryEmitter> metrics = std::make_shared<MemoryEmitter>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
};

}  // namespace ferrolt::migrate
