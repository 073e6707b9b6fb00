// A parsed connection string. Its text is never shown as given: messages
// and logs use Redacted(), which hides the password.
#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrolt::mongo {

class Uri {
 public:
  // Parses text with every option libmongoc knows. Errors never carry the
  // password, even when libmongoc's message quotes the text.
  static base::Result<Uri> Parse(std::string_view text);

  Uri(Uri&& other) noexcept;
  Uri& operator=(Uri&& other) noexcept;
  Uri(const Uri&) = delete;
  Uri& operator=(const Uri&) = delete;
  ~Uri();

  mongoc_uri_t* get() { return uri_; }
  const mongoc_uri_t* get() const { return uri_; }
  const std::string& Redacted() const { return redacted_; }

 private:
  Uri(mongoc_uri_t* uri, std::string redacted) : uri_(uri), redacted_(std::move(redacted)) {}
  mongoc_uri_t* uri_;
  std::string redacted_;
};

// text with every occurrence of the connection string, and of its password,
// replaced by the redacted form.
std::string ScrubSecrets(std::string_view text, std::string_view uri);

}  // namespace ferrolt::mongo
