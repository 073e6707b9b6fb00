// status, verify and reset over a fake service: options, output, failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checkpoint/store.h"
#include "cli/output.h"
#include "cli/tab_writer.h"
#include "migrate/full_verify_report.h"
#include "support/cli/cli_runner.h"

namespace ferrolt::cli {
namespace {

using Args = std::vector<std::string>;

// A stored run with the fields that the listings print. The tokens and the snapshot keep their
// defaults, which the JSON listing shows as null and {}; a test that needs more sets it on the
// returned record.
checkpoint::State RunRecord(std::string id, checkpoint::Phase phase, int64_t version,
                            base::Time updated) {
  checkpoint::State s;
  s.RunID = std::move(id);
  s.Phase = phase;
  s.Version = version;
  s.ContractVersion = "v1";
  s.LastUpdated = updated;
  s.SourceCluster = "cluster-a";
  return s;
}

// A collection's plan and range counts, without the progress figures.
struct CollectionRow {
  std::string collection, strategy;
  // The rows are filled by position, and this order is not that of the printed table, which puts
  // INFLIGHT before PENDING: {..., 100, 120, 3, 1, 0, 2} prints as 3, 2, 1, 0 and 120/100.
  int64_t total, copied, done, pending, failed, inflight;
};

// Builds the status of run r1. The phase follows from the failure text: an empty one gives
// Snapshotting, any other gives Failed, so a test cannot ask for a failed run without a reason.
migrate::RunStatus StatusOf(std::string failure, const std::vector<CollectionRow>& snapshot) {
  migrate::RunStatus st;
  st.RunID = "r1";
  st.Phase = failure.empty() ? checkpoint::Phase::Snapshotting : checkpoint::Phase::Failed;
  st.Version = 7;
  st.ContractVersion = "v1";
  st.SourceCluster = "cluster-a";
  st.T0Captured = true;
  st.StreamTokenSet = false;
  // This is 2024-05-01T10:00:00.25Z. The quarter second tells the two outputs apart: the key-value
  // block drops it and the JSON form keeps it.
  st.LastUpdated = base::Time::Unix(1714557600, 250'000'000);
  st.FailureReason = std::move(failure);
  for (const CollectionRow& c : snapshot) {
    migrate::CollectionStatus cs;
    cs.Collection = c.collection;
    cs.Strategy = c.strategy;
    cs.Total = c.total;
    cs.Copied = c.copied;
    cs.Done = c.done;
    cs.Pending = c.pending;
    cs.Failed = c.failed;
    cs.Inflight = c.inflight;
    st.Snapshot.push_back(cs);
  }
  st.DLQCount = 4;
  return st;
}

TEST(ValidateOutput, ExactValuesOnly) {
  const std::vector<std::string_view> allowed = {"table", "json"};
  EXPECT_TRUE(validateOutput("json", allowed));
  auto bad = validateOutput("JSON", allowed);
  ASSERT_FALSE(bad);
  // The message joins the allowed values with '|' in the order they were passed, and quotes the
  // refused value as it was typed.
  EXPECT_EQ(bad.error().Text(), "--output must be one of table|json, got \"JSON\"");
}

// A block is a run of neighbouring lines that have a tab-ended cell in the same column. Here
// "aaaa" sets the first column to 4 + 2 = 6 characters, and the line without tabs ends the block,
// so "x" below it is padded to 3 only. The last cell of a line has no tab after it and gets no
// padding.
TEST(TabWriter, PadsEachColumnBlockToItsWidestCellPlusTwo) {
  tabWriter tw;
  tw.Write("a\tbbb\tc\n");
  tw.Write("aaaa\tb\tccccc\n");
  tw.Write("no tabs here\n");
  tw.Write("x\ty\n");
  EXPECT_EQ(tw.Flush(),
            "a     bbb  c\n"
            "aaaa  b    ccccc\n"
            "no tabs here\n"
            "x  y\n");
  // Uses the same writer again, so Flush must have emptied it. Each µ takes two bytes in UTF-8:
  // counted in characters the column is 3 + 2 = 5 wide, counted in bytes it would be 8 and q would
  // get three more spaces.
  tw.Write("µµµ\tz\nq\tz\n");
  EXPECT_EQ(tw.Flush(), "µµµ  z\nq    z\n") << "widths count characters";
  tw.Write("");
  EXPECT_EQ(tw.Flush(), "");
}

TEST(Status, ListsRunsAsATable) {
  testing::CLIRunner r;
  // The second run has a default-constructed time, which is printed as the first day of year 1 and
  // not left blank. The first run's half second is dropped in the table.
  r.svc->runs = {
      RunRecord("r1", checkpoint::Phase::Streaming, 3, base::Time::Unix(1714557600, 500'000'000)),
      RunRecord("long-run-2", checkpoint::Phase::Idle, 12, base::Time())};
  const auto res = r.Run({"status"});
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out,
            "RUN_ID      PHASE      VERSION  CONTRACT  LAST_UPDATED\n"
            "r1          streaming  3        v1        2024-05-01T10:00:00Z\n"
            "long-run-2  idle       12       v1        0001-01-01T00:00:00Z\n");
  EXPECT_EQ(r.svc->list_calls, 1);
}

TEST(Status, NoRunsGiveTheHeaderOrAnEmptyArray) {
  testing::CLIRunner r;
  // With no rows the widest cell of each column is its heading, hence two spaces throughout.
  EXPECT_EQ(r.Run({"status"}).out, "RUN_ID  PHASE  VERSION  CONTRACT  LAST_UPDATED\n");
  EXPECT_EQ(r.Run({"status", "-o", "json"}).out, "[]\n");
}

TEST(Status, ListsRunsAsCompactJSON) {
  testing::CLIRunner r;
  auto run =
      RunRecord("r1", checkpoint::Phase::Streaming, 3, base::Time::Unix(1714557600, 500'000'000));
  // The bytes 1, 2, 3 come out as the base64 text "AQID". They are too short to be a BSON
  // document, so the listing has to pass a token on without parsing it.
  run.T0Token = bson::Raw(std::vector<uint8_t>{1, 2, 3});
  run.FailureReason = "x\"y";
  r.svc->runs = {run};
  const auto res = r.Run({"status", "--output", "json"});
  ASSERT_EQ(res.code, 0) << res.err;
  // Compares the whole line, which fixes the order of the keys too. The phase is written as its
  // number, 2 for Streaming, where the table prints the word, and the time keeps its fraction
  // without trailing zeros.
  EXPECT_EQ(res.out,
            "[{\"RunID\":\"r1\",\"Version\":3,\"Phase\":2,\"ContractVersion\":\"v1\","
            "\"T0Token\":\"AQID\",\"StreamToken\":null,\"Snapshot\":{},"
            "\"LastUpdated\":\"2024-05-01T10:00:00.5Z\",\"SourceCluster\":\"cluster-a\","
            "\"FailureReason\":\"x\\\"y\"}]\n");
}

// The key-value block of StatusOf's run in the given phase.
std::string Block(const std::string& phase) {
  // The longest keys, stream_token_set and deferred_indexes, take 17 characters with their colon,
  // and two spaces more set the column where values start. A longer key would shift every line,
  // including those that tests append or look for separately.
  return "run_id:            r1\n"
         "phase:             " +
         phase +
         "\n"
         "version:           7\n"
         "contract:          v1\n"
         "cluster:           cluster-a\n"
         "t0_captured:       true\n"
         "stream_token_set:  false\n"
         "last_updated:      2024-05-01T10:00:00Z\n"
         "dlq_count:         4\n"
         "lease:             none (no process holds this run)\n"
         "deferred_indexes:  0\n";
}

TEST(Status, ShowsOneRun) {
  testing::CLIRunner r;
  r.svc->status = StatusOf("", {});
  auto res = r.Run({"status", "--run-id", "r1"});
  ASSERT_EQ(res.code, 0) << res.err;
  // Equality with the whole output also shows what is left out: no failure_reason line, no
  // dlq_file line and no collection table when the status has none of them.
  EXPECT_EQ(res.out, Block("snapshotting"));
  EXPECT_EQ(r.svc->status_calls, std::vector<std::string>{"r1"});
}

TEST(Status, ShowsFailureAndCollections) {
  testing::CLIRunner r;
  // The second collection has copied more than its total, and the figures are printed as they are,
  // 120/100, without a cap.
  r.svc->status = StatusOf("snapshot incomplete", {{"Z", "single", 5, 5, 1, 0, 0, 0},
                                                   {"orders", "sampled", 100, 120, 3, 1, 0, 2}});
  auto res = r.Run({"status", "--run-id", "r1"});
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, Block("failed") +
                         "failure_reason:    snapshot incomplete\n"
                         "\n"
                         "COLLECTION  STRATEGY  DONE  INFLIGHT  PENDING  FAILED  COPIED/TOTAL\n"
                         "Z           single    1     0         0        0       5/5\n"
                         "orders      sampled   3     2         1        0       120/100\n");
}

