#include "tolmen/classify.h"

#include <algorithm>

#include "mongo/error.h"
#include "tolmen/write_errors.h"

namespace ferrolt::tolmen {

bool classifyCode(int32_t code) {
  return std::find(permanentCodes.begin(), permanentCodes.end(), code) == permanentCodes.end();
}

bool classifyError(const std::optional<base::Error>& err) {
  if (!err) return false;
  const std::vector<int32_t> codes = carriedCodes(*err);
  const bool from_server = mongo::IsServerError(*err) || mongo::ServerCode(*err).has_value() ||
                           base::As<BulkWriteException>(*err) != nullptr ||
                           base::As<ClientBulkWriteException>(*err) != nullptr;
  if (!from_server) return true;
  return std::all_of(codes.begin(), codes.end(), classifyCode);
}

}  // namespace ferrolt::tolmen
