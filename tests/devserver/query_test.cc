// Filters, updates, projections and sorts, table-driven over Extended JSON.
#include <gtest/gtest.h>

#include <string>

#include "devserver/bson_view.h"
#include "devserver/matcher.h"
#include "devserver/pipeline.h"
#include "devserver/update.h"

namespace ferrolt::devserver {
namespace {

// Checks the dev server's query layer by turning Extended JSON literals into BSON byte strings,
// compiling them into matchers, updates, projections, pipelines or sort orders, and comparing what
// those produce with expected documents or error codes. The conversion helper records a non-fatal
// failure on bad JSON and yields an empty string, so a typo shows up under its own text while the
// test carries on. Most tests walk a table of cases and name the current row in a scoped trace. No
// state is shared between tests; each builds its own documents and, where sampling needs one, its
// own random engine.
std::string J(std::string_view json) {
  auto doc = FromJson(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return doc.value_or(std::string());
}

TEST(MatcherTest, MatchesLikeMongoDB) {
  struct Case {
    const char* filter;
    const char* doc;
    bool want;
  };
  // A missing field compares equal to null, so {"a": null} matches {"b": 1} and $ne null does not.
  // An array matches when one element does, which is also why $ne 1 rejects [1, 2]. Range
  // operators stay within one type, so the string "z" is not above 5, while $minKey and $maxKey
  // compare across types. NaN is neither above nor below a number, yet satisfies $gte against
  // itself.
  const Case cases[] = {
      {R"({})", R"({"a": 1})", true},
      {R"({"a": 1})", R"({"a": 1.0})", true},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3})", false},
      {R"({"a": {"$eq": 2}})", R"({"a": [1, 2]})", true},
      {R"({"a": [1, 2]})", R"({"a": [1, 2]})", true},
      {R"({"a": null})", R"({"b": 1})", true},
      {R"({"a": {"$ne": null}})", R"({"b": 1})", false},
      {R"({"a": {"$ne": 1}})", R"({"a": [1, 2]})", false},
      {R"({"a": {"$gt": 5}})", R"({"a": "z"})", false},
      {R"({"a": {"$gt": 5}})", R"({"a": 6.5})", true},
      {R"({"a": {"$gte": "b", "$lt": "d"}})", R"({"a": "c"})", true},
      {R"({"a": {"$gte": "b", "$lt": "d"}})", R"({"a": "d"})", false},
      {R"({"a": {"$lt": {"$maxKey": 1}}})", R"({"a": {"x": 1}})", true},
      {R"({"a": {"$gt": {"$minKey": 1}}})", R"({"a": null})", true},
      {R"({"a": {"$gte": null}})", R"({"b": 1})", true},
      {R"({"a": {"$gt": {"$numberDouble": "NaN"}}})", R"({"a": 1})", false},
      {R"({"a": {"$gte": {"$numberDouble": "NaN"}}})", R"({"a": {"$numberDouble": "NaN"}})", true},
      {R"({"a": {"$in": [3, "x"]}})", R"({"a": "x"})", true},
      {R"({"a": {"$nin": [3, "x"]}})", R"({"a": 4})", true},
      {R"({"a": {"$nin": [3, "x"]}})", R"({"a": 3})", false},
      {R"({"a": {"$exists": true}})", R"({"a": null})", true},
      {R"({"a": {"$exists": false}})", R"({"b": 1})", true},
      {R"({"a.b": 2})", R"({"a": {"b": 2}})", true},
      {R"({"a.b": 2})", R"({"a": [{"b": 1}, {"b": 2}]})", true},
      {R"({"a.1": 7})", R"({"a": [6, 7]})", true},
      {R"({"$and": [{"a": 1}, {"b": 2}]})", R"({"a": 1, "b": 2})", true},
      {R"({"$and": [{"a": 1}, {"b": 2}]})", R"({"a": 1})", false},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", R"({"b": 2})", true},
      {R"({"$nor": [{"a": 1}]})", R"({"a": 1})", false},
      {R"({"a": {"$not": {"$gt": 3}}})", R"({"a": 2})", true},
      {R"({"_id": {"$gte": 10, "$lt": 20}})", R"({"_id": {"$numberLong": "15"}})", true},
      {R"({"kind": {"$in": ["range", "progress"]}, "run_id": "r1"})",
       R"({"kind": "progress", "run_id": "r1"})", true},
      {R"({"expires_at": {"$lte": {"$date": {"$numberLong": "1000"}}}})",
       R"({"expires_at": {"$date": {"$numberLong": "999"}}})", true},
  };
  // A row that fails to compile ends the whole test at the ASSERT, so later rows go unchecked,
  // whereas a wrong match result is only recorded and the loop continues.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " on " + c.doc);
    auto m = Matcher::Compile(J(c.filter));
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->Matches(J(c.doc)), c.want);
  }
}

