// Cost of rendering a key as text, paid once per dead letter, retry log
// record and verify mismatch.
#include <benchmark/benchmark.h>

#include <string>

#include "bson/doc.h"
#include "bson/element.h"
#include "mongoid/doc_id.h"

namespace ferrolt::mongoid {
namespace {

// Times DocID::String on keys of several BSON types. Each case gives its key as extended JSON,
// which is parsed once before the timed loop, so only the rendering is measured; a key that does
// not parse or lacks an _id aborts the program.
DocID KeyFromJSON(const std::string& json) {
  auto doc = bson::Doc::FromJSON(json);
  if (!doc) std::abort();
  auto it = bson::Find(doc->bytes(), "_id");
  if (!it) std::abort();
  return DocID::FromElement(*it);
}

void BM_DocIDString(benchmark::State& state, const std::string& json) {
  const DocID id = KeyFromJSON(json);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = id.String();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  // The same key is rendered on each pass, so this average is the length of one text and shows how
  // much output each case's time pays for.
  state.counters["text_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_DocIDString, objectid,
                  std::string(R"({"_id": {"$oid": "65f1a2b3c4d5e6f708091a2b"}})"));
BENCHMARK_CAPTURE(BM_DocIDString, string, std::string(R"({"_id": "user-000123456@example.com"})"));
BENCHMARK_CAPTURE(BM_DocIDString, int64, std::string(R"({"_id": {"$numberLong": "1234567890"}})"));
BENCHMARK_CAPTURE(BM_DocIDString, double, std::string(R"({"_id": {"$numberDouble": "1.5E+06"}})"));
// An embedded document as key, so one rendering covers a string, a 64-bit integer and a date.
BENCHMARK_CAPTURE(BM_DocIDString, nested,
                  std::string(R"({"_id": {"tenant": "acme", "seq": {"$numberLong": "42"},
                                          "at": {"$date": {"$numberLong": "1700000000000"}}}})"));

}  // namespace
}  // namespace ferrolt::mongoid

BENCHMARK_MAIN();
