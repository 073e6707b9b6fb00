// FakeDestination: the destination behind the proxy in memory, for the
// engine's tests. Namespaces (database, collection) hold documents by key,
// the exact bytes of the DocID, as the writer addresses them.
//
// BulkInsert reports a key already present (or earlier in the same call)
// as Duplicate and writes nothing for it; BulkUpsert replaces or inserts;
// BulkDelete deletes (a missing key is no error); Get returns
// tolmen::ErrNotFound as it is when the key is absent; BuildIndexes records
// the specifications it got, which ListIndexes lists and DropIndex removes by
// name; Scan hands out the documents of the namespace in the _id range of
// its filter (other conditions are ignored), sorted as MongoDB sorts _ids
// when the options ask for a sort, or in the order of their key bytes for a
// test of a server that sorts otherwise. Like the real writer, the bulk
// calls give one result per input in input order, unless a test says
// otherwise.
//
// Failure injection: whole calls by rule or with FailCalls (a call-level
// error: nothing is written and no result is given); chosen keys with a
// retryable or permanent error for n attempts or always; results cut short.
// A test can also hold calls until released, act from inside a call and
// read the log of calls (call_gate.h).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bson/raw.h"
#include "migrate/deps.h"
#include "mongoid/doc_id.h"
#include "support/checkpoint/call_gate.h"
#include "tolmen/document.h"

namespace ferrolt::migrate {

enum class DestinationOp {
  BuildIndexes,
  BulkDelete,
  BulkInsert,
  BulkUpsert,
  Close,
  CollectionOptions,
  DropCollection,
  DropIndex,
  Get,
  ListIndexes,
  RenameCollection,
  Scan
};

struct DestinationCall {
  DestinationOp op;
  std::vector<tolmen::Document> docs{};  // BulkInsert, BulkUpsert
  std::string database{};                // BulkDelete, Get, BuildIndexes
  std::string collection{};              // BulkDelete, Get, BuildIndexes
  std::vector<mongoid::DocID> keys{};    // BulkDelete, Get; the documents' keys for the others
  std::vector<bson::Raw> indexes{};      // BuildIndexes
  bool ok = false;                       // how the call ended
};

// The writes of key fail: its result carries err with the verdict.
struct KeyFailure {
  mongoid::DocID key;
  base::Error err;
  bool retryable = true;
  int times = -1;                     // attempts that fail; -1: every one
  std::optional<DestinationOp> op{};  // only this kind of bulk call; any when unset
};

class FakeDestination final : public Destination, public checkpoint::CallGate<DestinationCall> {
 public:
  using Op = DestinationOp;
  using Call = DestinationCall;

  // --- the test's side
  // Stores a document as if written earlier.
  void Put(const tolmen::Document& doc);
  // The next `times` calls of op fail as a whole with err (-1: every one).
  // Scan's sort follows the bytes of the keys (32-bit 256 before 1), not
  // MongoDB's order.
  void SortIDsBytewise(bool on);
  // What CollectionOptions answers for the namespace (an empty document
  // until set).
  void SetOptions(std::string_view database, std::string_view collection, bson::Raw options);
  void FailCalls(Op op, base::Error err, int times = 1);
  void FailKey(KeyFailure failure);
  // The next `times` bulk calls give only their first `keep` results;
  // `written` says whether the documents left without one were written.
  void CutResults(size_t keep, bool written, int times = 1);

  std::optional<bson::Raw> Stored(std::string_view database, std::string_view collection,
                                  const mongoid::DocID& key) const;
  // The namespace's documents by key, in key byte order.
  std::vector<std::pair<mongoid::DocID, bson::Raw>> Documents(std::string_view database,
                                                              std::string_view collection) const;
  size_t Count(std::string_view database, std::string_view collection) const;
  // Every index specification BuildIndexes got for the namespace, in order.
  std::vector<bson::Raw> Indexes(std::string_view database, std::string_view collection) const;

  // --- Destination
  base::Status BuildIndexes(const base::Context& ctx, std::string_view database,
                            std::string_view collection,
                            std::span<const bson::Raw> definitions) override;
  base::Result<std::vector<tolmen::WriteResult>> BulkDelete(
      const base::Context& ctx, std::string_view database, std::string_view collection,
      std::span<const mongoid::DocID> keys) override;
  base::Result<std::vector<tolmen::WriteResult>> BulkInsert(
      const base::Context& ctx, std::span<const tolmen::Document> docs) override;
  base::Result<std::vector<tolmen::WriteResult>> BulkUpsert(
      const base::Context& ctx, std::span<const tolmen::Document> docs) override;
  base::Status Close(const base::Context& ctx) override;
  base::Result<bson::Raw> Get(const base::Context& ctx, std::string_view database,
                              std::string_view collection, const mongoid::DocID& key) override;
  base::Result<std::vector<bson::Raw>> ListIndexes(const base::Context& ctx,
                                                   std::string_view database,
                                                   std::string_view collection) override;
  // Always an empty document.
  base::Result<bson::Raw> CollectionOptions(const base::Context& ctx, std::string_view database,
                                            std::string_view collection) override;
  base::Status DropIndex(const base::Context& ctx, std::string_view database,
                         std::string_view collection, std::string_view name) override;
  base::Status DropCollection(const base::Context& ctx, std::string_view database,
                              std::string_view collection) override;
  base::Status RenameCollection(const base::Context& ctx, std::string_view database,
                                std::string_view from, std::string_view to) override;
  base::Status Scan(const base::Context& ctx, std::string_view database,
                    std::string_view collection, const bson::Raw& filter, const bson::Raw& options,
                    const std::function<bool(std::span<const uint8_t>)>& each) override;

 private:
  using nsKey = std::pair<std::string, std::string>;  // database, collection
  struct callFailure {
    Op op;
    base::Error err;
    int times;
  };
  struct resultCut {
    size_t keep;
    bool written;
    int times;
  };
  // One item's write, run under mu_ unless a key failure is due instead.
  using writeFn = std::function<tolmen::WriteResult()>;

  base::Status Do(const base::Context& ctx, Call call, const std::function<base::Status()>& apply);
  // Used up by this call: its whole-call failure, then its cut of results.
  std::optional<base::Error> takeCallFailureLocked(Op op);
  std::optional<resultCut> takeCutLocked();
  // The failure due for this attempt on key, used up by it.
  std::optional<tolmen::WriteResult> takeKeyFailureLocked(Op op, const mongoid::DocID& key);
  // The bulk call's results: each key's failure or write, then the cut.
  base::Result<std::vector<tolmen::WriteResult>> bulk(const base::Context& ctx, Call call,
                                                      const std::vector<writeFn>& writes);
  // A bulk call of documents, each written by write under mu_.
  base::Result<std::vector<tolmen::WriteResult>> bulkDocs(
      const base::Context& ctx, Op op, std::span<const tolmen::Document> docs,
      const std::function<tolmen::WriteResult(const tolmen::Document&)>& write);

  mutable std::mutex mu_;
  std::map<nsKey, std::map<mongoid::DocID, bson::Raw>> docs_;  // guarded by mu_
  bool bytewise_order_ = false;                                // guarded by mu_
  std::map<nsKey, std::vector<bson::Raw>> indexes_;            // guarded by mu_
  std::map<nsKey, bson::Raw> options_;                         // guarded by mu_
  std::vector<callFailure> call_failures_;                     // guarded by mu_
  std::vector<KeyFailure> key_failures_;                       // guarded by mu_
  std::vector<resultCut> cuts_;                                // guarded by mu_
};

std::string_view String(DestinationOp op);

}  // namespace ferrolt::migrate