TEST(MatcherTest, RefusesOperatorsItDoesNotKnow) {
  // Two of these rows use operators that the matcher test above accepts, but with bad operands:
  // $in needs an array and $and needs at least one clause. The refusal has to come from Compile,
  // before any document is tested, so a client gets an error instead of an empty result.
  for (const char* filter :
       {R"({"a": {"$regex": "x"}})", R"({"$where": "1"})", R"({"a": {"$elemMatch": {"b": 1}}})",
        R"({"a": {"$in": 1}})", R"({"$and": []})",
        R"({"a": {"$regularExpression": {"pattern": "x", "options": ""}}})"}) {
    SCOPED_TRACE(filter);
    auto m = Matcher::Compile(J(filter));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code, code::kBadValue);
  }
}

// The bounds let _id be narrowed to a range, so they must never exclude a document the filter
// would match. In a conjunction that holds: the extra x clause only removes more. Under $or,
// taking 2 from the second branch as a lower bound would lose the document whose _id is 1, so no
// bound may be derived.
TEST(MatcherTest, DerivesIdBoundsOnlyFromConjunctions) {
  auto m = Matcher::Compile(J(R"({"_id": {"$gte": 5, "$lt": 9}, "x": 1})"));
  ASSERT_TRUE(m.has_value());
  auto b = m->IdRange();
  // Both bounds must be present before the checks below dereference them.
  ASSERT_TRUE(b.lower && b.upper);
  EXPECT_EQ(b.lower->AsInt32(), 5);
  EXPECT_TRUE(b.lower_inclusive);
  EXPECT_EQ(b.upper->AsInt32(), 9);
  EXPECT_FALSE(b.upper_inclusive);
  auto or_filter = Matcher::Compile(J(R"({"$or": [{"_id": 1}, {"_id": 2}]})"));
  ASSERT_TRUE(or_filter.has_value());
  EXPECT_FALSE(or_filter->IdRange().lower.has_value());
}

TEST(UpdateTest, AppliesOperatorsAndReplacements) {
  struct Case {
    const char* doc;
    const char* update;
    const char* want;
    bool changed;
  };
  // The last column tells a real modification from a no-op: setting a to the 1 it already holds
  // leaves changed false, and so does $setOnInsert when applied to an existing document. $inc
  // creates a missing field from the increment, and 2147483647 plus 1 must give 2147483648 instead
  // of wrapping. Replacements keep the old _id and put it first, even if the replacement lists it
  // last. Setting arr.3 on a two-element array fills index 2 with null.
  const Case cases[] = {
      {R"({"_id": 1, "a": 1})", R"({"$set": {"b": "x"}})", R"({"_id": 1, "a": 1, "b": "x"})", true},
      {R"({"_id": 1, "a": 1})", R"({"$set": {"a": 1}})", R"({"_id": 1, "a": 1})", false},
      {R"({"_id": 1, "a": {"b": 1}})", R"({"$set": {"a.c.d": 2}})",
       R"({"_id": 1, "a": {"b": 1, "c": {"d": 2}}})", true},
      {R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 2, "m": 5}})", R"({"_id": 1, "n": 3, "m": 5})",
       true},
      {R"({"_id": 1, "n": 2147483647})", R"({"$inc": {"n": 1}})",
       R"({"_id": 1, "n": {"$numberLong": "2147483648"}})", true},
      {R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 0.5}})", R"({"_id": 1, "n": 1.5})", true},
      {R"({"_id": 1, "a": 1, "b": 2})", R"({"$unset": {"a": ""}})", R"({"_id": 1, "b": 2})", true},
      {R"({"_id": 1, "a": 1})", R"({"$setOnInsert": {"z": 1}})", R"({"_id": 1, "a": 1})", false},
      {R"({"_id": 1, "a": 1})", R"({"b": 2})", R"({"_id": 1, "b": 2})", true},
      {R"({"_id": 1, "a": 1})", R"({"b": 2, "_id": 1})", R"({"_id": 1, "b": 2})", true},
      {R"({"_id": 1, "arr": [1, 2]})", R"({"$set": {"arr.3": 9}})",
       R"({"_id": 1, "arr": [1, 2, null, 9]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.update) + " on " + c.doc);
    // Update::Parse takes a BSON value, not a whole document, so the update is nested under u and
    // looked up again. The first row, for example, becomes {"u": {"$set": {"b": "x"}}}.
    std::string spec = J(R"({"u": )" + std::string(c.update) + "}");
    auto u = Update::Parse(*Lookup(spec, "u"));
    ASSERT_TRUE(u.has_value()) << u.error().message;
    auto applied = u->Apply(J(c.doc));
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    // Both sides go through ToJson, so formatting differences between the literals and the
    // serializer's output don't matter, but field order still does.
    EXPECT_EQ(ToJson(applied->doc), ToJson(J(c.want)));
    EXPECT_EQ(applied->changed, c.changed);
  }
}