// Collections still being copied get their rate and time left after the
// collection table, in the table and in JSON; finished ones keep the plain form.
TEST(Status, ShowsTheProgressOfCopiesUnderWay) {
  testing::CLIRunner r;
  r.svc->status = StatusOf("", {{"Z", "single", 5, 5, 1, 0, 0, 0},
                                {"orders", "sampled", 1000, 400, 2, 1, 0, 3},
                                {"over", "single", 10, 15, 0, 0, 0, 1}});
  // Makes three shapes of collection: "orders" gets a rate and a time left, "over" a rate alone,
  // and "Z" neither. "Z" is then absent from the progress table, and the missing time of "over"
  // reads "-" there and null in JSON.
  r.svc->status.Snapshot[1].DocsPerS = 12.5;
  r.svc->status.Snapshot[1].ETA = std::chrono::seconds(48);
  r.svc->status.Snapshot[2].DocsPerS = 3;
  auto res = r.Run({"status", "--run-id", "r1"});
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, Block("snapshotting") +
                         "\n"
                         "COLLECTION  STRATEGY  DONE  INFLIGHT  PENDING  FAILED  COPIED/TOTAL\n"
                         "Z           single    1     0         0        0       5/5\n"
                         "orders      sampled   2     3         1        0       400/1000\n"
                         "over        single    0     1         0        0       15/10\n"
                         "\n"
                         "SNAPSHOT_PROGRESS  COPIED  TOTAL  DOCS_PER_S  ETA\n"
                         "orders             400     1000   12.5        48s\n"
                         "over               15      10     3           -\n");
  const std::string json = r.Run({"status", "--run-id", "r1", "-o", "json"}).out;
  // The fragments run across the closing braces on purpose of position: the first one shows that
  // the object of "Z" ends at Inflight, with no DocsPerS or ETA key. A rate of 3 is written as 3.0
  // in JSON but as 3 in the table.
  for (const std::string_view want :
       {R"("Collection":"Z","Strategy":"single","Total":5,"Copied":5,"Done":1,"Pending":0,)"
        R"("Failed":0,"Inflight":0},)",
        R"("Inflight":3,"DocsPerS":12.5,"ETA":"48s"},)",
        R"("Inflight":1,"DocsPerS":3.0,"ETA":null}])"}) {
    EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
  }
}

