// Input that strains the copy, through the built binary: documents at the
// size and nesting limits, field names with dots and dollars, text that is
// not valid UTF-8, every BSON type as a value and as _id, collection names
// with dots and non-ASCII characters, a change event larger than a document
// may be, and replies that a broken peer spoils. Each input is copied byte
// for byte, dead-lettered with a clear reason, or refused with a clear
// error; ferrolt never crashes, hangs or skips anything in silence.
#include <bson/bson.h>
#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "bson/doc.h"
#include "devserver/mongoc_util.h"
#include "faults/fault_fixture.h"
#include "faults/spoiling_peer.h"
#include "support/devserver/dev_server.h"

namespace ferrolt::faults {
namespace {

namespace tu = devserver::testutil;
using std::chrono::seconds;

// Documents are built with libbson, which writes any bytes it is given as
// text, valid UTF-8 or not.
using bson::Doc;

std::string Bytes(const Doc& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
}

// {_id: id, key: value, ...} with text values.
std::string TextDoc(std::string_view id, const std::map<std::string, std::string>& fields) {
  Doc d;
  bson_append_utf8(d.get(), "_id", 3, id.data(), static_cast<int>(id.size()));
  for (const auto& [k, v] : fields) {
    bson_append_utf8(d.get(), k.data(), static_cast<int>(k.size()), v.data(),
                     static_cast<int>(v.size()));
  }
  return Bytes(d);
}

// The _id element of a document: type byte and value bytes.
std::string IdOf(const std::string& doc) {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(doc.data()), doc.size()) ||
      !bson_iter_init_find(&it, &b, "_id")) {
    return "";
  }
  return std::string(1, static_cast<char>(bson_iter_type(&it))) +
         std::string(reinterpret_cast<const char*>(it.raw + it.d1), it.next_off - it.d1);
}

std::string Hex(std::string_view bytes, size_t limit = 48) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    out += fmt::format("{:02x}", static_cast<uint8_t>(bytes[i]));
  }
  if (bytes.size() > limit) out += fmt::format("...({} bytes)", bytes.size());
  return out;
}

// A document of exactly size bytes: {_id: id (int32), pad: "<fill>..."}.
std::string OfSize(int32_t id, size_t size, char fill) {
  Doc d;
  BSON_APPEND_INT32(d.get(), "_id", id);
  // 4 (length) + 9 (_id) + 1 + 4 ("pad\0") + 4 (text length) + text + 1 + 1.
  const std::string pad(size - 24, fill);
  bson_append_utf8(d.get(), "pad", 3, pad.data(), static_cast<int>(pad.size()));
  return Bytes(d);
}

// {_id: id, a: {a: ... {v: leaf}}} with levels documents counting the top
// one; in arrays where arrays is set.
std::string Nested(int32_t id, int levels, int32_t leaf, bool arrays) {
  std::string inner;
  {
    Doc d;
    BSON_APPEND_INT32(d.get(), arrays ? "0" : "v", leaf);
    inner = Bytes(d);
  }
  for (int i = 2; i < levels; ++i) {
    Doc d;
    bson_t child;
    bson_init_static(&child, reinterpret_cast<const uint8_t*>(inner.data()), inner.size());
    if (arrays) {
      BSON_APPEND_ARRAY(d.get(), "0", &child);
    } else {
      BSON_APPEND_DOCUMENT(d.get(), "a", &child);
    }
    inner = Bytes(d);
  }
  Doc top;
  BSON_APPEND_INT32(top.get(), "_id", id);
  bson_t child;
  bson_init_static(&child, reinterpret_cast<const uint8_t*>(inner.data()), inner.size());
  BSON_APPEND_DOCUMENT(top.get(), "a", &child);
  return Bytes(top);
}

bson_oid_t Oid(uint8_t seed) {
  bson_oid_t oid;
  for (size_t i = 0; i < sizeof oid.bytes; ++i) oid.bytes[i] = static_cast<uint8_t>(seed + i);
  return oid;
}

bson_decimal128_t Decimal(const char* text) {
  bson_decimal128_t d;
  bson_decimal128_from_string(text, &d);
  return d;
}

