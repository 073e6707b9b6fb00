/*
 * Derives the texts in which a password may appear and searches output for each of them as a plain
 * substring. The constructor fills forms_, and no later method changes it. Scan does the
 * searching, ScanDirectory feeds it one file at a time, and the two Expect methods turn the
 * findings into test failures through Report.
 */
#include "support/e2e/secret_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/base64.h"

namespace ferrolt::testing {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Escapes the slash too, which JSON permits but does not require: a/b becomes a\/b.
std::string JsonEscaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\' || c == '/') out += '\\';
    out += c;
  }
  return out;
}

// An empty text is left out because it would match at every position. A text already listed is
// dropped so that one occurrence is not reported twice: for the password abc the encoded and
// escaped forms equal the plain one, and only the first label stays.
void AddForm(std::vector<SecretForm>& forms, std::string label, std::string text) {
  if (text.empty()) return;
  const bool known =
      std::any_of(forms.begin(), forms.end(), [&](const SecretForm& f) { return f.text == text; });
  if (!known) forms.push_back({std::move(label), std::move(text)});
}

}  // namespace

std::string SecretScanner::PercentEncode(std::string_view s) {
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and gives them two hex digits. As an
  // example, p@s/1 becomes p%40s%2F1.
  for (const unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

SecretScanner::SecretScanner(std::string user, std::string password) {
  const std::string encoded = PercentEncode(password);
  AddForm(forms_, "password", password);
  AddForm(forms_, "percent-encoded password", encoded);
  AddForm(forms_, "percent-encoded password (lower-case hex)", Lower(encoded));
  AddForm(forms_, "JSON-escaped password", JsonEscaped(password));
  AddForm(forms_, "connection-string user info", PercentEncode(user) + ":" + encoded + "@");
  // The PLAIN message is an empty authorization identity, the user and the password, separated by
  // zero bytes. The zeros are added as characters, since appending them as a string literal would
  // add nothing.
  std::string plain;
  plain += '\0';
  plain += user;
  plain += '\0';
  plain += password;
  const std::vector<uint8_t> bytes(plain.begin(), plain.end());
  AddForm(forms_, "SASL PLAIN payload (Base64)", base::Base64Encode(bytes));
}

std::vector<SecretFinding> SecretScanner::Scan(std::string_view where,
                                               std::string_view text) const {
  std::vector<SecretFinding> out;
  for (const SecretForm& form : forms_) {
    // Moving on by one byte also finds overlapping matches: aa occurs in aaa at 0 and at 1.
    for (size_t pos = text.find(form.text); pos != std::string_view::npos;
         pos = text.find(form.text, pos + 1)) {
      // Up to 60 bytes are kept on either side: a match at 100 starts its context at 40, one at 10
      // starts it at 0.
      const size_t from = pos < 60 ? 0 : pos - 60;
      const size_t to = std::min(text.size(), pos + form.text.size() + 60);
      SecretFinding f;
      f.where = std::string(where);
      f.form = form.label;
      f.offset = pos;
      f.context = std::string(text.substr(from, pos - from)) + "<" + form.label + ">" +
                  std::string(text.substr(pos + form.text.size(), to - pos - form.text.size()));
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<SecretFinding> SecretScanner::ScanDirectory(const std::string& dir) const {
  std::vector<SecretFinding> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the bytes unchanged, so reported offsets are offsets in the file.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto found = Scan(entry.path().string(), text.str());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

namespace {

size_t Report(const std::vector<SecretFinding>& findings) {
  for (const SecretFinding& f : findings) {
    ADD_FAILURE() << "secret leaked: the " << f.form << " in " << f.where << " at offset "
                  << f.offset << ": ..." << f.context << "...";
  }
  return findings.size();
}

}  // namespace

size_t SecretScanner::Expect(std::string_view where, std::string_view text) const {
  return Report(Scan(where, text));
}

size_t SecretScanner::ExpectDirectory(const std::string& dir) const {
  return Report(ScanDirectory(dir));
}

}  // namespace ferrolt::testing
