/*
 * Exercises the file-backed dead-letter store against a real temporary directory. Entries go in
 * through Record, one JSON line each in a file named after the run, and come back through List and
 * Count, while MarkResolved and Amend rewrite a file in place of the old one. Many tests plant raw
 * text or make system calls fail, then check that complete lines survive. The fixture prepares a
 * store with a fake clock, so generated ids and failure times can be predicted.
 */
#include "deadletter/file_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "deadletter/entry_matchers.h"
#include "deadletter/sync_spy.h"
#include "log/logger.h"

namespace ferrolt::deadletter {
namespace {

namespace fs = std::filesystem;
using checkpoint::Phase;

// Generated ids count up from this time in nanoseconds, so the expected ids and timestamps below
// derive from it.
constexpr int64_t kStartSeconds = 1'700'000'000;

// A file that doesn't exist reads as an empty string, which the torn-line test relies on when no
// entry was recorded beforehand.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes past the store, without its lock or its mending of the last line, to plant damage or
// foreign content.
void AppendRaw(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Tells a replaced file from an untouched one. A rewrite makes a second file while the first still
// exists, so the two can't share an inode number, even when their contents are equal.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// Gives each test its own directory tree. The store works in a subdirectory, so a test can also
// look at root_ for files that ended up outside it.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "dlq_test_XXXXXX").string();
    // mkdtemp replaces the X's in the string it is given, hence the writable buffer and the copy
    // to root_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "letters";
    auto store = NewFile(config::DeadLetterConfig{"file", dir_.string()}, clock_);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    store_ = std::move(*store);
    ASSERT_TRUE(store_->Init(ctx_));  // as a recording process prepares it
  }
  void TearDown() override { fs::remove_all(root_); }

  // Leaves ID and FailedAt unset, because filling them in is part of what Record does.
  Entry Make(std::string run_id, std::string key) {
    Entry e;
    e.RunID = std::move(run_id);
    e.Phase = Phase::Snapshotting;
    e.Collection = "users";
    e.Key = std::move(key);
    e.BSON = bson::Raw::FromString("doc:" + e.Key);
    e.Error = "duplicate key";
    e.Attempts = 2;
    return e;
  }

  // The store completes the entry it is handed, so the copy returned here carries the assigned ID
  // and failure time. Tests compare against this copy and not against what they passed in.
  Entry Record(Entry e) {
    auto s = store_->Record(ctx_, e);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return e;
  }

  // A limit of zero or less means no limit.
  std::vector<Entry> List(std::string_view run_id, int limit = 0) {
    std::vector<Entry> out;
    auto s = store_->List(ctx_, run_id, limit, out);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return out;
  }

  base::Context ctx_ = base::Background();
  // Declared before store_ and so destroyed after it. Advancing it changes the times the existing
  // store assigns.
  base::FakeClock clock_{base::Time::Unix(kStartSeconds)};
  fs::path root_;
  fs::path dir_;
  std::unique_ptr<FileStore> store_;
};

TEST_F(FileStoreTest, InitCreatesTheDirectoryAndItsParentsAndReadingCreatesNothing) {
  const fs::path nested = root_ / "a" / "b" / "c";
  // The mask is fixed so that the expected 0755 doesn't depend on the environment the test runs
  // in.
  const mode_t old = ::umask(022);
  auto store = NewFile(config::DeadLetterConfig{"", nested.string()}, clock_);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  // What a read-only command does: it must leave no trace on the disk.
  std::vector<Entry> entries;
  EXPECT_TRUE((*store)->List(ctx_, "r1", 0, entries));
  EXPECT_EQ((*store)->Count(ctx_, "r1").value_or(-1), 0);
  // Reading, counting and resolving all succeed without a directory: nothing recorded is an
  // ordinary state, not an error.
  EXPECT_TRUE((*store)->MarkResolved(ctx_, "1"));
  const Location where = (*store)->Where("r1");
  EXPECT_EQ(where.Path, (nested / "r1.jsonl").string());
  EXPECT_FALSE(where.Exists);
  EXPECT_FALSE(fs::exists(root_ / "a"));

  // The result is kept and asserted only once the mask is restored, because a failed ASSERT
  // returns at once and the mask belongs to the whole process.
  const auto init = (*store)->Init(ctx_);
  ::umask(old);
  ASSERT_TRUE(init) << init.error().Text();
  for (const fs::path& p : {root_ / "a", root_ / "a" / "b", nested}) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0755));
  }
}