TEST(Status, ShowsOneRunAsJSON) {
  testing::CLIRunner r;
  r.svc->status = StatusOf("", {});
  // With no collections Snapshot is null here, whereas an empty list of runs is printed as [].
  // Readers of this output have to accept both forms.
  EXPECT_EQ(r.Run({"status", "--run-id", "r1", "-o", "json"}).out,
            "{\"RunID\":\"r1\",\"Phase\":1,\"Version\":7,\"ContractVersion\":\"v1\","
            "\"SourceCluster\":\"cluster-a\",\"T0Captured\":true,\"StreamTokenSet\":false,"
            "\"LastUpdated\":\"2024-05-01T10:00:00.25Z\",\"FailureReason\":\"\",\"Snapshot\":null,"
            "\"DLQCount\":4,\"DLQFile\":\"\",\"DLQFileExists\":false,\"DeferredIndexes\":0,"
            "\"Cutover\":null,\"Lease\":null}\n");
  // The four counts are 1, 2, 3 and 4, so two of them swapped between struct and output would
  // show.
  r.svc->status = StatusOf("", {{"a", "ranged", 10, 4, 1, 2, 3, 4}});
  EXPECT_NE(
      r.Run({"status", "--run-id", "r1", "-o", "json"})
          .out.find("\"Snapshot\":[{\"Collection\":\"a\",\"Strategy\":\"ranged\",\"Total\":10,"
                    "\"Copied\":4,\"Done\":1,\"Pending\":2,\"Failed\":3,\"Inflight\":4}],"),
      std::string::npos);
}

