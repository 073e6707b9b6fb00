/*
 * Reads write errors and write-concern errors out of server replies and turns them into error
 * values that callers can pass on and take apart again. The parse functions copy what they keep,
 * so their structs do not depend on the reply's bytes. newClientBulkWriteException packs such
 * structs into one error, and carriedCodes later pulls the server codes back out of it.
 * isIdDuplicate separates a clash on _id from one in another unique index.
 */
#include "tolmen/write_errors.h"

#include <bson/bson.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <utility>

#include "bson/element.h"
#include "mongo/error.h"

namespace ferrolt::tolmen {
namespace {

// Write errors listed in an exception's text; the rest are counted.
constexpr size_t kListedWriteErrors = 5;

// A reply may hold a number as int32, int64 or double; a double loses its fraction, and any other
// type reads as 0.
int64_t intOf(const bson_iter_t& it) {
  if (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_DOUBLE(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

std::string textOf(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_UTF8(&it) ? std::string(bson::Utf8(it)) : std::string();
}

std::string describe(const WriteConcernError& wce) {
  return fmt::format("(code {}) {}", wce.Code, wce.Message);
}

}  // namespace

base::Error toError(const WriteError& we) {
  auto info = std::make_shared<mongo::ErrorInfo>();
  info->kind = mongo::ErrorKind::Server;
  info->domain = MONGOC_ERROR_SERVER;
  info->code = static_cast<uint32_t>(we.Code);
  info->code_name = we.CodeName;
  return base::Error(we.Message, {}, std::move(info));
}

base::Error newClientBulkWriteException(ClientBulkWriteException ex) {
  std::vector<std::string> parts;
  if (ex.TopLevel) parts.push_back("top-level error: " + ex.TopLevel->Text());
  if (!ex.WriteConcernErrors.empty()) {
    std::string list;
    for (const WriteConcernError& wce : ex.WriteConcernErrors) {
      if (!list.empty()) list += ", ";
      list += describe(wce);
    }
    parts.push_back("write concern errors: [" + list + "]");
  }
  if (!ex.WriteErrors.empty()) {
    std::string list;
    size_t listed = 0;
    for (const auto& [index, we] : ex.WriteErrors) {
      // With 7 write errors the loop stops before the sixth with listed at 5, and the check after
      // it adds " and 2 more".
      if (listed == kListedWriteErrors) break;
      if (listed++ > 0) list += ", ";
      list += fmt::format("{{index {}, code {}: {}}}", index, we.Code, we.Message);
    }
    if (ex.WriteErrors.size() > listed) {
      list += fmt::format(" and {} more", ex.WriteErrors.size() - listed);
    }
    parts.push_back("write errors: [" + list + "]");
  }
  std::string text = "client bulk write failed";
  for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? ": " : "; ") + parts[i];
  std::vector<base::Error> causes;
  // Copied, not moved, because ex still needs its TopLevel when it becomes the detail; ex is moved
  // only once the text and the causes have been built from it.
  if (ex.TopLevel) causes.push_back(*ex.TopLevel);
  auto detail = std::make_shared<const ClientBulkWriteException>(std::move(ex));
  return base::Error(std::move(text), std::move(causes), std::move(detail));
}

WriteError parseWriteError(std::span<const uint8_t> entry, std::string_view index_key) {
  WriteError we;
  auto it = bson::Begin(entry);
  // Fields may come in any order and unknown ones are skipped. An absent field keeps its default,
  // so an entry without a code yields 0.
  while (it && bson_iter_next(&*it)) {
    const std::string_view key = bson::Key(*it);
    if (key == index_key) {
      we.Index = intOf(*it);
    } else if (key == "code") {
      we.Code = static_cast<int32_t>(intOf(*it));
    } else if (key == "codeName") {
      we.CodeName = textOf(*it);
    } else if (key == "errmsg") {
      we.Message = textOf(*it);
    } else if (key == "keyPattern" && BSON_ITER_HOLDS_DOCUMENT(&*it)) {
      we.KeyPattern = bson::Raw::Copy(bson::Embedded(*it));
    }
  }
  return we;
}

bool isIdDuplicate(const WriteError& we) {
  if (we.Code != duplicateKeyCode) return false;
  // A key pattern, when there is one, decides alone; the message is then not read.
  if (!we.KeyPattern.empty()) {
    // Exactly {_id: 1}; the number may come as any numeric type.
    auto it = bson::Begin(we.KeyPattern.bytes());
    if (!it || !bson_iter_next(&*it) || bson::Key(*it) != "_id" || !BSON_ITER_HOLDS_NUMBER(&*it) ||
        bson_iter_as_double(&*it) != 1.0) {
      return false;
    }
    // A second field means a compound index: {_id: 1, a: 1} passes the checks above and is turned
    // down here.
    return !bson_iter_next(&*it);
  }
  // "E11000 duplicate key error collection: db.c index: _id_ dup key: ...";
  // the index name ends at a space or the end of the text, so an index
  // merely starting with "_id_" does not count.
  constexpr std::string_view kIdIndex = "index: _id_";
  for (size_t at = we.Message.find(kIdIndex); at != std::string::npos;
       at = we.Message.find(kIdIndex, at + 1)) {
    const size_t end = at + kIdIndex.size();
    // In "index: _id_x dup key" the match is followed by x, so the search goes on from one
    // character further.
    if (end == we.Message.size() || we.Message[end] == ' ') return true;
  }
  return false;
}

WriteConcernError parseWriteConcernError(std::span<const uint8_t> doc) {
  const WriteError as_write_error = parseWriteError(doc, "");
  return WriteConcernError{as_write_error.Code, as_write_error.CodeName, as_write_error.Message};
}

std::vector<int32_t> carriedCodes(const base::Error& err) {
  std::vector<int32_t> codes;
  // Codes keep this order and repeats stay in: three refused duplicates give 11000 three times.
  if (auto code = mongo::ServerCode(err)) codes.push_back(*code);
  if (const auto* ex = base::As<BulkWriteException>(err)) {
    for (const WriteError& we : ex->WriteErrors) codes.push_back(we.Code);
    if (ex->WriteConcern) codes.push_back(ex->WriteConcern->Code);
  }
  if (const auto* ex = base::As<ClientBulkWriteException>(err)) {
    if (ex->TopLevel) {
      if (auto code = mongo::ServerCode(*ex->TopLevel)) codes.push_back(*code);
    }
    for (const auto& [index, we] : ex->WriteErrors) codes.push_back(we.Code);
    for (const WriteConcernError& wce : ex->WriteConcernErrors) codes.push_back(wce.Code);
  }
  return codes;
}

}  // namespace ferrolt::tolmen