// A value of every BSON type under a key, v making the value differ.
void AppendEveryType(bson_t* d, int v) {
  const std::string s = fmt::format("text {}", v);
  BSON_APPEND_DOUBLE(d, "double", 1.5 + v);
  BSON_APPEND_DOUBLE(d, "nan", std::nan(""));
  BSON_APPEND_DOUBLE(d, "negzero", -0.0);
  BSON_APPEND_DOUBLE(d, "inf", HUGE_VAL);
  BSON_APPEND_UTF8(d, "string", s.c_str());
  bson_t sub;
  BSON_APPEND_DOCUMENT_BEGIN(d, "document", &sub);
  BSON_APPEND_INT32(&sub, "x", v);
  bson_append_document_end(d, &sub);
  BSON_APPEND_ARRAY_BEGIN(d, "array", &sub);
  BSON_APPEND_INT32(&sub, "0", v);
  BSON_APPEND_UTF8(&sub, "1", "two");
  bson_append_array_end(d, &sub);
  const uint8_t bin[16] = {0, 1, 2,  3,  4,  5,  6,  7,
                           8, 9, 10, 11, 12, 13, 14, static_cast<uint8_t>(v)};
  BSON_APPEND_BINARY(d, "binary", BSON_SUBTYPE_BINARY, bin, 5);
  BSON_APPEND_BINARY(d, "uuid", BSON_SUBTYPE_UUID, bin, 16);
  BSON_APPEND_BINARY(d, "user", BSON_SUBTYPE_USER, bin, 3);
  BSON_APPEND_UNDEFINED(d, "undefined");
  const bson_oid_t oid = Oid(static_cast<uint8_t>(v));
  BSON_APPEND_OID(d, "oid", &oid);
  BSON_APPEND_BOOL(d, "bool", v % 2 == 0);
  BSON_APPEND_DATE_TIME(d, "date", -62135596800000LL + v);
  BSON_APPEND_NULL(d, "null");
  BSON_APPEND_REGEX(d, "regex", "^a.*[b]$", "imsux");
  BSON_APPEND_DBPOINTER(d, "dbpointer", "other.coll", &oid);
  BSON_APPEND_CODE(d, "code", "function () { return 1; }");
  BSON_APPEND_SYMBOL(d, "symbol", "sym");
  bson_t scope;
  bson_init(&scope);
  BSON_APPEND_INT32(&scope, "x", v);
  BSON_APPEND_CODE_WITH_SCOPE(d, "codewscope", "function () { return x; }", &scope);
  bson_destroy(&scope);
  BSON_APPEND_INT32(d, "int32", INT32_MIN + v);
  BSON_APPEND_TIMESTAMP(d, "timestamp", 1700000000, static_cast<uint32_t>(v));
  BSON_APPEND_INT64(d, "int64", INT64_MAX - v);
  for (const char* text :
       {"1.5", "NaN", "-0", "-Infinity", "9.999999999999999999999999999999999E+6144"}) {
    const bson_decimal128_t dec = Decimal(text);
    BSON_APPEND_DECIMAL128(d, fmt::format("decimal {}", text).c_str(), &dec);
  }
  BSON_APPEND_MINKEY(d, "minkey");
  BSON_APPEND_MAXKEY(d, "maxkey");
}

