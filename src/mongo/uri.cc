/*
 * Parses connection strings through libmongoc and prepares the redacted text that goes with them.
 * Uri::Parse pairs the new handle with that text on success and passes libmongoc's message through
 * ScrubSecrets on failure; the Uri then owns the handle.
 */
#include "mongo/uri.h"

#include <utility>

#include "base/strings.h"
#include "mongo/init.h"

namespace ferrolt::mongo {
namespace {

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so replacing "x" with "xxxxx" cannot loop forever.
  for (size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// Percent-decoding, as libmongoc applies it to the password.
std::string Unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "%41" becomes 'A' (4 * 16 + 1 = 65); a '%' without two hex digits after it is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string ScrubSecrets(std::string_view text, std::string_view uri) {
  std::string out(text);
  const std::string redacted = base::RedactURI(uri);
  // The whole URI goes first: replacing the password inside it would leave text that no longer
  // matches uri.
  ReplaceAll(out, uri, redacted);
  if (const auto password = base::URIPassword(uri)) {
    ReplaceAll(out, *password, "xxxxx");
    ReplaceAll(out, Unescape(*password), "xxxxx");
  }
  return out;
}

base::Result<Uri> Uri::Parse(std::string_view text) {
  Init();
  const std::string owned(text);
  bson_error_t err{};
  mongoc_uri_t* uri = mongoc_uri_new_with_error(owned.c_str(), &err);
  if (uri == nullptr) {
    return base::Error(ScrubSecrets(err.message[0] != '\0' ? err.message : "invalid URI", text));
  }
  return Uri(uri, base::RedactURI(text));
}

Uri::Uri(Uri&& other) noexcept
    : uri_(std::exchange(other.uri_, nullptr)), redacted_(std::move(other.redacted_)) {}

Uri& Uri::operator=(Uri&& other) noexcept {
  // After the swap, other holds the old handle and frees it in its destructor.
  std::swap(uri_, other.uri_);
  std::swap(redacted_, other.redacted_);
  return *this;
}

Uri::~Uri() {
  if (uri_ != nullptr) mongoc_uri_destroy(uri_);
}

}  // namespace ferrolt::mongo
