// The scanner must find the password in each form it can leak in, and
// nothing in text that only carries a redacted connection string.
#include "support/e2e/secret_scan.h"

#include <gtest/gtest.h>

namespace ferrolt::reliability {
namespace {

using testing::SecretFinding;
using testing::SecretScanner;

TEST(SecretScanner, FindsEveryFormAndNothingElse) {
  const SecretScanner scanner("kel user", "p@ss:w/rd%2F!");
  struct Case {
    std::string text;
    std::vector<std::string> forms;  // labels expected, in scan order
  };
  const std::vector<Case> cases = {
      {R"({"msg":"connect","err":"auth failed for p@ss:w/rd%2F!"})", {"password"}},
      {"mongodb://kel%20user:p%40ss%3Aw%2Frd%252F%21@h:1/",
       {"percent-encoded password", "connection-string user info"}},
      {"uri=mongodb://x:p%40ss%3aw%2frd%252f%21@h", {"percent-encoded password (lower-case hex)"}},
      {R"("p@ss:w\/rd%2F!")", {"JSON-escaped password"}},
      // Base64 of "\0kel user\0p@ss:w/rd%2F!", as a SASL PLAIN payload.
      {"payload: AGtlbCB1c2VyAHBAc3M6dy9yZCUyRiE=", {"SASL PLAIN payload (Base64)"}},
      {"mongodb://kel%20user:xxxxx@h:1/?authMechanism=PLAIN", {}},
      {"p@ss:w/rd", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (const SecretFinding& f : scanner.Scan("text", c.text)) got.push_back(f.form);
    EXPECT_EQ(got, c.forms);
    for (const SecretFinding& f : scanner.Scan("text", c.text)) {
      EXPECT_EQ(f.context.find("p@ss:w"), std::string::npos) << "the report repeats the secret";
    }
  }
}

TEST(SecretScanner, PercentEncodesAllButUnreservedBytes) {
  EXPECT_EQ(SecretScanner::PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(SecretScanner::PercentEncode("a b@c:/%é"), "a%20b%40c%3A%2F%25%C3%A9");
}

}  // namespace
}  // namespace ferrolt::reliability