// Documents whose _id is of each kind MongoDB accepts as _id (not arrays,
// regular expressions or undefined), each a different value; v makes the
// other fields differ.
std::vector<std::string> EveryKindOfId(int v) {
  std::vector<std::function<void(bson_t*)>> ids = {
      [](bson_t* d) { BSON_APPEND_DOUBLE(d, "_id", 2.5); },
      [](bson_t* d) { BSON_APPEND_UTF8(d, "_id", "s"); },
      [](bson_t* d) {
        bson_t sub;
        BSON_APPEND_DOCUMENT_BEGIN(d, "_id", &sub);
        BSON_APPEND_INT32(&sub, "a", 1);
        BSON_APPEND_UTF8(&sub, "b", "x");
        bson_append_document_end(d, &sub);
      },
      [](bson_t* d) {
        const uint8_t bin[3] = {1, 2, 3};
        BSON_APPEND_BINARY(d, "_id", BSON_SUBTYPE_BINARY, bin, 3);
      },
      [](bson_t* d) {
        const bson_oid_t oid = Oid(7);
        BSON_APPEND_OID(d, "_id", &oid);
      },
      [](bson_t* d) { BSON_APPEND_BOOL(d, "_id", true); },
      [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "_id", 1700000000123LL); },
      [](bson_t* d) { BSON_APPEND_NULL(d, "_id"); },
      [](bson_t* d) {
        const bson_oid_t oid = Oid(9);
        BSON_APPEND_DBPOINTER(d, "_id", "other.coll", &oid);
      },
      [](bson_t* d) { BSON_APPEND_CODE(d, "_id", "function () {}"); },
      [](bson_t* d) { BSON_APPEND_SYMBOL(d, "_id", "symbol id"); },
      [](bson_t* d) {
        bson_t scope;
        bson_init(&scope);
        BSON_APPEND_INT32(&scope, "y", 2);
        BSON_APPEND_CODE_WITH_SCOPE(d, "_id", "function () { return y; }", &scope);
        bson_destroy(&scope);
      },
      [](bson_t* d) { BSON_APPEND_INT32(d, "_id", 7); },
      [](bson_t* d) { BSON_APPEND_TIMESTAMP(d, "_id", 1700000001, 3); },
      [](bson_t* d) { BSON_APPEND_INT64(d, "_id", int64_t{1} << 40); },
      [](bson_t* d) {
        const bson_decimal128_t dec = Decimal("9.99");
        BSON_APPEND_DECIMAL128(d, "_id", &dec);
      },
      [](bson_t* d) { BSON_APPEND_MINKEY(d, "_id"); },
      [](bson_t* d) { BSON_APPEND_MAXKEY(d, "_id"); },
  };
  std::vector<std::string> out;
  for (const auto& id : ids) {
    Doc d;
    id(d.get());
    BSON_APPEND_INT32(d.get(), "v", v);
    out.push_back(Bytes(d));
  }
  return out;
}

// Exactly 16 MiB, the largest document MongoDB stores.
constexpr size_t kMaxDocument = 16 * 1024 * 1024;

// One kind of bad input in a collection of its own: documents there before
// the copy, and changes made while the run streams. A replacement names its
// document by its _id; a deletion is given the document it deletes.
struct Input {
  std::string name{};
  std::string collection{};
  std::vector<std::string> seeded{};
  std::vector<std::string> inserted{};
  std::vector<std::string> replaced{};
  std::vector<std::string> deleted{};
  // Documents that an update (of another field) leaves in a shape that the
  // destination refuses as the replacement of a document it holds: the
  // change is dead-lettered (Key text, and what the error says), and the
  // copy keeps the version before it.
  std::vector<std::string> refused{};
  std::string refused_key{};
  std::string refused_reason{};
};