// Whether a process holds the run, and where its dead letters would be, so
// that a dead run does not read as a live one and a count of 0 says why.
TEST(Status, ShowsWhoHoldsTheRunAndWhereItsDeadLettersAre) {
  // One minute after the LastUpdated of StatusOf, printed as 10:01:00.
  const base::Time expiry = base::Time::Unix(1714557660);
  struct Case {
    std::string name;
    // Without a value the run has no lease at all, which prints as "none" and as null in JSON.
    std::optional<migrate::LeaseStatus> lease;
    bool dlq_exists;
    std::string lease_line;
    std::string dlq_line;
    std::string json;
  };
  // The held and the expired case share one owner and one expiry and differ in the lease's last
  // field, shown as Live. The wording therefore follows that flag, and the command does not
  // compare the expiry with a clock of its own.
  const std::vector<Case> cases = {
      {"held", migrate::LeaseStatus{"host-a:41", expiry, true}, true,
       "lease:             held by host-a:41 until 2024-05-01T10:01:00Z\n",
       "dlq_file:          dlq/r1.jsonl\n",
       R"("DLQFile":"dlq/r1.jsonl","DLQFileExists":true,"DeferredIndexes":0,"Cutover":null,)"
       R"("Lease":{"Owner":"host-a:41","ExpiresAt":"2024-05-01T10:01:00Z","Live":true}})"},
      {"expired", migrate::LeaseStatus{"host-a:41", expiry, false}, false,
       "lease:             expired at 2024-05-01T10:01:00Z (last held by host-a:41; no process "
       "holds this run)\n",
       "dlq_file:          dlq/r1.jsonl (absent: nothing dead-lettered here)\n",
       R"("DLQFileExists":false,"DeferredIndexes":0,"Cutover":null,)"
       R"("Lease":{"Owner":"host-a:41","ExpiresAt":"2024-05-01T10:01:00Z","Live":false}})"},
      {"none", std::nullopt, false, "lease:             none (no process holds this run)\n",
       "dlq_file:          dlq/r1.jsonl (absent: nothing dead-lettered here)\n",
       R"("Lease":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CLIRunner r;
    r.svc->status = StatusOf("", {});
    r.svc->status.Lease = c.lease;
    r.svc->status.DLQFile = "dlq/r1.jsonl";
    r.svc->status.DLQFileExists = c.dlq_exists;
    const auto res = r.Run({"status", "--run-id", "r1"});
    ASSERT_EQ(res.code, 0) << res.err;
    // Searches for single lines because Block describes a run without a lease and without a
    // dead-letter file, and so cannot be compared whole here.
    EXPECT_NE(res.out.find(c.lease_line), std::string::npos) << res.out;
    EXPECT_NE(res.out.find(c.dlq_line), std::string::npos) << res.out;
    const std::string json = r.Run({"status", "--run-id", "r1", "-o", "json"}).out;
    EXPECT_NE(json.find(c.json), std::string::npos) << json;
  }
}

// A run id in the environment does not turn the listing into the view of one run: plain status
// still lists. The reset command does take its id from the same variable, so the two must not be
// made to share that lookup.
TEST(Status, RunIDComesFromTheFlagOnly) {
  testing::CLIRunner r;
  r.env.Set("FERROLT_RUN_ID", "other");
  ASSERT_EQ(r.Run({"status"}).code, 0);
  EXPECT_EQ(r.svc->list_calls, 1);
  EXPECT_TRUE(r.svc->status_calls.empty());
  ASSERT_EQ(r.Run({"status", "--run-id", "r1"}).code, 0);
  // The earlier call left no entry, so one entry is the total, and it holds the flag's value, not
  // "other".
  EXPECT_EQ(r.svc->status_calls, std::vector<std::string>{"r1"});
}

TEST(Status, ServiceErrorsPassThroughWithoutUsage) {
  testing::CLIRunner r;
  r.svc->fail_with = base::Errorf("load checkpoint: {}", checkpoint::ErrNotFound);
  const auto res = r.Run({"status", "--run-id", "r1"});
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.out, "");
  // Exact equality, so a usage text printed along with the error would fail the test. The wrapped
  // ErrNotFound contributes the words "not found".
  EXPECT_EQ(res.err, "ferrolt: load checkpoint: not found\n");
}

