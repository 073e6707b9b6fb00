// status, verify and reset through the built binary, over runs that
// `ferrolt snapshot` really made: status prints what the checkpoint store
// holds, verify compares the copy and fails after its report when documents
// differ or are missing, reset deletes a run's checkpoint only once the
// operator has typed the run id. Only verify opens the metrics endpoint.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "e2e/e2e_fixture.h"
#include "support/mongo/busy_port.h"

namespace ferrolt::e2e {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;

// The two printed forms of a stored datetime, taken from its relaxed Extended
// JSON ({"$date": "2024-05-01T10:00:00.120Z"}): whole seconds and a Z in text,
// the fraction without its trailing zeros in JSON.
struct Stamp {
  std::string text;
  std::string json;
};

// For "2024-05-01T10:00:00.120Z" the first 19 characters are the whole seconds and the rest up to
// the Z is ".120", which shrinks to ".12": text is "2024-05-01T10:00:00Z" and json
// "2024-05-01T10:00:00.12Z". A time without a fraction has 20 characters and gives the same string
// for both.
Stamp StampOf(const Json& stored) {
  const std::string iso = stored.at("$date");
  EXPECT_TRUE(iso.size() >= 20 && iso.back() == 'Z') << iso;
  const std::string seconds = iso.substr(0, 19);
  std::string fraction = iso.substr(19, iso.size() - 20);  // "" or ".120"
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // A fraction of zeros alone shrinks to its dot, which must not be left before the Z.
  if (fraction == ".") fraction.clear();
  return {seconds + "Z", seconds + fraction + "Z"};
}

// A stored resume token (binary or null) as the JSON output carries it.
OrderedJson TokenOf(const Json& stored) {
  // A token that was never stored is printed as null, not as an empty string.
  if (stored.is_null()) return nullptr;
  return stored.at("$binary").at("base64").get<std::string>();
}

// The first eight bytes of the SHA-256 of bytes, in lowercase hexadecimal.
std::string Digest(const std::string& bytes) {
  // The buffer has room for any digest OpenSSL knows; SHA-256 fills 32 bytes of it, and the first
  // 8 give the 16 digits that the verify report carries.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The key text of a document with a 32-bit integer _id.
std::string KeyOf(int id) { return fmt::format(R"({{"_id": {{"$numberInt":"{}"}}}})", id); }

// Adds to the fixture a port that stays occupied for the whole test. A command that tried to serve
// metrics there would fail, so each success through Operator also shows that the command left the
// endpoint alone.
class OperatorE2E : public SnapshotE2E {
 protected:
  // status and reset with the metrics address on a taken port: as neither
  // opens the metrics endpoint, neither may notice.
  testing::ProcessResult Operator(const Args& args, std::string_view input = "",
                                  Env env = {}) const {
    // env is the helper's own copy, and the taken address replaces any the caller may have put in
    // it.
    env["FERROLT_OBSERVABILITY_METRICS_ADDRESS"] = taken_.Address();
    return Run(args, input, env);
  }

  support::BusyPort taken_;
};

// What status prints of a run comes from its run document as stored.
struct RunDoc {
  int64_t version;
  Stamp updated;
  // Both tokens are kept in the form the JSON output uses, base64 text or null, so they can be put
  // into the expected document as they are.
  OrderedJson t0;
  OrderedJson stream;
};

// Starts from an empty store, then makes one run that completes and one that stops early, and
// compares the whole output of status with text built from the stored run documents. Versions,
// times and tokens differ from one test run to the next, so they are read back rather than written
// out here.
TEST_F(OperatorE2E, StatusPrintsRunsAsTheCheckpointStoreHoldsThem) {
  {
    // With no runs the table is still its header line, and the JSON is an empty array rather than
    // null.
    SCOPED_TRACE("an empty checkpoint collection");
    const auto table = Operator(CheckpointCommand("status"));
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out, "RUN_ID  PHASE  VERSION  CONTRACT  LAST_UPDATED\n");
    const auto json = Operator(CheckpointCommand("status", {"-o", "json"}));
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, "[]\n");
  }