std::vector<Input> Inputs() {
  std::vector<Input> in;
  in.push_back({.name = "documents of the largest size",
                .collection = "sizes",
                .seeded = {OfSize(1, kMaxDocument, 'a'), OfSize(2, 1000, 'a')},
                .inserted = {OfSize(3, kMaxDocument, 'b')},
                .replaced = {OfSize(2, kMaxDocument, 'c'), OfSize(1, 100, 'd')},
                .deleted = {}});
  in.push_back({.name = "nesting at the limit, in documents and in arrays",
                .collection = "deep",
                .seeded = {Nested(1, 100, 1, false), Nested(2, 100, 1, true)},
                .inserted = {Nested(3, 100, 3, false), Nested(4, 100, 4, true)},
                .replaced = {Nested(1, 100, 5, true)},
                .deleted = {Nested(2, 100, 1, true)}});
  {
    Doc dotted;
    BSON_APPEND_INT32(dotted.get(), "_id", 1);
    BSON_APPEND_INT32(dotted.get(), "a.b", 1);
    BSON_APPEND_INT32(dotted.get(), "$price", 2);
    bson_t sub;
    BSON_APPEND_DOCUMENT_BEGIN(dotted.get(), "nested", &sub);
    BSON_APPEND_UTF8(&sub, "$db", "novels");
    BSON_APPEND_BOOL(&sub, "$inc", true);
    BSON_APPEND_INT32(&sub, "c.d", 3);
    bson_append_document_end(dotted.get(), &sub);
    Doc nested_only;
    BSON_APPEND_INT32(nested_only.get(), "_id", 2);
    BSON_APPEND_DOCUMENT_BEGIN(nested_only.get(), "n", &sub);
    BSON_APPEND_INT32(&sub, "$x", 1);
    bson_append_document_end(nested_only.get(), &sub);
    Doc inserted;
    BSON_APPEND_INT32(inserted.get(), "_id", 3);
    BSON_APPEND_INT32(inserted.get(), "$rooms", 2);
    BSON_APPEND_INT32(inserted.get(), "e.f", 1);
    Doc replaced;
    BSON_APPEND_INT32(replaced.get(), "_id", 2);
    BSON_APPEND_DOCUMENT_BEGIN(replaced.get(), "n", &sub);
    BSON_APPEND_INT32(&sub, "$x", 2);
    bson_append_document_end(replaced.get(), &sub);
    BSON_APPEND_INT32(replaced.get(), "g.h", 1);
    in.push_back({.name = "field names with dots and dollars",
                  .collection = "dotted.names",
                  .seeded = {Bytes(dotted), Bytes(nested_only)},
                  .inserted = {Bytes(inserted)},
                  .replaced = {Bytes(replaced)},
                  .deleted = {},
                  .refused = {Bytes(dotted)},
                  .refused_key = R"({"_id": {"$numberInt":"1"}})",
                  .refused_reason = "The dollar ($) prefixed field '$price' in '$price'"});
  }
  in.push_back({.name = "text, field names and _ids that are not valid UTF-8",
                .collection = "na\xc3\xafve.\xe6\x97\xa5\xe6\x9c\xac",
                .seeded = {TextDoc("ok\xff", {{"s", "\xc3\x28"}, {"\xfe key", "v"}}),
                           TextDoc("\xed\xa0\x80", {{"s", "surrogate"}}),
                           TextDoc("cut\xe2\x82", {{"k\x80", "v\xe2\x82"}, {"$bad\xff", "x"}})},
                .inserted = {TextDoc("new\xff\xfe", {{"t", "\xf8\x88\x80\x80\x80"}})},
                .replaced = {TextDoc("ok\xff", {{"s", "\xc0\xaf"}})},
                .deleted = {TextDoc("\xed\xa0\x80", {{"s", "surrogate"}})},
                .refused = {TextDoc("cut\xe2\x82", {})},
                .refused_key = R"({"_id": "cut\ufffd\ufffd"})",
                .refused_reason = "The dollar ($) prefixed field '$bad"});
  {
    std::vector<std::string> seeded = EveryKindOfId(1);
    Doc values;
    BSON_APPEND_INT32(values.get(), "_id", 100);
    AppendEveryType(values.get(), 1);
    seeded.push_back(Bytes(values));
    std::vector<std::string> replaced = EveryKindOfId(2);
    Doc changed;
    BSON_APPEND_INT32(changed.get(), "_id", 100);
    AppendEveryType(changed.get(), 2);
    replaced.push_back(Bytes(changed));
    Doc inserted;
    BSON_APPEND_INT32(inserted.get(), "_id", 101);
    AppendEveryType(inserted.get(), 3);
    const std::vector<std::string> ids = EveryKindOfId(2);
    in.push_back({.name = "every BSON type as a value and as _id",
                  .collection = "types",
                  .seeded = std::move(seeded),
                  .inserted = {Bytes(inserted)},
                  .replaced = std::move(replaced),
                  // The null, MinKey and MaxKey _ids.
                  .deleted = {ids[7], ids[16], ids[17]}});
  }
  return in;
}