// Options every verify run needs.
Args Verify(Args more) {
  // These three are the options marked as required in the catalogue of groups_test.cc. With them
  // in place a test can fail only for reasons of its own, and `more` is added after them.
  Args args = {"verify", "--source-uri",      "mongodb://s", "--source-database",
               "shop",   "--destination-uri", "mongodb://d"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(Verify, PrintsTheReportIndented) {
  testing::CLIRunner r;
  r.svc->report.SampleSize = 10;
  r.svc->report.Matched = 9;
  r.svc->report.Errors = 1;
  r.svc->report.StartedAt = base::Time::Unix(1714557600);
  // Five nanoseconds past the second, printed with all nine digits, to show that the report does
  // not round its times.
  r.svc->report.FinishedAt = base::Time::Unix(1714557601, 5);
  const auto res = r.Run(Verify({}));
  // One document is counted under Errors and the exit status is still 0. In the sampled verify it
  // takes a missing or mismatched document, or an unchecked collection, as the next two tests
  // show.
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out,
            "{\n"
            "  \"SampleSize\": 10,\n"
            "  \"Matched\": 9,\n"
            "  \"MissingInDest\": 0,\n"
            "  \"Mismatched\": 0,\n"
            "  \"Errors\": 1,\n"
            "  \"Mismatches\": null,\n"
            "  \"StartedAt\": \"2024-05-01T10:00:00Z\",\n"
            "  \"FinishedAt\": \"2024-05-01T10:00:01.000000005Z\"\n"
            "}\n");
  ASSERT_EQ(r.svc->verify_calls.size(), 1U);
  // With no options given, the service gets an empty collection name and a sample size of 1000.
  EXPECT_EQ(r.svc->verify_calls[0].collection, "");
  EXPECT_EQ(r.svc->verify_calls[0].sample_size, 1000);
}

TEST(Verify, DifferencesFailAfterTheReport) {
  testing::CLIRunner r;
  r.svc->report.SampleSize = 2;
  r.svc->report.Matched = 1;
  r.svc->report.MissingInDest = 1;
  // The fields are collection, key, reason and the two digests. The key is itself JSON text, so
  // its quotes are escaped once more in the report.
  r.svc->report.Mismatches = {{"orders", "{\"_id\":1}", "missing in destination", "", ""}};
  const auto res = r.Run(Verify({"--collection", "orders", "--sample-size", "50"}));
  EXPECT_EQ(res.code, 1);
  EXPECT_NE(res.out.find("  \"Mismatches\": [\n    {\n      \"Collection\": \"orders\",\n      "
                         "\"Key\": \"{\\\"_id\\\":1}\",\n      \"Reason\": \"missing in "
                         "destination\",\n      \"SrcSHA\": \"\",\n      \"DstSHA\": \"\"\n    }\n"
                         "  ],\n"),
            std::string::npos)
      << res.out;
  // The summary goes to standard error and the report to standard output, so the output stays a
  // JSON document even when the command fails.
  EXPECT_EQ(res.err, "ferrolt: verify: 0 mismatched, 1 missing\n");
  ASSERT_EQ(r.svc->verify_calls.size(), 1U);
  EXPECT_EQ(r.svc->verify_calls[0].collection, "orders");
  EXPECT_EQ(r.svc->verify_calls[0].sample_size, 50);
}

// A collection the sample could not reach fails the command after a report
// that names it; a complete report keeps its shape (no "Unchecked" key).
TEST(Verify, AnUncheckedCollectionFailsAfterTheReport) {
  testing::CLIRunner r;
  r.svc->report.SampleSize = 3;
  r.svc->report.Matched = 3;
  // All 3 sampled documents match, so the unchecked collection is the sole cause of the exit
  // status 1.
  r.svc->report.Unchecked = {{"logs", "read: boom"}};
  const auto res = r.Run(Verify({}));
  EXPECT_EQ(res.code, 1);
  // The fragment reaches from Mismatches to StartedAt, which fixes the place of the extra key
  // between them.
  EXPECT_NE(
      res.out.find("  \"Mismatches\": null,\n  \"Unchecked\": [\n    {\n      "
                   "\"Collection\": \"logs\",\n      \"Reason\": \"read: boom\"\n    }\n  ],\n"
                   "  \"StartedAt\""),
      std::string::npos)
      << res.out;
  EXPECT_EQ(res.err, "ferrolt: verify: 1 collections could not be checked\n");
}

TEST(Verify, FullOptionsAreCheckedBeforeAnythingRuns) {
  // Covers options that need --full given without it, and bad values given with it. "table" is an
  // allowed value in itself, so without --full it gets a message of its own and not the list of
  // values.
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      {{"--run-id", "r1"}, "--run-id applies to --full only"},
      {{"--full", "--run-id", "r 1"},
       "run-id may contain only letters, digits, '.', '_' and '-', got \"r 1\""},
      {{"-o", "table"}, "--output table applies to --full only: the sampled verify prints JSON"},
      {{"--full", "-o", "yaml"}, "--output must be one of table|json, got \"yaml\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    testing::CLIRunner r;
    const auto res = r.Run(Verify(c.args));
    EXPECT_EQ(res.code, 1);
    // Only the end of standard error is compared, unlike in the service-error tests, which compare
    // all of it.
    EXPECT_TRUE(res.err.ends_with("ferrolt: " + c.err + "\n")) << res.err;
    EXPECT_TRUE(r.svc->verify_calls.empty());
  }
}

TEST(Verify, FullPrintsATableOrJSONAndFailsOnAnyDifference) {
  migrate::FullVerifyReport report;
  report.Checked = 5;
  report.Matched = 4;
  report.Extra = 1;
  report.Rechecked = 2;
  report.RecheckedAway = 1;
  // The last field is the reason why a collection could not be checked. "logs" has one, so it
  // counts as unchecked, and the table speaks of 5 documents in 1 collections although there are
  // two rows.
  report.Collections = {{"orders", 5, 4, 0, 1, 0, ""}, {"logs", 0, 0, 0, 0, 0, "read: boom"}};
  report.ExtraExamples = {{"orders", "{\"_id\": 9}", "", "00112233aabbccdd"}};
  // A deferred index is listed on its own and is not a difference: the summary still says 0 index
  // differences.
  report.DeferredIndexes = {{"orders", "sku_1", "deferred until cut-over (unique)"}};
  report.StartedAt = base::Time::Unix(1714557600);
  // The run takes 1.0026 seconds, which is shown as 1.003s: rounded to milliseconds, where cutting
  // off would give 1.002s.
  report.FinishedAt = base::Time::Unix(1714557601, 2'600'000);

  testing::CLIRunner table;
  table.svc->full_report = report;
  auto res = table.Run(Verify({"--full", "--run-id", "r1", "--collection", "orders"}));
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.err,
            "ferrolt: verify: 0 missing, 1 extra, 0 different, 1 unchecked collections, 0 index "
            "and 0 option differences\n");
  ASSERT_EQ(table.svc->verify_calls.size(), 1U);
  EXPECT_EQ(table.svc->verify_calls[0].collection, "orders");
  EXPECT_EQ(table.svc->verify_calls[0].run_id, "r1");
  // A full verify passes 0 here and not the default of 1000 that the sampled one sends.
  EXPECT_EQ(table.svc->verify_calls[0].sample_size, 0);
  // Picks out lines that each show a rule, such as the empty source digest printed as "-". The
  // spacing inside them depends on the widest cell of the column, so a longer value in the report
  // above changes these texts.
  for (const char* line : {
           "checked:    5 documents in 1 collections (1.003s)\n",
           "rechecked:  2 (1 gone on a later read: changes in flight)\n",
           "unchecked:  1 collections\n",
           "indexes:    0 differences, 1 deferred until cut-over\n",
           "result:     NOT matched (see below)\n",
           "logs        0        0        0        0      0          read: boom\n",
           "extra on the destination (the first 1):\n",
           "orders      {\"_id\": 9}  -           00112233aabbccdd\n",
           "orders      sku_1  deferred until cut-over (unique)\n",
       }) {
    EXPECT_NE(res.out.find(line), std::string::npos) << line << "\n" << res.out;
  }

  testing::CLIRunner json;
  json.svc->full_report = report;
  res = json.Run(Verify({"--full", "-o", "json"}));
  EXPECT_EQ(res.code, 1);
  // An ordered_json keeps the keys as they were written; plain nlohmann::json would sort them and
  // the order check below would be worthless.
  const auto parsed = nlohmann::ordered_json::parse(res.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "Matches", "Checked", "Matched", "Missing", "Extra", "Different", "Rechecked",
                      "RecheckedAway", "Collections", "MissingExamples", "ExtraExamples",
                      "DifferentExamples", "IndexDifferences", "DeferredIndexes",
                      "CollectionDifferences", "StartedAt", "FinishedAt", "Elapsed"}));
  EXPECT_EQ(parsed.at("Elapsed"), "1.003s");
  // Empty example lists are [] in the full report, while the sampled report writes null for no
  // Mismatches.
  EXPECT_EQ(parsed.at("MissingExamples"), nlohmann::ordered_json::array());
  EXPECT_EQ(parsed.at("Collections").at(1).at("Unchecked"), "read: boom");

  // Everything alike: status 0, nothing on standard error.
  report = {};
  report.Checked = report.Matched = 3;
  report.Collections = {{"orders", 3, 3, 0, 0, 0, ""}};
  testing::CLIRunner same;
  same.svc->full_report = report;
  res = same.Run(Verify({"--full"}));
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.err, "");
  EXPECT_NE(res.out.find("result:     matched\n"), std::string::npos) << res.out;
}