TEST(UpdateTest, ReportsErrorsWithMongoDBCodes) {
  struct Case {
    const char* doc;
    const char* update;
    int32_t code;
  };
  // Two paths conflict when they are equal, as with $set and $unset both on a, or when one is a
  // prefix of the other, as with a and a.b. Some rows are wrong whatever the document holds, such
  // as $set mixed with a plain field b. Others depend on it: a.b cannot be created when a is the
  // number 5, and $inc on s fails because the stored value is a string.
  const Case cases[] = {
      {R"({"_id": 1})", R"({"$push": {"a": 1}})", code::kBadValue},
      {R"({"_id": 1})", R"({"$set": {"a": 1}, "b": 2})", code::kBadValue},
      {R"({"_id": 1})", R"({"$set": {"_id": 2}})", code::kImmutableField},
      {R"({"_id": 1})", R"({"_id": 2, "a": 1})", code::kImmutableField},
      {R"({"_id": 1})", R"({"$set": {"a": 1}, "$unset": {"a": ""}})",
       code::kConflictingUpdateOperators},
      {R"({"_id": 1})", R"({"$set": {"a": 1, "a.b": 2}})", code::kConflictingUpdateOperators},
      {R"({"_id": 1, "s": "x"})", R"({"$inc": {"s": 1}})", code::kTypeMismatch},
      {R"({"_id": 1})", R"({"$inc": {"s": "1"}})", code::kTypeMismatch},
      {R"({"_id": 1, "a": 5})", R"({"$set": {"a.b": 1}})", code::kPathNotViable},
      {R"({"_id": 1})", R"({"$set": {"a..b": 1}})", code::kEmptyFieldName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.update) + " on " + c.doc);
    std::string spec = J(R"({"u": )" + std::string(c.update) + "}");
    auto u = Update::Parse(*Lookup(spec, "u"));
    // The error may come from either step. If Parse already refuses the update, its code is
    // checked and the row ends, since there is no update to apply; otherwise Apply has to fail
    // with the same expected code.
    if (!u) {
      EXPECT_EQ(u.error().code, c.code);
      continue;
    }
    auto applied = u->Apply(J(c.doc));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().code, c.code);
  }
}

// The description lists effects, not requests. The field same already holds 1, so it is left out
// of updatedFields, and never is not in the document, so it is left out of removedFields. The
// truncatedArrays entry is present even when empty.
TEST(UpdateTest, DescribesChangesForChangeStreams) {
  std::string spec =
      J(R"({"u": {"$set": {"a": 2, "same": 1}, "$unset": {"gone": "", "never": ""}}})");
  auto u = Update::Parse(*Lookup(spec, "u"));
  ASSERT_TRUE(u.has_value());
  auto applied = u->Apply(J(R"({"_id": 1, "a": 1, "same": 1, "gone": true})"));
  ASSERT_TRUE(applied.has_value());
  // This compares the serializer's exact text, including the two spaces inside the empty array, so
  // a change in ToJson's formatting breaks it too.
  EXPECT_EQ(
      ToJson(applied->update_description),
      R"({ "updatedFields" : { "a" : 2 }, "removedFields" : [ "gone" ], "truncatedArrays" : [  ] })");
}