class BadInput : public FaultE2E {
 protected:
  // Runs one raw command (BSON bytes) on the source database.
  void SourceCommandBytes(const std::string& command) const {
    const tu::ClientPtr client = tu::Connect(source_->DirectURI());
    bson_t cmd;
    ASSERT_TRUE(
        bson_init_static(&cmd, reinterpret_cast<const uint8_t*>(command.data()), command.size()));
    bson_t reply;
    bson_error_t err;
    const bool ok =
        mongoc_client_command_simple(client.get(), e2e::kDatabase, &cmd, nullptr, &reply, &err);
    bson_iter_t it;
    const bool write_error = bson_iter_init_find(&it, &reply, "writeErrors");
    bson_destroy(&reply);
    ASSERT_TRUE(ok) << err.message;
    ASSERT_FALSE(write_error) << "the source refused a write";
  }

  // Replaces the document with doc's _id by doc, updates it with update,
  // or deletes it.
  void Replace(const std::string& collection, const std::string& doc) const {
    Update(collection, doc, doc);
  }
  void Update(const std::string& collection, const std::string& doc,
              const std::string& update) const {
    WriteOne("update", collection, [&](bson_t* op) {
      AppendFilter(op, doc);
      bson_t body;
      bson_init_static(&body, reinterpret_cast<const uint8_t*>(update.data()), update.size());
      BSON_APPEND_DOCUMENT(op, "u", &body);
    });
  }
  void Delete(const std::string& collection, const std::string& doc) const {
    WriteOne("delete", collection, [&](bson_t* op) {
      AppendFilter(op, doc);
      BSON_APPEND_INT32(op, "limit", 1);
    });
  }

  // The changes of the source after the run's stored position, counted
  // without reading them as text (which fails on bytes that are not UTF-8).
  // -1 when the run stores none.
  int PendingChanges(const std::string& run) const {
    const std::string token = StreamToken(run);
    if (token.empty()) return -1;
    bson_t resume;
    bson_init_static(&resume, reinterpret_cast<const uint8_t*>(token.data()), token.size());
    const tu::ClientPtr client = tu::Connect(source_->DirectURI());
    mongoc_database_t* db = mongoc_client_get_database(client.get(), e2e::kDatabase);
    tu::BsonPtr opts = tu::Doc(R"({"maxAwaitTimeMS": 20})");
    BSON_APPEND_DOCUMENT(opts.get(), "resumeAfter", &resume);
    int n = 0;
    {
      // Only the resume tokens: the events of 16 MiB documents stay small.
      const tu::StreamPtr stream(mongoc_database_watch(
          db, tu::Doc(R"({"pipeline": [{"$project": {"_id": 1}}]})").get(), opts.get()));
      const bson_t* event;
      while (mongoc_change_stream_next(stream.get(), &event)) ++n;
      bson_error_t err;
      EXPECT_FALSE(mongoc_change_stream_error_document(stream.get(), &err, nullptr)) << err.message;
    }
    mongoc_database_destroy(db);
    return n;
  }

  // The destination holds every source document of the collection byte for
  // byte, and nothing else, except that the documents with the _ids of
  // `behind` hold those older versions.
  void ExpectBytes(const std::string& collection, const std::vector<std::string>& behind) const {
    std::map<std::string, std::string> want;
    for (const std::string& doc : source_->Documents(e2e::kDatabase, collection)) {
      want[IdOf(doc)] = doc;
    }
    for (const std::string& doc : behind) want[IdOf(doc)] = doc;
    std::map<std::string, std::string> got;
    for (const std::string& doc : destination_->Documents(e2e::kDatabase, collection)) {
      got[IdOf(doc)] = doc;
    }
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [id, doc] : want) {
      const auto it = got.find(id);
      if (it == got.end()) {
        ADD_FAILURE() << "missing _id " << Hex(id);
      } else if (it->second != doc) {
        ADD_FAILURE() << "_id " << Hex(id) << " differs: source " << Hex(doc) << ", destination "
                      << Hex(it->second);
      }
    }
    for (const auto& [id, doc] : got) {
      if (!want.contains(id)) ADD_FAILURE() << "only in the destination: _id " << Hex(id);
    }
  }

 private:
  // {<verb>: collection, <verb>s: [op]}, op filled by fill.
  void WriteOne(const std::string& verb, const std::string& collection,
                const std::function<void(bson_t*)>& fill) const {
    Doc cmd;
    BSON_APPEND_UTF8(cmd.get(), verb.c_str(), collection.c_str());
    bson_t ops;
    bson_t one;
    BSON_APPEND_ARRAY_BEGIN(cmd.get(), (verb + "s").c_str(), &ops);
    BSON_APPEND_DOCUMENT_BEGIN(&ops, "0", &one);
    fill(&one);
    bson_append_document_end(&ops, &one);
    bson_append_array_end(cmd.get(), &ops);
    SourceCommandBytes(Bytes(cmd));
  }

  static void AppendFilter(bson_t* op, const std::string& doc) {
    bson_t b;
    bson_init_static(&b, reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &b, "_id"));
    bson_t q;
    BSON_APPEND_DOCUMENT_BEGIN(op, "q", &q);
    bson_append_iter(&q, "_id", 3, &it);
    bson_append_document_end(op, &q);
  }
};

