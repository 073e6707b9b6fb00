/*
 * Reads both test servers back and compares them, runs commands on the source, and switches faults
 * off between runs. Both comparisons key raw document bytes by parsed _id, so the order documents
 * come back in does not matter but a changed byte does. Matches gives a bool to poll;
 * ExpectConverged reports each difference as a test failure.
 */
#include "faults/fault_fixture.h"

#include <fstream>

#include "devserver/mongoc_util.h"

namespace ferrolt::faults {
namespace {

namespace tu = devserver::testutil;

// _id (relaxed Extended JSON) to document bytes.
std::map<Json, std::string> ByID(const std::vector<std::string>& docs) {
  std::map<Json, std::string> out;
  for (const std::string& doc : docs) out[e2e::ToJson(doc).at("_id")] = doc;
  return out;
}

}  // namespace

Json FaultE2E::SourceCommand(std::string_view command) const {
  const tu::ClientPtr client = tu::Connect(source_->DirectURI());
  const auto r = tu::RunCommand(client.get(), e2e::kDatabase, command);
  EXPECT_TRUE(r.ok) << command << ": " << r.error.message;
  // EXPECT does not stop the test, so after a refused command the caller goes on with a null Json.
  return r.ok ? Json::parse(r.Text()) : Json();
}

Args FaultE2E::WithURIOption(Args args, std::string_view option) {
  // Writing the bound as i + 1 skips a flag with no value after it and copes with empty args.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--source-uri" && args[i] != "--destination-uri") continue;
    std::string& uri = args[i + 1];
    // A URI ending in "/?a=1" gains "&socketTimeoutMS=3000"; one without a query gains
    // "?socketTimeoutMS=3000".
    uri += uri.find('?') == std::string::npos ? "?" : "&";
    uri += option;
  }
  return args;
}

std::vector<Json> FaultE2E::DeadLetters(const std::string& run_id) const {
  std::vector<Json> out;
  // A file that cannot be opened yields no lines, so the result is empty.
  std::ifstream in(DeadLetterFile(run_id));
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "a dead-letter line that is not JSON: " << line;
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::map<std::string, int> FaultE2E::DeadLetterKeys(const std::string& run_id) const {
  std::map<std::string, int> out;
  // A missing key starts at 0, so a document recorded twice shows as 2.
  for (const Json& e : DeadLetters(run_id)) ++out[e.at("Key").get<std::string>()];
  return out;
}

bool FaultE2E::Matches(std::string_view collection, const std::set<Json>& skipped) const {
  auto want = ByID(source_->Documents(e2e::kDatabase, collection));
  auto got = ByID(destination_->Documents(e2e::kDatabase, collection));
  for (const Json& id : skipped) {
    want.erase(id);
    got.erase(id);
  }
  return want == got;
}

void FaultE2E::ExpectConverged(std::string_view collection, const std::set<Json>& skipped) const {
  SCOPED_TRACE(std::string("collection ") + std::string(collection));
  const auto want = ByID(source_->Documents(e2e::kDatabase, collection));
  const auto got = ByID(destination_->Documents(e2e::kDatabase, collection));
  for (const auto& [id, doc] : want) {
    const auto it = got.find(id);
    // A refused update (_id 2) leaves the older copy behind and a refused insert (_id 101) leaves
    // none; both pass.
    if (skipped.contains(id)) {
      EXPECT_TRUE(it == got.end() || it->second != doc)
          << "refused document " << id.dump() << " reached the destination";
      continue;
    }
    if (it == got.end()) {
      ADD_FAILURE() << "document " << id.dump() << " is missing from the destination";
    } else if (it->second != doc) {
      ADD_FAILURE() << "document " << id.dump() << " differs:\n  source " << e2e::ToJson(doc).dump()
                    << "\n  destination " << e2e::ToJson(it->second).dump();
    }
  }
  for (const auto& [id, doc] : got) {
    // A refused delete (_id 7) is gone from the source but still here, so skipped ids are exempt.
    if (!want.contains(id) && !skipped.contains(id)) {
      ADD_FAILURE() << "document " << id.dump() << " is only in the destination";
    }
  }
}

void FaultE2E::ClearFaults() const {
  for (devserver::Server* server : {source_.get(), destination_.get()}) {
    // A fail point under another name stays on unless added here.
    for (const char* name : {"failCommand", "failDocumentWrite"}) {
      FailPoint(*server,
                std::string(R"({"configureFailPoint": ")") + name + R"(", "mode": "off"})");
    }
  }
}

}  // namespace ferrolt::faults