TEST_F(FileStoreTest, NewFileWithoutAPathUsesDlqInTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // The default path is relative, so the directory must be changed before Init. It is changed back
  // before the result is asserted, or a failure would leave later tests in a directory that
  // TearDown removes.
  fs::current_path(root_);
  auto store = NewFile(config::DeadLetterConfig{}, clock_);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  const auto init = (*store)->Init(ctx_);
  fs::current_path(before);
  ASSERT_TRUE(init) << init.error().Text();
  EXPECT_EQ((*store)->Dir(), "dlq");
  EXPECT_TRUE(fs::is_directory(root_ / "dlq"));
}

// A regular file stands where a parent directory is needed. The error names that file and not the
// "sub" below it, which shows where creation stopped.
TEST_F(FileStoreTest, InitOverAFileFails) {
  const fs::path file = root_ / "plain";
  AppendRaw(file, "x");
  auto store = NewFile(config::DeadLetterConfig{"", (file / "sub").string()}, clock_);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  const auto init = (*store)->Init(ctx_);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Text(), "mkdir dlq: mkdir " + file.string() + ": Not a directory");
}

// Letters, digits, dots, hyphens and underscores stay, and other characters become one underscore
// each. The count goes by character, not byte: the two bytes of one accented letter give "_",
// while two undecodable bytes give "__". With slashes replaced, "../" can't lead out of the
// directory.
TEST_F(FileStoreTest, RunIDsMapToFileNamesInsideTheDirectory) {
  struct Case {
    std::string run_id;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"run-1.a_B", "run-1.a_B.jsonl"},
      {"a/b", "a_b.jsonl"},
      {"\xc3\xa9", "_.jsonl"},                   // one two-byte character
      {"\xe6\x97\xa5\xe6\x9c\xac", "__.jsonl"},  // two three-byte characters
      {"x\xff\xfey", "x__y.jsonl"},              // undecodable bytes, one each
      {"../../etc/passwd", ".._.._etc_passwd.jsonl"},
      {"..", "...jsonl"},
      {"/abs", "_abs.jsonl"},
      {std::string("a\0b", 3), "a_b.jsonl"},
      {"a b\\c", "a_b_c.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Taken before recording, so that a file escaping into the parent would show up as a
    // difference.
    const auto outside = Names(root_);
    const Entry e = Record(Make(c.run_id, "k"));
    // The run's file, and the lock every writer of the directory shares.
    EXPECT_EQ(Names(dir_), (std::set<std::string>{".lock", c.file}));
    EXPECT_EQ(Names(root_), outside);
    // The line holds the entry; JSON text turns undecodable bytes into U+FFFD.
    const auto back = ParseJSONLine(ReadFile(dir_ / c.file));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // Only the ID is compared, since a run id with undecodable bytes comes back changed.
    EXPECT_EQ(back->ID, e.ID);
    // Removed so that the next case again finds just the lock and its own file.
    fs::remove(dir_ / c.file);
  }
}

// An entry that brings its own ID uses up no number: the fourth entry gets start + 3, not start +
// 4.
TEST_F(FileStoreTest, RecordAssignsGrowingIDsAndKeepsGivenOnes) {
  const Entry first = Record(Make("r", "1"));
  const Entry second = Record(Make("r", "2"));
  Entry named = Make("r", "3");
  named.ID = "mine";
  named = Record(named);
  const Entry third = Record(Make("r", "4"));

  const int64_t start = kStartSeconds * 1'000'000'000;
  EXPECT_EQ(first.ID, std::to_string(start + 1));
  EXPECT_EQ(second.ID, std::to_string(start + 2));
  EXPECT_EQ(named.ID, "mine");
  EXPECT_EQ(third.ID, std::to_string(start + 3));
}