// Every input in one run: seeded, copied, changed while the run streams,
// and checked with verify. The documents of a collection must arrive byte
// for byte, except a refused replacement, which is dead-lettered once with
// the server's reason while the copy keeps the version before it.
TEST_F(BadInput, IsCopiedByteForByteOrDeadLetteredWithItsReason) {
  const std::vector<Input> inputs = Inputs();
  for (const Input& in : inputs) {
    const auto st = source_->Insert(e2e::kDatabase, in.collection, in.seeded);
    ASSERT_TRUE(st) << in.name << ": " << st.error().Text();
  }
  const std::string run = "bad-input";
  auto p = Start(Pipeline("run", run,
                          {"--stream-batch-max-age", "100ms", "--checkpoint-flush-interval",
                           "100ms", "--snapshot-partition-strategy", "sampled"}));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(
      p->WaitForStderr("\"msg\":\"snapshot complete; transitioning to streaming\"", seconds(180)))
      << Finish(*p, seconds(1)).err;
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    // The copy is complete before any change.
    ExpectBytes(in.collection, {});
    if (!in.inserted.empty()) {
      const auto st = source_->Insert(e2e::kDatabase, in.collection, in.inserted);
      ASSERT_TRUE(st) << st.error().Text();
    }
    for (const std::string& doc : in.replaced) Replace(in.collection, doc);
    for (const std::string& doc : in.deleted) Delete(in.collection, doc);
  }
  // The refused ones last, so that what they leave behind is known.
  std::map<std::string, std::vector<std::string>> behind;
  const std::string touch = e2e::Bson(R"({"$set": {"touched": 1}})");
  for (const Input& in : inputs) {
    for (const std::string& doc : in.refused) {
      for (const std::string& now : source_->Documents(e2e::kDatabase, in.collection)) {
        if (IdOf(now) == IdOf(doc)) behind[in.collection].push_back(now);
      }
      Update(in.collection, doc, touch);
    }
  }
  ASSERT_TRUE(e2e::Eventually([&] { return PendingChanges(run) == 0; }, seconds(120)))
      << "the run's stored position stays " << PendingChanges(run) << " changes behind";
  p->Signal(SIGINT);
  const auto r = Finish(*p);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(e2e::LastLine(r.err), "ferrolt: context canceled");

  std::map<std::string, int> want_dead;
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    ExpectBytes(in.collection, behind[in.collection]);
    if (!in.refused_key.empty()) want_dead[in.refused_key] = 1;
    for (const Json& entry : DeadLetters(run)) {
      if (entry.at("Key") != in.refused_key) continue;
      EXPECT_EQ(entry.at("Collection").get<std::string>(), in.collection);
      EXPECT_NE(entry.at("Error").get<std::string>().find(in.refused_reason), std::string::npos)
          << entry.dump();
    }
  }
  EXPECT_EQ(DeadLetterKeys(run), want_dead);

  // verify reads every collection again and compares byte for byte, by a
  // sample and in full, whatever the kinds of its _ids; the documents a
  // refused replacement left behind are its only differences.
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    const auto full = Run(Verify({"--collection", in.collection, "--full", "-o", "json"}));
    EXPECT_TRUE(full.exited);
    EXPECT_EQ(full.exit_code, in.refused.empty() ? 0 : 1) << full.out << full.err;
    const Json full_report = Json::parse(full.out);
    EXPECT_EQ(full_report.at("Missing"), 0) << full.out;
    EXPECT_EQ(full_report.at("Extra"), 0) << full.out;
    if (in.refused.empty()) {
      EXPECT_EQ(full_report.at("Different"), 0) << full.out;
    } else {
      ASSERT_EQ(full_report.at("DifferentExamples").size(), 1U) << full.out;
      EXPECT_EQ(full_report.at("DifferentExamples").at(0).at("Key"), in.refused_key);
    }

    const auto v = Run(Verify({"--collection", in.collection, "--sample-size", "100"}));
    const std::string line = e2e::LastLine(v.err);
    EXPECT_TRUE(v.exited);
    if (in.refused.empty()) {
      EXPECT_EQ(v.exit_code, 0) << v.err;
    } else {
      EXPECT_EQ(line, "ferrolt: verify: 1 mismatched, 0 missing") << v.err;
      const Json report = Json::parse(v.out);
      ASSERT_EQ(report.at("Mismatches").size(), 1U) << v.out;
      EXPECT_EQ(report.at("Mismatches").at(0).at("Key"), in.refused_key);
      EXPECT_EQ(report.at("Mismatches").at(0).at("Reason"), "document differs");
    }
  }
}

