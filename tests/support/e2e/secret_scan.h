// Looks for a credential in text that ferrolt printed or wrote: the password
// as typed, its percent-encoded form (as it sits in a connection string, with
// upper- and lower-case hex digits), the user-info part of a connection
// string, its JSON-escaped form, and the Base64 SASL PLAIN payload that
// carries it on the wire. Any one of them in a log line, an error, a status
// or verify report, a metrics page or a dead-letter file is a leak.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrolt::testing {

struct SecretForm {
  std::string label;  // what the form is, for the failure message
  std::string text;
};

struct SecretFinding {
  std::string where;  // which output
  std::string form;   // label of the form found
  size_t offset = 0;
  std::string context;  // the text around it, with the secret itself cut out
};

class SecretScanner {
 public:
  SecretScanner(std::string user, std::string password);

  // Every form this scanner looks for (at least the plain password).
  const std::vector<SecretForm>& Forms() const { return forms_; }

  // Every occurrence of any form in text, labelled with where.
  std::vector<SecretFinding> Scan(std::string_view where, std::string_view text) const;

  // Scans each regular file under dir (recursively); a missing dir is empty.
  std::vector<SecretFinding> ScanDirectory(const std::string& dir) const;

  // Adds a test failure per finding; returns how many there were.
  size_t Expect(std::string_view where, std::string_view text) const;
  size_t ExpectDirectory(const std::string& dir) const;

  // The password as a connection string must carry it: every byte outside
  // the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hex.
  static std::string PercentEncode(std::string_view s);

 private:
  std::vector<SecretForm> forms_;
};

}  // namespace ferrolt::testing