  // Names whose byte order differs from their order in any other sense; b
  // loses one document to the dead letters.
  Seed("b", Numbered(3));
  // The collections are seeded out of byte order, so an output that merely followed creation order
  // would fail.
  Seed("a", Numbered(2));
  Seed("Zebra_crossings", Numbered(4));
  Seed("Z", Numbered(1));
  // Must be in place before the snapshot starts. Zebra_crossings has a document with _id 2 as
  // well, but the namespace limits the refusal to b, which ends with 2 of its 3 documents copied
  // and one dead letter.
  FailPoint(*destination_, R"({"configureFailPoint": "failDocumentWrite", "mode": "alwaysOn",
      "data": {"filter": {"_id": {"$numberInt": "2"}}, "errorCode": 10334,
      "errmsg": "refused by the e2e fail point", "namespace": "shop.b", "operations": ["insert"]}})");
  // The single strategy gives each collection exactly one range, which is why every Done figure
  // below is 1.
  const auto copied = Run(Pipeline("snapshot", "r1", {"--snapshot-partition-strategy", "single"}));
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  // A run that captured its T0 and then found nothing to plan.
  const auto empty = Run(Pipeline("snapshot", "r2", {"--source-collections-include", "none"}));
  // The command fails, yet its run document stays behind in the snapshotting phase, which gives
  // status a second run to show.
  ASSERT_EQ(empty.exit_code, 1);
  ASSERT_EQ(LastLine(empty.err),
            "ferrolt: no collections match the configured include/exclude filter");

  // Reads the run document anew on each call, because its version and time change whenever the run
  // is written. When the document is missing the expectation has already failed, and the empty
  // RunDoc only keeps front() from being called on an empty vector.
  const auto run_doc = [&](const std::string& run) {
    const auto docs = Checkpoints("ckpt", run);
    EXPECT_EQ(docs.size(), 1U) << run;
    if (docs.empty()) return RunDoc{};
    const Json& d = docs.front();
    return RunDoc{d.at("version").get<int64_t>(), StampOf(d.at("last_updated")),
                  TokenOf(d.at("t0_token")), TokenOf(d.at("stream_token"))};
  };

  {
    SCOPED_TRACE("every run, newest first, whatever FERROLT_RUN_ID says");
    // The variable names one of the two runs; if status took it as a filter, the other would be
    // missing from the list.
    const Env env = {{"FERROLT_RUN_ID", "r1"}};
    const RunDoc r1 = run_doc("r1");
    const RunDoc r2 = run_doc("r2");
    const auto table = Operator(CheckpointCommand("status"), "", env);
    EXPECT_EQ(table.exit_code, 0) << table.err;
    // The version is padded to the seven characters of its heading, and the phase column is as
    // wide as "snapshotting", its longest value here.
    EXPECT_EQ(table.out, fmt::format("RUN_ID  PHASE         VERSION  CONTRACT  LAST_UPDATED\n"
                                     "r2      snapshotting  {:<7}  v1        {}\n"
                                     "r1      streaming     {:<7}  v1        {}\n",
                                     r2.version, r2.updated.text, r1.version, r1.updated.text));
    // The output is compared as text, so the order of the keys matters. OrderedJson keeps them as
    // written here, where the plain Json type would sort them.
    OrderedJson list = OrderedJson::array();
    // The JSON gives the phase as a number where the table gives its name: 1 for snapshotting and
    // 2 for streaming.
    for (const auto& [run, phase, doc] : {std::tuple{"r2", 1, r2}, std::tuple{"r1", 2, r1}}) {
      list.push_back({{"RunID", run},
                      {"Version", doc.version},
                      {"Phase", phase},
                      {"ContractVersion", "v1"},
                      {"T0Token", doc.t0},
                      {"StreamToken", doc.stream},
                      {"Snapshot", OrderedJson::object()},
                      {"LastUpdated", doc.updated.json},
                      {"SourceCluster", "rs0"},
                      {"FailureReason", ""}});
    }
    const auto json = Operator(CheckpointCommand("status", {"-o", "json"}), "", env);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, list.dump() + "\n");
    // The expected token comes from the same stored document, so a null on both sides would pass
    // the comparison above; this rules that out.
    EXPECT_TRUE(list[0].at("T0Token").is_string()) << "r2 captured no T0";
  }

  // r1's collections in byte order: upper case first, a name before its
  // extensions.
  const std::string collection_table =
      "COLLECTION       STRATEGY  DONE  INFLIGHT  PENDING  FAILED  COPIED/TOTAL\n"
      "Z                single    1     0         0        0       1/1\n"
      "Zebra_crossings  single    1     0         0        0       4/4\n"
      "a                single    1     0         0        0       2/2\n"
      "b                single    1     0         0        0       2/3\n";
  // The counters come in another order than the table's columns: here Inflight is last, there it
  // follows DONE.
  OrderedJson collections = OrderedJson::array();
  for (const auto& [name, total, copied_docs] :
       {std::tuple{"Z", 1, 1}, std::tuple{"Zebra_crossings", 4, 4}, std::tuple{"a", 2, 2},
        std::tuple{"b", 3, 2}}) {
    // Total counts what the range was to copy and Copied what arrived, so b has 3 and 2 although
    // its only range is done: a dead-lettered document does not make its range fail.
    collections.push_back({{"Collection", name},
                           {"Strategy", "single"},
                           {"Total", total},
                           {"Copied", copied_docs},
                           {"Done", 1},
                           {"Pending", 0},
                           {"Failed", 0},
                           {"Inflight", 0}});
  }

  // One run shown alone, as text and as JSON. The phase is given twice because the two outputs
  // write it differently.
  struct ShowCase {
    std::string name;
    std::function<void()> prepare;
    std::string run;
    std::string phase;
    int phase_number;
    std::string failure;
    // Also decides whether the dead-letter file is expected to exist.
    int dead_letters;
    bool copied;  // r1's collections follow the block
  };
  const std::string reason = "marked failed by the e2e test";
  // The first and last cases show the same run, and the last one changes it, so it cannot be moved
  // ahead of the first.
  const std::vector<ShowCase> cases = {
      {"a copied run", [] {}, "r1", "streaming", 2, "", 1, true},
      {"a run without collections", [] {}, "r2", "snapshotting", 1, "", 0, false},
      {"a failed run",
       [&] {
         UpdateCheckpoint(
             R"({"_id": "ckpt::r1"})",
             fmt::format(R"({{"$set": {{"phase": "failed", "failure_reason": "{}"}}}})", reason));
       },
       "r1", "failed", 3, reason, 1, true},
  };
  for (const ShowCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.prepare();
    // Read after prepare, so the expected version and time are those of the document that status
    // is about to read.
    const RunDoc doc = run_doc(tc.run);
    // FERROLT_RUN_ID names another run: the flag decides.
    const Env env = {{"FERROLT_RUN_ID", tc.run == "r1" ? "r2" : "r1"}};

    // The copied runs have captured a T0 but stored no stream token, as no streaming has begun.
    // The path of the dead-letter file is printed even when the file is absent, with a note after
    // it.
    std::string text = fmt::format(
        "run_id:            {}\n"
        "phase:             {}\n"
        "version:           {}\n"
        "contract:          v1\n"
        "cluster:           rs0\n"
        "t0_captured:       true\n"
        "stream_token_set:  false\n"
        "last_updated:      {}\n"
        "dlq_count:         {}\n"
        "dlq_file:          {}{}\n"
        "lease:             none (no process holds this run)\n"
        "deferred_indexes:  0\n",
        tc.run, tc.phase, doc.version, doc.updated.text, tc.dead_letters, DeadLetterFile(tc.run),
        tc.dead_letters > 0 ? "" : " (absent: nothing dead-lettered here)");
    // The reason is an extra line for a failed run only, whereas the JSON always carries the key,
    // empty when there is no failure.
    if (!tc.failure.empty()) text += "failure_reason:    " + tc.failure + "\n";
    if (tc.copied) text += "\n" + collection_table;
    const auto shown = Operator(CheckpointCommand("status", {"--run-id", tc.run}), "", env);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out, text);

    // This object is not an entry of the list above: it says whether the tokens are there instead
    // of printing them. A run without collections has a null Snapshot here, neither an empty array
    // nor the empty object of the list.
    const OrderedJson want = {{"RunID", tc.run},
                              {"Phase", tc.phase_number},
                              {"Version", doc.version},
                              {"ContractVersion", "v1"},
                              {"SourceCluster", "rs0"},
                              {"T0Captured", true},
                              {"StreamTokenSet", false},
                              {"LastUpdated", doc.updated.json},
                              {"FailureReason", tc.failure},
                              {"Snapshot", tc.copied ? collections : OrderedJson(nullptr)},
                              {"DLQCount", tc.dead_letters},
                              {"DLQFile", DeadLetterFile(tc.run)},
                              {"DLQFileExists", tc.dead_letters > 0},
                              {"DeferredIndexes", 0},
                              {"Cutover", nullptr},
                              {"Lease", nullptr}};
    const auto json = Operator(Status(tc.run), "", env);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, want.dump() + "\n");
  }
}

