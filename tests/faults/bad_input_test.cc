// Input that strains the copy: here, a change event larger than a document
// may be. The source refuses to deliver it (BSONObjectTooLarge on the
// change stream's command, as mongod does), and ferrolt must stop with an
// error that says so instead of retrying in silence; nothing before the
// event is lost.
#include <fmt/format.h>

#include "faults/fault_fixture.h"
#include "support/devserver/dev_server.h"

namespace ferrolt::faults {
namespace {

using std::chrono::seconds;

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

TEST_F(OversizedEvent, StopsTheStreamWithBSONObjectTooLarge) {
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

}  // namespace
}  // namespace ferrolt::faults