TEST(Verify, ServiceErrorPrintsNothing) {
  testing::CLIRunner r;
  // The failure takes the place of a report, so standard output has to stay empty and not carry a
  // report full of zeros.
  r.svc->fail_with = base::Error("no collections to verify");
  const auto res = r.Run(Verify({}));
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "ferrolt: no collections to verify\n");
}

// Ends without a line break, so that the answer is typed on the same line. The tests expect "ok"
// directly after it, since the input is not echoed into the captured output.
const std::string kPrompt =
    "Reset checkpoint for run-id \"r1\"? This removes all snapshot and stream progress.\n"
    "Type the run-id to confirm: ";

// Only the first line of input is the answer, so "r1\nmore\n" confirms, and so does "r1" ended by
// the end of input. The prompt appears although --force is given: the flag does not replace the
// confirmation.
TEST(Reset, ConfirmedByTypingTheRunID) {
  // White space is Unicode's: a no-break, an ideographic or a next-line
  // space around the id is trimmed as a blank is.
  for (const std::string input :
       {"r1\n", "  r1 \t\n", "r1", "r1\nmore\n", "\u00a0r1\u3000\n", "\u2003r1\u0085\r\n"}) {
    SCOPED_TRACE(input);
    testing::CLIRunner r;
    const auto res = r.Run({"reset", "--force", "--run-id", "r1"}, input);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, kPrompt + "ok\n");
    EXPECT_EQ(r.svc->reset_calls, std::vector<std::string>{"r1"});
  }
}