// The clock is moved by 250 ms to tell the time of recording from the store's creation; it shows
// up as ".25Z". A time already given is kept to the nanosecond.
TEST_F(FileStoreTest, RecordSetsAnUnsetFailureTimeOnly) {
  clock_.Advance(std::chrono::milliseconds(250));
  const Entry stamped = Record(Make("r", "1"));
  Entry given = Make("r", "2");
  given.FailedAt = base::Time::Unix(1'600'000'000, 7);
  given = Record(given);

  EXPECT_EQ(stamped.FailedAt, clock_.Now());
  EXPECT_EQ(given.FailedAt, base::Time::Unix(1'600'000'000, 7));
  const std::string text = ReadFile(dir_ / "r.jsonl");
  EXPECT_NE(text.find(R"("FailedAt":"2023-11-14T22:13:20.25Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("FailedAt":"2020-09-13T12:26:40.000000007Z")"), std::string::npos) << text;
}

TEST_F(FileStoreTest, FilesAreCreatedReadableByOthers) {
  // With this mask, a file open to reading and writing by all ends up as 0644.
  const mode_t old = ::umask(022);
  Record(Make("r", "1"));
  ::umask(old);
  EXPECT_EQ(fs::status(dir_ / "r.jsonl").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(FileStoreTest, ListReadsBackWhatRecordWrote) {
  std::vector<Entry> recorded;
  Entry with_event = Make("r", "ev");
  with_event.Phase = Phase::Streaming;
  // An entry for an event has no document of its own, so the round trip also covers an empty BSON
  // field.
  with_event.BSON = {};
  with_event.Event = mongodb::ChangeEvent{.Type = mongodb::EventUpdate,
                                          .Collection = "users",
                                          .DocumentKey = bson::Raw::FromString("key"),
                                          .FullDoc = bson::Raw::FromString("full"),
                                          .ResumeToken = bson::Raw::FromString("tok"),
                                          .WallTime = base::Time::Unix(kStartSeconds, 1)};
  recorded.push_back(Record(Make("r", "1")));
  recorded.push_back(Record(with_event));
  recorded.push_back(Record(Make("r", "3")));

  const auto listed = List("r");
  ASSERT_EQ(listed.size(), recorded.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameEntry(listed[i], recorded[i]);
  }
}

TEST_F(FileStoreTest, ListOfARunWithoutAFileIsEmpty) {
  // Starts with a leftover entry to show that List replaces the contents of the vector and doesn't
  // append to them.
  std::vector<Entry> out{Make("stale", "x")};
  auto s = store_->List(ctx_, "never", 0, out);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_TRUE(out.empty());
}

TEST_F(FileStoreTest, ListStopsAtTheLimit) {
  for (int i = 0; i < 5; ++i) Record(Make("r", std::to_string(i)));
  const auto two = List("r", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Key, "0");
  EXPECT_EQ(two[1].Key, "1");
  EXPECT_EQ(List("r", 0).size(), 5u);
  EXPECT_EQ(List("r", -1).size(), 5u);
}

// "a/b" and "a_b" both map to a_b.jsonl, so the file name alone can't tell the runs apart and List
// goes by the RunID in each line. A line with an empty RunID is listed for both.
TEST_F(FileStoreTest, RunsSharingAFileNameAreKeptApart) {
  Record(Make("a/b", "slash"));
  Record(Make("a_b", "underscore"));
  AppendRaw(dir_ / "a_b.jsonl",
            R"({"ID":"legacy","RunID":"","Phase":1,"Key":"anyone","Resolved":false})"
            "\n");
  const auto slash = List("a/b");
  ASSERT_EQ(slash.size(), 2u);
  EXPECT_EQ(slash[0].Key, "slash");
  EXPECT_EQ(slash[1].Key, "anyone");
  const auto underscore = List("a_b");
  ASSERT_EQ(underscore.size(), 2u);
  EXPECT_EQ(underscore[0].Key, "underscore");
}

// Resolving one of three leaves a count of 2, and a run without a file counts 0 rather than
// failing.
TEST_F(FileStoreTest, CountLeavesOutResolvedEntries) {
  Record(Make("r", "1"));
  const Entry second = Record(Make("r", "2"));
  Record(Make("r", "3"));
  ASSERT_TRUE(store_->MarkResolved(ctx_, second.ID).has_value());
  auto n = store_->Count(ctx_, "r");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  auto none = store_->Count(ctx_, "other");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
}

TEST_F(FileStoreTest, MarkResolvedRewritesEntryForEntry) {
  std::vector<Entry> recorded;
  for (int i = 0; i < 4; ++i) recorded.push_back(Record(Make("r", std::to_string(i))));
  const Entry other = Record(Make("other", "x"));
  // The same id in another run's file: resolved there too.
  Entry twin = Make("twin", "t");
  // MarkResolved gets an ID but no run, so it has to look through the files of all runs. This
  // checks that it doesn't stop at the first match.
  twin.ID = recorded[2].ID;
  twin = Record(twin);
  const ino_t other_inode = Inode(dir_ / "other.jsonl");

  ASSERT_TRUE(store_->MarkResolved(ctx_, recorded[2].ID).has_value());

  recorded[2].Resolved = true;
  const auto listed = List("r");
  ASSERT_EQ(listed.size(), recorded.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameEntry(listed[i], recorded[i]);
  }
  EXPECT_TRUE(List("twin").at(0).Resolved);
  ExpectSameEntry(List("other").at(0), other);
  EXPECT_EQ(Inode(dir_ / "other.jsonl"), other_inode);  // nothing to change: not rewritten
  EXPECT_EQ(Names(dir_), (std::set<std::string>{".lock", "r.jsonl", "other.jsonl", "twin.jsonl"}));

  // Comparing bytes, not just entries, shows that a rewrite produces the same text as encoding the
  // entries afresh, in their old order.
  std::string again;
  for (const Entry& e : recorded) AppendJSONLine(again, e);
  EXPECT_EQ(ReadFile(dir_ / "r.jsonl"), again);
}

TEST_F(FileStoreTest, MarkResolvedWithNothingToChangeWritesNothing) {
  const Entry e = Record(Make("r", "1"));
  // This first call makes the real change. The inode and text are taken after it, so the loop
  // shows that an already resolved ID and an unknown one both succeed without a rewrite.
  ASSERT_TRUE(store_->MarkResolved(ctx_, e.ID).has_value());
  const ino_t inode = Inode(dir_ / "r.jsonl");
  const std::string before = ReadFile(dir_ / "r.jsonl");
  for (const std::string& id : {e.ID, std::string("no-such-id")}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(store_->MarkResolved(ctx_, id).has_value());
    EXPECT_EQ(Inode(dir_ / "r.jsonl"), inode);
    EXPECT_EQ(ReadFile(dir_ / "r.jsonl"), before);
  }
}

// The names probe the choice of files: a directory that ends in .jsonl, a file with another
// ending, and a leftover temporary copy beside the run's file. None of them may make the call
// fail.
TEST_F(FileStoreTest, MarkResolvedSkipsOtherFilesAndDirectories) {
  const Entry e = Record(Make("r", "1"));
  fs::create_directory(dir_ / "sub.jsonl");
  AppendRaw(dir_ / "notes.txt", "not json\n");
  AppendRaw(dir_ / "r.jsonl.tmp", "stale\n");
  ASSERT_TRUE(store_->MarkResolved(ctx_, e.ID).has_value());
  EXPECT_TRUE(List("r").at(0).Resolved);
  EXPECT_EQ(ReadFile(dir_ / "notes.txt"), "not json\n");
}

TEST_F(FileStoreTest, ADamagedThirdLineStopsReading) {
  const Entry first = Record(Make("r", "1"));
  const Entry second = Record(Make("r", "2"));
  // The line feed makes this a complete but damaged line. An unfinished last line would be mended
  // by the next Record, whereas this one stays in the middle of the file.
  AppendRaw(dir_ / "r.jsonl", "{\"ID\":\"3\",\"RunID\":\"r\",\"Pha\n");
  const Entry fourth = Record(Make("r", "4"));
  const std::string before = ReadFile(dir_ / "r.jsonl");

  std::vector<Entry> listed;
  auto s = store_->List(ctx_, "r", 0, listed);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("r.jsonl line 3: decode dlq entry"), std::string::npos)
      << s.error().Text();
  // The entries ahead of the damage are still handed out along with the error.
  ASSERT_EQ(listed.size(), 2u);
  ExpectSameEntry(listed[0], first);
  ExpectSameEntry(listed[1], second);

  auto n = store_->Count(ctx_, "r");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), s.error().Text());

  // The fourth entry lies behind the damage. Rewriting from a partial reading would lose lines, so
  // the call fails and the file keeps its bytes.
  auto resolved = store_->MarkResolved(ctx_, fourth.ID);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(ReadFile(dir_ / "r.jsonl"), before);
}

// The ID and time are assigned even when the write fails, so a caller can still name the entry it
// couldn't store. Opening a directory for writing fails at once, while /dev/full opens normally
// and fails on write with "no space left".
TEST_F(FileStoreTest, RecordFailuresStillCompleteTheEntry) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"file is a directory", [](const fs::path& p) { fs::create_directory(p); },
       "open dlq file: open "},
      {"disk full", [](const fs::path& p) { fs::create_symlink("/dev/full", p); },
       "encode dlq entry: write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the first element is the case's index, which gives each case its own file.
    // It works only because c is a reference into the vector.
    const std::string run = "fail-" + std::to_string(&c - cases.data());
    c.prepare(dir_ / (run + ".jsonl"));
    Entry e = Make(run, "k");
    auto s = store_->Record(ctx_, e);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with(c.want_prefix)) << s.error().Text();
    EXPECT_FALSE(e.ID.empty());
    EXPECT_EQ(e.FailedAt, clock_.Now());
  }
}

TEST_F(FileStoreTest, AShortWriteLeavesNoTornLine) {
  const Entry first = Record(Make("r", "1"));
  const std::string before = ReadFile(dir_ / "r.jsonl");

  // A file size limit just past the current end lets the next write go
  // through only in part, as a filling disk does.
  struct sigaction ignore {};
  struct sigaction old_action {};
  // Crossing the size limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
  // the write return an error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // Room for ten more bytes, far fewer than a line needs, so the line's start reaches the file
  // before the write fails.
  limit.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Entry second = Make("r", "2");
  auto s = store_->Record(ctx_, second);
  // Limit and signal handling apply to the whole process, so they are restored before the outcome
  // is examined.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("encode dlq entry: write ")) << s.error().Text();
  // The ten bytes written must be gone again; otherwise the third entry would be glued to them.
  EXPECT_EQ(ReadFile(dir_ / "r.jsonl"), before);
  const Entry third = Record(Make("r", "3"));
  const auto listed = List("r");
  ASSERT_EQ(listed.size(), 2u);
  ExpectSameEntry(listed[0], first);
  ExpectSameEntry(listed[1], third);
}

// Sends the process-wide log to memory while it lives.
class CapturedLog {
 public:
  // The former logger is saved in the initialiser list, before the body replaces it, and the
  // destructor puts it back. A copy would restore it a second time, so copying is ruled out.
  CapturedLog() : previous_(log::Default()) {
    log::SetDefault(log::Logger(sink_, log::Level::Debug));
  }
  ~CapturedLog() { log::SetDefault(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The records whose message is msg.
  std::vector<std::string> WithMessage(std::string_view msg) const {
    std::vector<std::string> out;
    for (std::string& record : sink_->Lines()) {
      // Looks for the whole quoted field, so a record whose message merely contains msg doesn't
      // count.
      if (record.find(fmt::format(R"("msg":"{}")", msg)) != std::string::npos) {
        out.push_back(std::move(record));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger previous_;
};

// One way an append can be cut short. When kept and dropped are both false, the tail holds nothing
// worth listing or warning about.
struct TornCase {
  std::string name;
  int whole_before;    // complete entries ahead of the torn line
  size_t error_bytes;  // the size of the cut entry's Error, to make long lines
  // The torn last line, made from the line of the entry whose append was cut.
  std::function<std::string(const std::string& line)> tear;
  bool kept;     // the torn line holds the whole entry and is listed
  bool dropped;  // the torn line is cut off, with a warning
};

TEST_F(FileStoreTest, ATornLastLineIsMendedByTheNextRecord) {
  // head(n) keeps the first n bytes of the line and all_but(n) cuts off the last n. So all_but(1)
  // removes just the line feed and leaves a whole entry, while head(1) leaves a lone brace.
  const auto head = [](size_t n) { return [n](const std::string& l) { return l.substr(0, n); }; };
  const auto all_but = [](size_t n) {
    return [n](const std::string& l) { return l.substr(0, l.size() - n); };
  };
  const std::vector<TornCase> cases = {
      {"part of an entry", 2, 10, head(40), false, true},
      {"only a part in the file", 0, 10, head(1), false, true},
      {"a part longer than one read", 1, 200'000, all_but(10), false, true},
      {"all but the line feed", 2, 10, all_but(1), true, false},
      {"blanks", 1, 10, [](const std::string&) { return std::string("  "); }, false, false},
  };
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the warnings counted below belong to this case alone.
    const CapturedLog log;
    const std::string run = "torn-" + std::to_string(&c - cases.data());
    const fs::path file = dir_ / (run + ".jsonl");

    std::vector<Entry> want;
    for (int i = 0; i < c.whole_before; ++i) want.push_back(Record(Make(run, std::to_string(i))));
    const std::string intact = ReadFile(file);
    // The entry whose append was cut short, as a crash leaves it.
    Entry cut = Make(run, "cut");
    cut.ID = "cut-id";
    cut.FailedAt = clock_.Now();
    cut.Error = std::string(c.error_bytes, 'e');
    std::string line;
    // Encoded just as the store would write it but never passed to Record, so the tear is made
    // from a realistic line.
    AppendJSONLine(line, cut);
    const std::string torn = c.tear(line);
    AppendRaw(file, torn);
    if (c.kept) want.push_back(cut);

    // The append that has to deal with the torn tail first: it completes it when it holds an entry
    // and cuts it off when it holds part of one.
    want.push_back(Record(Make(run, "after")));

    const std::string text = ReadFile(file);
    EXPECT_TRUE(text.starts_with(intact)) << "complete lines are never touched";
    EXPECT_TRUE(text.ends_with('\n'));
    const auto listed = List(run);
    ASSERT_EQ(listed.size(), want.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectSameEntry(listed[i], want[i]);
    }
    auto n = store_->Count(ctx_, run);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
    // Goes through a rewrite as well, which reads the entire file and would fail on a line left
    // damaged.
    ASSERT_TRUE(store_->MarkResolved(ctx_, want.back().ID).has_value());
    EXPECT_TRUE(List(run).back().Resolved);

    const auto warnings = log.WithMessage("dropped a torn dead-letter line");
    // The offset is where the intact part ended and bytes is the length of the tail, so an
    // operator can tell how much was cut and from where. A tail that was kept, or only blanks,
    // gives no warning.
    if (c.dropped) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(R"("level":"WARN")"), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find(R"("path":")" + file.string() + R"(")"), std::string::npos)
          << warnings[0];
      EXPECT_NE(
          warnings[0].find(fmt::format(R"("offset":{},"bytes":{})", intact.size(), torn.size())),
          std::string::npos)
          << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(FileStoreTest, NewNamesReachStableStorageWithTheirDirectory) {
  const auto canonical = [](const fs::path& p) { return fs::canonical(p).string(); };
  // Installed after SetUp, so the syncs of the fixture's own Init aren't counted.
  testing::SyncSpy spy;

  Record(Make("r", "1"));
  // The first record creates the run's file. Syncing the file alone doesn't make its name durable,
  // so the directory is synced as well.
  EXPECT_EQ(spy.Take(), (std::vector{canonical(dir_), canonical(dir_ / "r.jsonl")}));
  Record(Make("r", "2"));
  EXPECT_EQ(spy.Take(), std::vector{canonical(dir_ / "r.jsonl")}) << "an append adds no name";

  const fs::path nested = root_ / "x" / "y";
  auto store = NewFile(config::DeadLetterConfig{"", nested.string()}, clock_);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->Init(ctx_));
  // A new directory's name is held by its parent: root_ gains x, and x gains y. The empty y holds
  // no new name yet and isn't expected here.
  EXPECT_EQ(spy.Take(), (std::vector{canonical(root_), canonical(root_ / "x")}));
}

TEST_F(FileStoreTest, AFailedRewriteLeavesTheFileAndNoTemporaryFile) {
  const Entry e = Record(Make("r", "1"));
  const std::string before = ReadFile(dir_ / "r.jsonl");
  // Writing the temporary copy fails as on a full disk.
  fs::create_symlink("/dev/full", dir_ / "r.jsonl.tmp");

  // The temporary name is a link to /dev/full, so writing the copy fails before it can take the
  // original's place.
  auto s = store_->MarkResolved(ctx_, e.ID);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("No space left on device"), std::string::npos)
      << s.error().Text();
  EXPECT_EQ(ReadFile(dir_ / "r.jsonl"), before);
  // The failed copy's name must be removed too, leaving nothing behind in the directory.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{".lock", "r.jsonl"}));
}

TEST_F(FileStoreTest, ConcurrentRecordsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  {
    // The block's end destroys the jthreads, which joins them, so all records are finished before
    // the lists are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Entry e = Make(t % 2 == 0 ? "even" : "odd", std::to_string(t * 1000 + i));
          ASSERT_TRUE(store_->Record(ctx_, e).has_value());
        }
      });
    }
  }
  std::set<std::string> ids;
  for (const char* run : {"even", "odd"}) {
    for (const Entry& e : List(run)) ids.insert(e.ID);
  }
  // Entries are counted by distinct ID, so a lost line and an ID given out twice both show: 8
  // threads with 25 records each must yield 200, across two files.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

// An operator's command rewrites a run's file (resolving, amending) while
// the process driving the run keeps appending to it: no append may land in
// the copy being replaced. The two stores stand for the two processes; each
// has its own lock, so only the directory's lock keeps them apart.
TEST_F(FileStoreTest, RewritesBesideAnotherStoresAppendsLoseNothing) {
  // Its own clock, as another process has: ids start from the time.
  base::FakeClock other_clock{base::Time::Unix(kStartSeconds + 1000)};
  // Starting 1000 seconds later keeps the two stores' ids apart. With equal clocks both would
  // begin at the same number, and first.ID could match an appended entry too.
  auto other = NewFile(config::DeadLetterConfig{"file", dir_.string()}, other_clock);
  ASSERT_TRUE(other.has_value());
  const Entry first = Record(Make("r", "first"));
  constexpr int kAppends = 200;
  std::atomic<bool> done{false};
  std::jthread appender([&] {
    for (int i = 0; i < kAppends; ++i) {
      Entry e = Make("r", std::to_string(i));
      EXPECT_TRUE((*other)->Record(ctx_, e).has_value());
    }
    done = true;
  });
  int rewrites = 0;
  while (!done) {
    // Rewrites go on for as long as the appends do, so the two overlap. Each one stores its own
    // running number in the first entry.
    ASSERT_TRUE(store_->Amend(ctx_, first.ID, [&](Entry& e) {
      e.Attempts = ++rewrites;
      return true;
    }));
  }
  appender.join();
  const auto entries = List("r");
  // An append that landed in a file just being replaced would be missing from these 200 + 1
  // entries.
  EXPECT_EQ(entries.size(), static_cast<size_t>(kAppends + 1));
  EXPECT_GT(rewrites, 0);
  // The last number written must be the one found, which shows that no rewrite was lost either and
  // that the first entry kept its place.
  EXPECT_EQ(entries.at(0).Attempts, rewrites);
}

}  // namespace
}  // namespace ferrolt::deadletter