// Takes one copied collection through four states of the destination and runs verify after each.
// The changes build on one another: a step starts from what the previous one left, so steps cannot
// be reordered or run alone.
TEST_F(OperatorE2E, VerifyReportsWhatDiffersAndFailsAfterTheReport) {
  // More than the 100 differences a report lists, so that the last step reaches the limit.
  constexpr int kItems = 130;
  Seed("items", Numbered(kItems));
  const auto copied = Run(Pipeline("snapshot", "v"));
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  ExpectCopied("items");
  const std::vector<std::string> source = source_->Documents(kDatabase, "items");

  // The report names a document by its key text; this map leads back to the _id and so to the
  // bytes on both sides.
  std::map<std::string, int> ids;  // key text -> _id
  for (int i = 0; i < kItems; ++i) ids[KeyOf(i)] = i;
  // The destination's documents by _id.
  const auto destination = [&] {
    // Keyed by _id because position says nothing here: one document is deleted and inserted again
    // on the way. Each call reads the current state.
    std::map<int, std::string> out;
    for (const std::string& doc : destination_->Documents(kDatabase, "items")) {
      out[ToJson(doc).at("_id").get<int>()] = doc;
    }
    return out;
  };

  // The three counts add up to kItems in every step, since the sample covers the whole collection.
  struct Step {
    std::string name;
    std::function<void()> change;  // on the destination
    int matched;
    int missing;
    int mismatched;
    std::set<std::string> listed;  // keys; empty: whichever, as many as allowed
  };
  const std::vector<Step> steps = {
      {"every document matches", [] {}, kItems, 0, 0, {}},
      {"a missing document",
       [&] {
         // The default of -1 makes a reply without the count fail like a wrong count.
         const Json reply = DestinationCommand(
             R"({"delete": "items", "deletes": [{"q": {"_id": 17}, "limit": 1}]})");
         ASSERT_EQ(reply.value("n", -1), 1);
       },
       kItems - 1,
       1,
       0,
       {KeyOf(17)}},
      {"a document with its fields in another order",
       [&] {
         // Puts back the document deleted by the previous step with the source's own bytes, so
         // that 42 becomes the only difference.
         ASSERT_TRUE(destination_->Insert(kDatabase, "items", {source[17]}));
         // An update without operators replaces the whole document and keeps its _id. The pad must
         // equal the seeded one: 42 % 26 is 16, which gives 40 times the letter q.
         const Json reply = DestinationCommand(fmt::format(
             R"({{"update": "items", "updates": [{{"q": {{"_id": 42}},
                 "u": {{"pad": "{}", "n": {{"$numberLong": "42"}}}}}}]}})",
             std::string(40, 'a' + 42 % 26)));
         ASSERT_EQ(reply.value("nModified", -1), 1);
         const std::string stored = destination().at(42);
         // The pair shows that only the order differs: the stored bytes are unequal, while Json
         // sorts its keys and so compares equal.
         ASSERT_NE(stored, source[42]);
         ASSERT_EQ(ToJson(stored), ToJson(source[42])) << "not the same fields";
       },
       kItems - 1,
       0,
       1,
       {KeyOf(42)}},
      {"more differences than the report lists",
       [&] {
         // Adds a field to every document, including the two changed before, so nothing matches
         // any more.
         const Json reply = DestinationCommand(
             R"({"update": "items", "updates": [{"q": {}, "u": {"$set": {"touched": true}},
                 "multi": true}]})");
         ASSERT_EQ(reply.value("nModified", -1), kItems);
       },
       0,
       0,
       kItems,
       {}},
  };
  // Compared as a list, so a key that is added, lost or moved fails the test.
  const std::vector<std::string> report_keys = {"SampleSize", "Matched",   "MissingInDest",
                                                "Mismatched", "Errors",    "Mismatches",
                                                "StartedAt",  "FinishedAt"};
  const std::vector<std::string> mismatch_keys = {"Collection", "Key", "Reason", "SrcSHA",
                                                  "DstSHA"};
  // A fraction has one to nine digits and may not end in zero: ".12" matches, ".120" does not.
  const std::regex instant(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  const std::regex digest("[0-9a-f]{16}");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // A failed ASSERT inside change returns from that lambda alone; without this check verify
    // would run on a destination in the wrong state.
    if (HasFatalFailure()) return;
    const auto r = Run(Verify());
    // The report is due on standard output even when verify exits with 1, so it is read before the
    // exit code is looked at.
    ASSERT_FALSE(r.out.empty()) << r.err;
    // Without exceptions, text that is not JSON gives a discarded value, and the failure can then
    // show what was printed.
    const OrderedJson report = OrderedJson::parse(r.out, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(report.is_discarded()) << r.out;
    // Parsing and printing again must give the same bytes. This also catches anything written
    // before or after the report.
    EXPECT_EQ(r.out, report.dump(2) + "\n") << "not indented by two spaces";
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, report_keys);

    EXPECT_EQ(report.at("SampleSize"), kItems);
    EXPECT_EQ(report.at("Matched"), step.matched);
    EXPECT_EQ(report.at("MissingInDest"), step.missing);
    EXPECT_EQ(report.at("Mismatched"), step.mismatched);
    EXPECT_EQ(report.at("Errors"), 0);
    for (const char* at : {"StartedAt", "FinishedAt"}) {
      EXPECT_TRUE(std::regex_match(report.at(at).get<std::string>(), instant)) << report.at(at);
    }

    const OrderedJson& listed = report.at("Mismatches");
    const int differences = step.missing + step.mismatched;
    // A clean comparison has null for the list, not an empty array, and prints no error line.
    if (differences == 0) {
      EXPECT_TRUE(listed.is_null());
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(Count(r.err, "ferrolt: "), 0U) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(LastLine(r.err), fmt::format("ferrolt: verify: {} mismatched, {} missing",
                                           step.mismatched, step.missing));
    ASSERT_TRUE(listed.is_array());
    // The counts cover all differences while the list stops at 100: the last step reports 130
    // mismatched and lists 100.
    EXPECT_EQ(listed.size(), static_cast<size_t>(std::min(differences, 100)));
    // Nothing has written to the destination since the step's change, so these are the documents
    // verify read.
    const std::map<int, std::string> stored = destination();
    std::set<std::string> seen;
    for (const OrderedJson& m : listed) {
      std::vector<std::string> mkeys;
      for (const auto& [key, value] : m.items()) mkeys.push_back(key);
      EXPECT_EQ(mkeys, mismatch_keys);
      const std::string key = m.at("Key");
      SCOPED_TRACE(key);
      EXPECT_TRUE(seen.insert(key).second) << "listed twice";
      // Has to stop the test here, because at() below would throw for an unknown key.
      ASSERT_TRUE(ids.contains(key));
      const int id = ids.at(key);
      EXPECT_EQ(m.at("Collection"), "items");
      // No step has both missing and differing documents, so one count decides what every entry
      // must say. With one side absent, both digests are left empty.
      if (step.missing > 0) {
        EXPECT_EQ(m.at("Reason"), "missing in destination");
        EXPECT_EQ(m.at("SrcSHA"), "");
        EXPECT_EQ(m.at("DstSHA"), "");
        continue;
      }
      EXPECT_EQ(m.at("Reason"), "document differs");
      const std::string src = m.at("SrcSHA");
      const std::string dst = m.at("DstSHA");
      EXPECT_TRUE(std::regex_match(src, digest)) << src;
      EXPECT_TRUE(std::regex_match(dst, digest)) << dst;
      EXPECT_NE(src, dst);
      // The digests are taken over the stored BSON bytes, which is why document 42 counts as
      // different although its fields and values are equal.
      EXPECT_EQ(src, Digest(source[static_cast<size_t>(id)]));
      EXPECT_EQ(dst, Digest(stored.at(id)));
    }
    // Which 100 of the 130 are listed in the last step is left open, so that step gives no keys.
    if (!step.listed.empty()) {
      EXPECT_EQ(seen, step.listed);
    }
  }
}

