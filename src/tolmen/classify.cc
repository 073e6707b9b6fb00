#include "tolmen/classify.h"

#include <mongoc/mongoc.h>

#include <algorithm>

#include "mongo/error.h"
#include "tolmen/write_errors.h"

namespace ferrolt::tolmen {

bool classifyCode(int32_t code) {
  return std::find(permanentCodes.begin(), permanentCodes.end(), code) == permanentCodes.end();
}

bool classifyInsertCode(int32_t code) { return code != duplicateKeyCode && classifyCode(code); }

bool isRefusedClientSide(const base::Error& err) {
  // libmongoc reports "Document N is too large for the cluster" this way
  // when a body exceeds the server's maxBsonObjectSize (plus the 16 KiB
  // command allowance); nothing was sent.
  const mongo::ErrorInfo* info = mongo::InfoOf(err);
  return info != nullptr && info->domain == MONGOC_ERROR_BSON &&
         info->code == MONGOC_ERROR_BSON_INVALID;
}

bool classifyError(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (isRefusedClientSide(*err)) return false;
  const std::vector<int32_t> codes = carriedCodes(*err);
  const bool from_server = mongo::IsServerError(*err) || mongo::ServerCode(*err).has_value() ||
                           base::As<BulkWriteException>(*err) != nullptr ||
                           base::As<ClientBulkWriteException>(*err) != nullptr;
  if (!from_server) return true;
  return std::all_of(codes.begin(), codes.end(), classifyCode);
}

}  // namespace ferrolt::tolmen