TEST(UpdateTest, BuildsUpsertsFromFilterEqualities) {
  struct Case {
    const char* filter;
    const char* update;
    const char* want;
  };
  // Only equalities in the filter seed the new document: x with $gt 1 names no single value and is
  // dropped. Here $setOnInsert does take effect, unlike in Apply on an existing document. The last
  // row checks that _id moves to the front although the filter lists kind before it.
  const Case cases[] = {
      {R"({"_id": "k", "x": {"$gt": 1}})", R"({"$set": {"a": 1}, "$setOnInsert": {"b": 2}})",
       R"({"_id": "k", "a": 1, "b": 2})"},
      {R"({"_id": 7})", R"({"v": 1})", R"({"_id": 7, "v": 1})"},
      {R"({"kind": "lease", "_id": "lease::r"})", R"({"$setOnInsert": {"owner": "o"}})",
       R"({"_id": "lease::r", "kind": "lease", "owner": "o"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto m = Matcher::Compile(J(c.filter));
    ASSERT_TRUE(m.has_value());
    std::string spec = J(R"({"u": )" + std::string(c.update) + "}");
    auto u = Update::Parse(*Lookup(spec, "u"));
    ASSERT_TRUE(u.has_value());
    // BuildUpsert reads the equalities from the compiled matcher, which is why the filter is
    // compiled first even though nothing is matched.
    auto doc = u->BuildUpsert(*m);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    EXPECT_EQ(ToJson(*doc), ToJson(J(c.want)));
  }
}

TEST(WithIdFirstTest, MovesOrGeneratesTheId) {
  auto kept = WithIdFirst(J(R"({"_id": 1, "a": 2})"));
  ASSERT_TRUE(kept.has_value());
  // J returns BSON bytes, so this is a byte-for-byte comparison in which field order and number
  // types count, stricter than comparing through ToJson.
  EXPECT_EQ(*kept, J(R"({"_id": 1, "a": 2})"));
  auto moved = WithIdFirst(J(R"({"a": 2, "_id": 1})"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, J(R"({"_id": 1, "a": 2})"));
  auto generated = WithIdFirst(J(R"({"a": 2})"));
  ASSERT_TRUE(generated.has_value());
  DocIter it(*generated);
  // The generated value differs from run to run, so only the type of the first element is checked.
  EXPECT_EQ(it.Next()->value.type, bsontype::kObjectId);
  auto array_id = WithIdFirst(J(R"({"_id": [1]})"));
  ASSERT_FALSE(array_id.has_value());
  EXPECT_EQ(array_id.error().code, code::kInvalidIdField);
}

TEST(ProjectionTest, IncludesAndExcludes) {
  struct Case {
    const char* spec;
    const char* want;
  };
  const char* doc = R"({"_id": 1, "a": 1, "b": {"c": 2, "d": 3}, "e": [{"c": 1, "x": 2}]})";
  // _id stays unless it is excluded explicitly, and it may be excluded alongside included fields.
  // A dotted path reaches into each element of an array, so e.c keeps c and drops x inside e.
  // Naming _id alone with 1 still selects inclusion, so the other fields disappear.
  const Case cases[] = {
      {R"({"a": 1})", R"({"_id": 1, "a": 1})"},
      {R"({"_id": 0, "a": 1})", R"({"a": 1})"},
      {R"({"b.c": 1, "e.c": 1})", R"({"_id": 1, "b": {"c": 2}, "e": [{"c": 1}]})"},
      {R"({"b": 0, "e": 0})", R"({"_id": 1, "a": 1})"},
      {R"({"b.d": 0})", R"({"_id": 1, "a": 1, "b": {"c": 2}, "e": [{"c": 1, "x": 2}]})"},
      {R"({"_id": 1})", R"({"_id": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto p = Projection::Compile(J(c.spec));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(ToJson(p->Apply(J(doc))), ToJson(J(c.want)));
  }
  // Apart from _id, a projection either includes or excludes; mixing the two, or using an operator
  // such as $slice, is refused at compile time.
  EXPECT_FALSE(Projection::Compile(J(R"({"a": 1, "b": 0})")).has_value());
  EXPECT_FALSE(Projection::Compile(J(R"({"a": {"$slice": 1}})")).has_value());
}

TEST(PipelineTest, RunsTheSupportedStages) {
  // The documents have _id 1 to 6, with g equal to 1 for odd ids and 0 for even ones. The same
  // vector feeds the later runs, so a pipeline must not change its input: the count below still
  // needs the g that the first pipeline projects away.
  std::vector<DocPtr> docs;
  for (int i = 1; i <= 6; ++i) {
    docs.push_back(std::make_shared<const std::string>(
        J(R"({"_id": )" + std::to_string(i) + R"(, "g": )" + std::to_string(i % 2) + "}")));
  }
  std::mt19937_64 rng(1);
  std::string pipeline =
      J(R"({"p": [{"$match": {"_id": {"$gt": 1}}}, {"$sort": {"g": 1, "_id": -1}},
                               {"$skip": 1}, {"$limit": 3}, {"$project": {"g": 0}}]})");
  // The match leaves 2 to 6, and sorting by g ascending then _id descending gives 6, 4, 2, 5, 3.
  // Skipping one and taking three leaves 4, 2, 5. Removing g has to come last because the sort
  // uses it.
  auto out = RunPipeline(docs, Lookup(pipeline, "p")->data, rng);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  std::string got;
  for (const DocPtr& d : *out) got += ToJson(*d);
  EXPECT_EQ(got, R"({ "_id" : 4 }{ "_id" : 2 }{ "_id" : 5 })");

  std::string count =
      J(R"({"p": [{"$match": {"g": 1}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}]})");
  auto counted = RunPipeline(docs, Lookup(count, "p")->data, rng);
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  ASSERT_EQ(counted->size(), 1u);
  // The ids with g equal to 1 are 1, 3 and 5, so the group's sum of ones is 3.
  EXPECT_EQ(ToJson(*counted->front()), R"({ "_id" : 1, "n" : 3 })");

  std::string sample =
      J(R"({"p": [{"$sample": {"size": 4}}, {"$project": {"_id": 1}}, {"$sort": {"_id": 1}}]})");
  auto sampled = RunPipeline(docs, Lookup(sample, "p")->data, rng);
  ASSERT_TRUE(sampled.has_value());
  // Which four documents are drawn depends on the random engine, so only the count is checked.
  EXPECT_EQ(sampled->size(), 4u);

  std::string unknown = J(R"({"p": [{"$lookup": {}}]})");
  auto bad = RunPipeline(docs, Lookup(unknown, "p")->data, rng);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 40324);
}