// Both servers announce a small maxBsonObjectSize, so that an event over
// it (the limit plus mongod's 16 KiB allowance) needs no 16 MiB document.
constexpr size_t kLimit = 256 * 1024;

std::unique_ptr<devserver::Server> SmallServer(const std::string& set_name, const char* user = "",
                                               const char* password = "") {
  devserver::Options o;
  o.set_name = set_name;
  o.user = user;
  o.password = password;
  o.max_bson_object_size = kLimit;
  return support::StartDevServer(std::move(o));
}

class OversizedEvent : public FaultE2E {
 protected:
  void SetUp() override {
    FaultE2E::SetUp();
    if (HasFatalFailure()) return;
    source_ = SmallServer("rs0");
    destination_ = SmallServer("dst", kUser, kPassword);
    ASSERT_NE(source_, nullptr);
    ASSERT_NE(destination_, nullptr);
  }
};

// A document just under the limit whose _id is a long string: the event
// carries the _id twice (in documentKey and in fullDocument), which takes it
// past the limit although the document itself fits.
std::string BigDocument() {
  const std::string id(20 * 1024, 'k');
  const std::string pad(kLimit - id.size() - 64, 'p');
  return e2e::Bson(fmt::format(R"({{"_id": "{}", "pad": "{}"}})", id, pad));
}

// The source refuses to deliver a change event over the limit
// (BSONObjectTooLarge on the change stream's command, as mongod does), and
// ferrolt stops with an error that names the collection and the _id instead
// of retrying in silence; nothing before the event is lost, and the run
// stays streaming, so a restart meets the event again.
TEST_F(OversizedEvent, StopsTheStreamNamingTheCollectionAndKey) {
  Seed("items", e2e::Numbered(5));
  const std::string run = "oversized";
  const auto snapshot = Run(Pipeline("snapshot", run));
  ASSERT_EQ(snapshot.exit_code, 0) << snapshot.err;

  // A change before the big one arrives; the big one stops the stream.
  SourceCommand(R"({"insert": "items", "documents": [{"_id": 100, "v": "before"}]})");
  const std::string big = BigDocument();
  ASSERT_LE(big.size(), kLimit);
  const auto st = source_->Insert(e2e::kDatabase, "items", {big});
  ASSERT_TRUE(st) << st.error().Text();

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "first stream" : "restarted stream");
    auto p = Start(Pipeline("stream", run));
    ASSERT_NE(p, nullptr);
    const auto r = Finish(*p, seconds(60));
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(e2e::Count(r.err, "ferrolt: "), 1U) << r.err;
    const std::string line = e2e::LastLine(r.err);
    EXPECT_NE(line.find(R"(change event too large: collection "items", _id "kkkk)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("BSONObj size: "), std::string::npos) << line;
    EXPECT_NE(line.find("is invalid"), std::string::npos) << line;
    // The run is not failed: a resumed stream meets the same event.
    EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "streaming");
  }
  // The big document never reached the destination, and what was copied
  // before is still there.
  const auto got = destination_->Documents(e2e::kDatabase, "items");
  EXPECT_GE(got.size(), 5U);
  for (const std::string& doc : got) EXPECT_LT(doc.size(), 1024U) << "the big document arrived";
}