// Makes two runs over the same data and resets r1, first with three wrong confirmations and then
// with the right one. Everything that is not r1's checkpoint is compared byte for byte.
TEST_F(OperatorE2E, ResetDeletesTheRunsCheckpointOnlyWhenTheRunIDIsTyped) {
  Seed("items", Numbered(10));
  for (const std::string run : {"r1", "r2"}) {
    const auto copied = Run(Pipeline("snapshot", run));
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
  }
  // Without these documents the checks after the reset would pass on a run that had stored
  // nothing.
  ASSERT_FALSE(Checkpoints("ckpt", "r1").empty());
  ASSERT_FALSE(Checkpoints("range", "r1").empty());
  ASSERT_FALSE(Checkpoints("progress", "r1").empty());
  const std::vector<std::string> data = destination_->Documents(kDatabase, "items");
  // Takes every document that carries the run's id, of whatever kind, as raw bytes.
  const std::vector<std::string> r2 = [&] {
    std::vector<std::string> out;
    for (const std::string& doc : destination_->Documents(kDatabase, kCheckpoints)) {
      if (ToJson(doc).at("run_id") == "r2") out.push_back(doc);
    }
    return out;
  }();

  // Even with --force the command asks for the run id.
  const Args reset = CheckpointCommand("reset", {"--force", "--run-id", "r1"});
  const std::string prompt =
      "Reset checkpoint for run-id \"r1\"? This removes all snapshot and stream progress.\n"
      "Type the run-id to confirm: ";
  struct Refusal {
    std::string name;
    std::string input;
  };
  // The first answer is the id of a run that does exist: only the id given on the command line
  // confirms.
  for (const Refusal& tc : std::vector<Refusal>{
           {"another word", "r2\n"}, {"an empty line", "\n"}, {"standard input closed", ""}}) {
    SCOPED_TRACE(tc.name);
    const std::vector<std::string> before = destination_->Documents(kDatabase, kCheckpoints);
    // Cleared for each answer, so that an empty list afterwards shows the confirmation is settled
    // before the command sends the destination anything.
    destination_->ClearReceivedCommands();
    const auto r = Operator(reset, tc.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, prompt);
    EXPECT_EQ(LastLine(r.err), "ferrolt: confirmation mismatch; aborted");
    EXPECT_EQ(Count(r.err, "ferrolt: "), 1U) << r.err;
    EXPECT_TRUE(destination_->Documents(kDatabase, kCheckpoints) == before);
    EXPECT_TRUE(destination_->ReceivedCommands().empty()) << "the checkpoint store was reached";
  }

  const auto r = Operator(reset, "r1\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The prompt ends without a line break, so the ok follows it on the same line.
  EXPECT_EQ(r.out, prompt + "ok\n");
  for (const char* kind : {"ckpt", "progress", "range", "lease"}) {
    EXPECT_TRUE(Checkpoints(kind, "r1").empty()) << kind << " documents of r1 are left";
  }
  std::vector<std::string> left = destination_->Documents(kDatabase, kCheckpoints);
  // Comparing the whole collection also finds leftovers of r1 of a kind the loop above does not
  // name.
  EXPECT_TRUE(left == r2) << "another run's checkpoint changed";
  EXPECT_TRUE(destination_->Documents(kDatabase, "items") == data) << "the data changed";

  const auto gone = Operator(Status("r1"));
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_TRUE(LastLine(gone.err).ends_with("not found")) << gone.err;
}

// status and reset tell a run a process holds from one nobody holds: the
// lease is shown, a dead run's copy has no rate, reset refuses to delete
// under a live process and refuses a run that is not there.
TEST_F(OperatorE2E, StatusAndResetTellALiveRunFromADeadOne) {
  // Keeps a snapshot alive by holding back one document, looks at it with status and reset, then
  // kills it and looks again. The run document is the same run throughout; only the lease tells
  // the two states apart.
  Seed("big", Numbered(120));
  const std::string run = "lives";
  auto p = StartHeld(Pipeline("snapshot", run, Copying(6, 2)), 70, "big");
  ASSERT_NE(p, nullptr);
  // The per-collection figures checked below need range documents, so the test waits until some
  // are stored.
  ASSERT_TRUE(Eventually([&] { return !Checkpoints("range", run).empty(); }, seconds(10)));

  const auto live = Operator(Status(run));
  ASSERT_EQ(live.exit_code, 0) << live.err;
  const Json held = Json::parse(live.out).at("Lease");
  EXPECT_EQ(held.at("Live"), true) << live.out;
  const std::string owner = held.at("Owner");
  EXPECT_NE(owner.find(':'), std::string::npos) << owner;
  // The rate is shown only while a live process holds the run; the same lookup must find nothing
  // once it is dead.
  EXPECT_TRUE(Json::parse(live.out).at("Snapshot").at(0).contains("DocsPerS")) << live.out;
  const auto text = Operator(CheckpointCommand("status", {"--run-id", run}));
  EXPECT_NE(text.out.find("lease:             held by " + owner + " until "), std::string::npos)
      << text.out;

  // A reset under the live process deletes nothing and says who holds it.
  const Args reset = CheckpointCommand("reset", {"--force", "--run-id", run});
  // The right id is typed, so the refusal comes from the lease and not from the confirmation.
  const auto refused = Operator(reset, run + "\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(LastLine(refused.err)
                  .starts_with(fmt::format("ferrolt: another ferrolt process holds the run lease: "
                                           "run \"{}\" is held by {} until ",
                                           run, owner)))
      << refused.err;
  EXPECT_FALSE(Checkpoints("ckpt", run).empty());

  // Killed, its lease lingers until it expires; then nobody holds the run and
  // its copy, standing still, shows no rate or time left.
  p->Signal(SIGKILL);
  Finish(*p);
  // Moves the expiry to the epoch instead of waiting for it to pass, which is why the text below
  // says 1970-01-01T00:00:00Z.
  UpdateCheckpoint(fmt::format(R"({{"_id": "lease::{}"}})", run),
                   R"({"$set": {"expires_at": {"$date": {"$numberLong": "0"}}}})");
  const auto dead = Operator(Status(run));
  ASSERT_EQ(dead.exit_code, 0) << dead.err;
  const Json st = Json::parse(dead.out);
  EXPECT_EQ(st.at("Lease").at("Live"), false) << dead.out;
  EXPECT_FALSE(st.at("Snapshot").at(0).contains("DocsPerS")) << dead.out;
  const auto dead_text = Operator(CheckpointCommand("status", {"--run-id", run}));
  // The last holder is still named, because the lease document is expired and not deleted.
  EXPECT_NE(dead_text.out.find("lease:             expired at 1970-01-01T00:00:00Z (last held by " +
                               owner + "; no process holds this run)"),
            std::string::npos)
      << dead_text.out;
  EXPECT_EQ(dead_text.out.find("SNAPSHOT_PROGRESS"), std::string::npos) << dead_text.out;

  // The very command refused above now succeeds, as only the lease stood in its way.
  const auto ok = Operator(reset, run + "\n");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  Release();

  // A run that is not there (gone, or a mistyped id or database) is not
  // reported reset.
  for (const Args& extra : {Args{}, Args{"--checkpoint-database", "elsewhere"}}) {
    // The first pass repeats the reset on the run just deleted, the second looks in another
    // database. The id is typed correctly both times, so only the lookup can fail, and the message
    // must name the place that was searched.
    Args again = reset;
    again.insert(again.end(), extra.begin(), extra.end());
    const auto missing = Operator(again, run + "\n");
    EXPECT_EQ(missing.exit_code, 1);
    const std::string database = extra.empty() ? kDatabase : "elsewhere";
    EXPECT_EQ(LastLine(missing.err),
              fmt::format("ferrolt: run \"{}\" not found in checkpoint collection {}.{}; nothing "
                          "was reset",
                          run, database, kCheckpoints));
  }
}

// Commands that only read leave the disk as they found it, and say so when
// there is nothing to read.
TEST_F(OperatorE2E, ReadOnlyCommandsCreateNothing) {
  Seed("items", Numbered(4));
  // The snapshot gets a directory of its own, so that if dlq_ exists at the end, one of the
  // reading commands must have made it.
  const std::string elsewhere = dlq_ + "-pipeline";
  const auto copied = Run(Pipeline("snapshot", "quiet", {"--deadletter-path", elsewhere}));
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  std::filesystem::remove_all(elsewhere);

  const auto status = Operator(CheckpointCommand("status", {"--run-id", "quiet"}));
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // status looks in dlq_, which does not exist, and must report zero and the path it tried instead
  // of failing.
  EXPECT_NE(status.out.find("dlq_count:         0\ndlq_file:          " + dlq_ +
                            "/quiet.jsonl (absent: nothing dead-lettered here)\n"),
            std::string::npos)
      << status.out;
  // Goes through Run and not Operator, since verify does open the metrics endpoint and Operator
  // points it at the taken port.
  const auto verified = Run(Verify());
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  const auto listed = Run(DeadLetters("list", "quiet"));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // Checked once at the end, for status, verify and the dead-letter list together.
  EXPECT_FALSE(std::filesystem::exists(dlq_))
      << "a read-only command made the dead-letter directory";
}

TEST_F(OperatorE2E, VerifyAloneOpensTheMetricsEndpoint) {
  Seed("items", Numbered(3));
  // The address comes from the environment, as it does for status and reset.
  Args verify = Verify();
  const auto flag = std::find(verify.begin(), verify.end(), "--observability-metrics-address");
  ASSERT_NE(flag, verify.end());
  // Removes the option together with its value, leaving the environment as the only source of the
  // address.
  verify.erase(flag, flag + 2);
  const Env taken = {{"FERROLT_OBSERVABILITY_METRICS_ADDRESS", taken_.Address()}};

  // Seeding is over, so the commands found below can only be those of verify.
  source_->ClearReceivedCommands();
  destination_->ClearReceivedCommands();
  const auto refused = Run(verify, "", taken);
  EXPECT_EQ(refused.exit_code, 1);
  // Only the start is compared; what follows depends on why the address could not be opened.
  EXPECT_TRUE(LastLine(refused.err).starts_with("ferrolt: metrics serve: ")) << refused.err;
  EXPECT_EQ(refused.out, "") << "a report without a comparison";
  // verify samples the source with aggregate and reads the destination with find. Neither may have
  // arrived, because the endpoint has to open before any comparison starts.
  EXPECT_TRUE(source_->ReceivedCommands("aggregate").empty()) << "the source was sampled";
  EXPECT_TRUE(destination_->ReceivedCommands("find").empty()) << "the destination was read";

  // Without metrics the same verify compares: nothing was copied.
  Env disabled = taken;
  // The address is still the taken one, so getting as far as a comparison shows that it is not
  // opened when metrics are off.
  disabled["FERROLT_OBSERVABILITY_METRICS_ENABLED"] = "false";
  const auto compared = Run(verify, "", disabled);
  EXPECT_EQ(compared.exit_code, 1);
  EXPECT_EQ(LastLine(compared.err), "ferrolt: verify: 0 mismatched, 3 missing");

  const auto status = Operator(CheckpointCommand("status"));
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // reset gets as far as the checkpoint store (where the run is not found),
  // never near the metrics endpoint.
  const auto reset =
      Operator(CheckpointCommand("reset", {"--force", "--run-id", "nothing"}), "nothing\n");
  // The exit code alone would not tell a metrics failure from a missing run, so the message is
  // compared in full.
  EXPECT_EQ(reset.exit_code, 1);
  EXPECT_EQ(LastLine(reset.err),
            "ferrolt: run \"nothing\" not found in checkpoint collection "
            "shop.ferrolt_checkpoints; nothing was reset");
}

}  // namespace
}  // namespace ferrolt::e2e