// $unionWith appends another collection's documents after the pipeline's
// own, through its own pipeline; $replaceWith builds each document from
// field paths, $$ROOT and $literal, and refuses what it cannot evaluate.
TEST(PipelineTest, UnionsCollectionsAndReplacesDocuments) {
  const auto docs_of = [](std::vector<std::string> json) {
    std::vector<DocPtr> docs;
    for (const std::string& j : json) docs.push_back(std::make_shared<const std::string>(J(j)));
    return docs;
  };
  // Stands in for the database that $unionWith reads from. A name other than b yields an empty
  // list, not an error, so a union with an absent collection adds nothing.
  const CollectionScan scan = [&](std::string_view coll) -> Outcome<std::vector<DocPtr>> {
    if (coll == "b") return docs_of({R"({"_id": 1, "x": "b1"})", R"({"_id": 2, "x": "b2"})"});
    return std::vector<DocPtr>{};
  };
  std::mt19937_64 rng(1);
  const auto run = [&](const std::string& pipeline) {
    std::string wrapped = J(R"({"p": )" + pipeline + "}");
    return RunPipeline(docs_of({R"({"_id": 1, "x": "a1", "y": {"z": 3}})"}),
                       Lookup(wrapped, "p")->data, rng, scan);
  };
  const auto text = [](const std::vector<DocPtr>& docs) {
    std::string got;
    for (const DocPtr& d : docs) got += ToJson(*d);
    return got;
  };

  struct Case {
    std::string pipeline;
    std::string want;  // empty: the error code below
    // Zero means the pipeline should succeed and want is compared; a nonzero value is the expected
    // error code, and want is ignored.
    int32_t code = 0;
  };
  // In the first row, $literal keeps "$a" as text instead of a field path, the nested $limit
  // applies only to b's documents, and "none" adds nothing. A path that resolves to nothing drops
  // its field in a document but becomes null inside an array, which keeps the later positions. The
  // whole replacement must be a document, so "$y" works while "$x", a string, fails.
  for (const Case& c : std::vector<Case>{
           {R"([{"$replaceWith": {"c": {"$literal": "$a"}, "d": "$$ROOT"}},
                {"$unionWith": {"coll": "b", "pipeline": [{"$limit": 1},
                   {"$replaceWith": {"c": {"$literal": "b"}, "d": "$$ROOT"}}]}},
                {"$unionWith": "none"}])",
            R"({ "c" : "$a", "d" : { "_id" : 1, "x" : "a1", "y" : { "z" : 3 } } })"
            R"({ "c" : "b", "d" : { "_id" : 1, "x" : "b1" } })"},
           {R"([{"$unionWith": "b"}, {"$replaceWith": "$$ROOT"}])",
            R"({ "_id" : 1, "x" : "a1", "y" : { "z" : 3 } }{ "_id" : 1, "x" : "b1" })"
            R"({ "_id" : 2, "x" : "b2" })"},
           {R"([{"$replaceWith": {"z": "$y.z", "gone": "$nope", "list": ["$x", "$nope", 7]}}])",
            R"({ "z" : 3, "list" : [ "a1", null, 7 ] })"},
           {R"([{"$replaceWith": "$y"}])", R"({ "z" : 3 })"},
           {R"([{"$replaceWith": "$x"}])", "", 40228},
           {R"([{"$replaceWith": {"v": {"$concat": ["a"]}}}])", "", 168},
           {R"([{"$replaceWith": {"v": "$$NOW"}}])", "", 17276},
           {R"([{"$unionWith": {"coll": "b", "into": 1}}])", "", 40415},
           {R"([{"$unionWith": 5}])", "", 9},
       }) {
    SCOPED_TRACE(c.pipeline);
    auto out = run(c.pipeline);
    if (c.code != 0) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(text(*out), c.want);
  }
  // A document wrapped past the size the server returns fails the whole
  // aggregation.
  DocBuilder big;
  // A one-field string document costs 13 bytes beyond its text: 4 for the length, 1 for the type,
  // 2 for the name, 4 for the string length and 2 terminators. Subtracting 20 therefore ends 7
  // bytes under the limit. The wrapper adds 22 more bytes, which puts the result 15 over.
  big.AppendString("v", std::string(kMaxBsonObjectSize - 20, 'x'));  // 16 MiB - 7
  std::vector<DocPtr> at_the_cap = {std::make_shared<const std::string>(big.Finish())};
  std::string wrap = J(R"({"p": [{"$replaceWith": {"c": "a name", "d": "$$ROOT"}}]})");
  std::string same = J(R"({"p": [{"$replaceWith": "$$ROOT"}]})");
  // Passing the document through unchanged must succeed, which shows that the failure below comes
  // from the wrapping and not from the size of the input.
  EXPECT_TRUE(RunPipeline(at_the_cap, Lookup(same, "p")->data, rng, scan).has_value());
  auto too_large = RunPipeline(at_the_cap, Lookup(wrap, "p")->data, rng, scan);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().code, 10334);
  // Without a database to read, a union is refused rather than empty.
  std::string union_only = J(R"({"p": [{"$unionWith": "b"}]})");
  EXPECT_FALSE(RunPipeline({}, Lookup(union_only, "p")->data, rng).has_value());
}

TEST(SortOrderTest, SortsAcrossTypesInBsonOrder) {
  auto s = SortOrder::Compile(J(R"({"v": 1})"));
  ASSERT_TRUE(s.has_value());
  // The input is deliberately out of order. A document without v sorts first, as if it held null;
  // 1.5 and 2 compare by value although one is a double and the other an integer; then come
  // strings and finally ObjectIds.
  std::vector<std::string> docs = {J(R"({"v": "a"})"), J(R"({"v": 2})"), J(R"({"x": 1})"),
                                   J(R"({"v": {"$oid": "000000000000000000000001"}})"),
                                   J(R"({"v": 1.5})")};
  std::stable_sort(docs.begin(), docs.end(),
                   [&](const std::string& a, const std::string& b) { return s->Less(a, b); });
  std::string got;
  for (const auto& d : docs) got += ToJson(d);
  EXPECT_EQ(
      got,
      R"({ "x" : 1 }{ "v" : 1.5 }{ "v" : 2 }{ "v" : "a" }{ "v" : { "$oid" : "000000000000000000000001" } })");
}

}  // namespace
}  // namespace ferrolt::devserver
