/*
 * Turns a libmongoc error and its reply into a base::Error carrying an ErrorInfo, and answers
 * questions about such errors later. ToError fills the detail once, from the error's domain and
 * code and the reply's fields. The queries find it again through InfoOf, so they also work on an
 * error that wraps the original, and an error without the detail gets false or no value.
 */
#include "mongo/error.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include "bson/doc.h"
#include "bson/element.h"

namespace ferrolt::mongo {
namespace {

// The domain alone decides, except that the client domain is split by code to single out failed
// authentication. Domains not listed, such as BSON errors, count as Client.
ErrorKind Classify(const bson_error_t& err) {
  switch (err.domain) {
    case MONGOC_ERROR_SERVER:
      return ErrorKind::Server;
    case MONGOC_ERROR_WRITE_CONCERN:
      return ErrorKind::WriteConcern;
    case MONGOC_ERROR_STREAM:
      return ErrorKind::Network;
    case MONGOC_ERROR_SERVER_SELECTION:
      return ErrorKind::ServerSelection;
    case MONGOC_ERROR_CLIENT:
      return err.code == MONGOC_ERROR_CLIENT_AUTHENTICATE ? ErrorKind::Auth : ErrorKind::Client;
    default:
      return ErrorKind::Client;
  }
}

// A missing or non-array errorLabels gives an empty list; entries that are not strings are
// skipped.
std::vector<std::string> Labels(std::span<const uint8_t> reply) {
  std::vector<std::string> out;
  const auto labels = bson::Find(reply, "errorLabels");
  if (!labels || !BSON_ITER_HOLDS_ARRAY(&*labels)) return out;
  auto it = bson::Begin(bson::Embedded(*labels));
  while (it && bson_iter_next(&*it)) {
    if (BSON_ITER_HOLDS_UTF8(&*it)) out.emplace_back(bson::Utf8(*it));
  }
  return out;
}

}  // namespace

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Client:
      return "client";
    case ErrorKind::Network:
      return "network";
    case ErrorKind::ServerSelection:
      return "server selection";
    case ErrorKind::Auth:
      return "authentication";
    case ErrorKind::Server:
      return "server";
    case ErrorKind::WriteConcern:
      return "write concern";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "client";
}

base::Error ToError(const bson_error_t& err, const bson_t* reply) {
  auto info = std::make_shared<ErrorInfo>();
  info->kind = Classify(err);
  info->domain = err.domain;
  info->code = err.code;
  // An empty BSON document takes 5 bytes, a 4-byte length and a closing zero, so only a reply with
  // at least one field is kept.
  if (reply != nullptr && reply->len > 5) {
    const std::span<const uint8_t> bytes = bson::BytesOf(reply);
    info->reply = bson::Raw::Copy(bytes);
    info->labels = Labels(bytes);
    if (auto name = bson::Find(bytes, "codeName"); name && BSON_ITER_HOLDS_UTF8(&*name)) {
      info->code_name = std::string(bson::Utf8(*name));
    }
  }
  // A malformed server reply can leave libmongoc's error empty; say so
  // rather than print nothing.
  std::string text = err.message[0] != '\0'
                         ? std::string(err.message)
                         : fmt::format("mongo error (domain {}, code {})", err.domain, err.code);
  return base::WithDetail(base::Error(std::move(text)), std::move(info));
}

const ErrorInfo* InfoOf(const base::Error& err) { return base::As<ErrorInfo>(err); }

std::optional<int32_t> ServerCode(const base::Error& err) {
  const ErrorInfo* info = InfoOf(err);
  if (info == nullptr) return std::nullopt;
  // For other kinds the code is libmongoc's own numbering, where a 50 would not mean
  // kMaxTimeMSExpired.
  if (info->kind != ErrorKind::Server && info->kind != ErrorKind::WriteConcern) return std::nullopt;
  // The code is stored unsigned; the cast restores a negative one, so 4294967295 becomes -1 again.
  return static_cast<int32_t>(info->code);
}

// Also matches write-concern errors, which the overload without a code does not: a WriteConcern
// error with code 64 is true here for 64 and false there. An error without a server code equals no
// code.
bool IsServerError(const base::Error& err, int32_t code) { return ServerCode(err) == code; }

bool IsServerError(const base::Error& err) {
  const ErrorInfo* info = InfoOf(err);
  return info != nullptr && info->kind == ErrorKind::Server;
}

namespace {
bool KindIs(const base::Error& err, ErrorKind kind) {
  const ErrorInfo* info = InfoOf(err);
  return info != nullptr && info->kind == kind;
}
}  // namespace

bool IsNetworkError(const base::Error& err) { return KindIs(err, ErrorKind::Network); }
bool IsServerSelectionError(const base::Error& err) {
  return KindIs(err, ErrorKind::ServerSelection);
}
bool IsAuthError(const base::Error& err) { return KindIs(err, ErrorKind::Auth); }

bool HasLabel(const base::Error& err, std::string_view label) {
  const ErrorInfo* info = InfoOf(err);
  if (info == nullptr) return false;
  // Labels must match exactly, including case.
  for (const std::string& l : info->labels) {
    if (l == label) return true;
  }
  return false;
}

}  // namespace ferrolt::mongo