// The comparison is exact after trimming: "R1" differs by case, "r\n1\n" is read as "r", and empty
// input is a mismatch, not a default yes. The byte 0xa0 is a no-break space in Latin-1 but not
// valid UTF-8 by itself, so it is not trimmed.
TEST(Reset, AnythingElseAbortsAndChangesNothing) {
  // A zero-width space is not white space; a lone invalid byte is not either.
  for (const std::string input : {"", "\n", "r2\n", "R1\n", "r\n1\n", "r1\u200b\n", "r1\xa0\n"}) {
    SCOPED_TRACE(input);
    testing::CLIRunner r;
    const auto res = r.Run({"reset", "--force", "--run-id", "r1"}, input);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.out, kPrompt);
    EXPECT_EQ(res.err, "ferrolt: confirmation mismatch; aborted\n");
    // The exit status alone would not prove that nothing was removed; the empty call list shows
    // that the service was never asked to reset.
    EXPECT_TRUE(r.svc->reset_calls.empty());
  }
}

TEST(Reset, RunIDFromTheEnvironment) {
  testing::CLIRunner r;
  // Supplies the id that --run-id gives in the other tests; the typed answer still has to match
  // it.
  r.env.Set("FERROLT_RUN_ID", "r1");
  const auto res = r.Run({"reset", "--force"}, "r1\n");
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(r.svc->reset_calls, std::vector<std::string>{"r1"});
}

TEST(Reset, ServiceErrorAfterConfirmation) {
  testing::CLIRunner r;
  r.svc->fail_with = base::Error("checkpoint: connection refused");
  const auto res = r.Run({"reset", "--force", "--run-id", "r1"}, "r1\n");
  EXPECT_EQ(res.code, 1);
  // The prompt without "ok": success is reported only once the service has done the reset, so a
  // failure after a correct answer must not print it.
  EXPECT_EQ(res.out, kPrompt);
  EXPECT_EQ(res.err, "ferrolt: checkpoint: connection refused\n");
}

}  // namespace
}  // namespace ferrolt::cli