// args with the source reached through a peer on port, by direct
// connection (a replica-set URI would lead the client to the server's own
// address).
Args ThroughPeer(Args args, int port) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--source-uri") {
      args[i + 1] = fmt::format("mongodb://127.0.0.1:{}/?directConnection=true", port);
    }
  }
  return args;
}

// A source whose replies are broken: cut short, announcing a length over
// any limit, or with a document that lies about its length (so that a walk
// of the batch meets one document less without any broken element), in
// the copy's reads and in the change stream. The command fails with a
// clear error instead of crashing, hanging or losing a document in silence,
// and the run then converges against a sound source.
TEST_F(FaultE2E, BrokenRepliesFailCleanly) {
  struct Case {
    std::string name;
    std::string command;  // "snapshot" or "stream"
    std::set<std::string> spoiled;
    Spoil spoil;
    std::string says;  // in the error line
  };
  const std::vector<Case> cases = {
      {"find reply cut short", "snapshot", {"find"}, Spoil::kTruncated, "Failed to read"},
      {"find reply over any length limit",
       "snapshot",
       {"find"},
       Spoil::kOversizedLength,
       "Message size 2147483392 is not within"},
      {"find reply with a document that lies about its length",
       "snapshot",
       {"find"},
       Spoil::kLyingDocument,
       "cursor reply is damaged"},
      {"change stream batch with a document that lies about its length",
       "stream",
       {"aggregate", "getMore"},
       Spoil::kLyingDocument,
       "decode change event: invalid BSON"},
      // libmongoc resumes after each cut, until the read's own bound (30 s)
      // gives the connection up: the error is the network's, at whichever
      // command that finds.
      {"change stream getMore cut short",
       "stream",
       {"getMore"},
       Spoil::kTruncated,
       "ferrolt: Failed to send \""},
  };
  Seed("items", e2e::Numbered(20));
  int next = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "broken-" + std::to_string(next);
    const Args copying = {"--snapshot-partition-strategy", "single"};
    if (c.command == "stream") {
      const auto copied = Run(Pipeline("snapshot", run, copying));
      ASSERT_EQ(copied.exit_code, 0) << copied.err;
      // Changes for the stream's batches, several in one.
      std::vector<std::string> docs;
      for (int i = next; i < next + 5; ++i)
        docs.push_back(e2e::Bson(fmt::format(R"({{"_id": {}}})", i)));
      ASSERT_TRUE(source_->Insert(e2e::kDatabase, "items", docs));
    }
    next += 100;
    auto peer = SpoilingPeer::Start(source_->port(), c.spoiled, c.spoil);
    ASSERT_NE(peer, nullptr);
    auto p = Start(ThroughPeer(Pipeline(c.command, run, c.command == "snapshot" ? copying : Args{}),
                               peer->port()));
    ASSERT_NE(p, nullptr);
    const auto r = Finish(*p, seconds(120));
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_GE(peer->spoiled(), 1);
    const std::string line = e2e::LastLine(r.err);
    EXPECT_EQ(e2e::Count(r.err, "ferrolt: "), 1U) << r.err;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    peer.reset();

    // Against the source itself, the same run copies everything.
    if (c.command == "snapshot") {
      const auto again = Run(Pipeline("snapshot", run, copying));
      EXPECT_EQ(again.exit_code, 0) << again.err;
    } else {
      auto again = Start(Pipeline("stream", run));
      ASSERT_NE(again, nullptr);
      ASSERT_TRUE(again->WaitForStderr("\"msg\":\"bootstrap complete\"", seconds(60)));
      EXPECT_TRUE(e2e::Eventually([&] { return CaughtUp(run); }, seconds(60)));
      again->Signal(SIGINT);
      EXPECT_EQ(e2e::LastLine(Finish(*again).err), "ferrolt: context canceled");
    }
    ExpectConverged("items");
    RestartDestination();
  }
}

}  // namespace
}  // namespace ferrolt::faults
