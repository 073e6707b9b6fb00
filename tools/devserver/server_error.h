// A MongoDB server error as it travels inside the dev server: the numeric
// code that clients decide on, the message, and any error labels.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolt::devserver {

namespace code {
inline constexpr int32_t kBadValue = 2;
inline constexpr int32_t kFailedToParse = 9;
inline constexpr int32_t kUnauthorized = 13;
inline constexpr int32_t kTypeMismatch = 14;
inline constexpr int32_t kProtocolError = 17;
inline constexpr int32_t kAuthenticationFailed = 18;
inline constexpr int32_t kInvalidBSON = 22;
inline constexpr int32_t kNamespaceNotFound = 26;
inline constexpr int32_t kIndexNotFound = 27;
inline constexpr int32_t kPathNotViable = 28;
inline constexpr int32_t kConflictingUpdateOperators = 40;
inline constexpr int32_t kCursorNotFound = 43;
inline constexpr int32_t kCappedPositionLost = 136;
inline constexpr int32_t kNamespaceExists = 48;
inline constexpr int32_t kMaxTimeMSExpired = 50;
inline constexpr int32_t kDollarPrefixedFieldName = 52;
inline constexpr int32_t kInvalidIdField = 53;
inline constexpr int32_t kCommandNotFound = 59;
inline constexpr int32_t kImmutableField = 66;
inline constexpr int32_t kInvalidOptions = 72;
inline constexpr int32_t kInvalidNamespace = 73;
inline constexpr int32_t kIndexOptionsConflict = 85;
inline constexpr int32_t kIndexKeySpecsConflict = 86;
inline constexpr int32_t kInvalidResumeToken = 260;
inline constexpr int32_t kChangeStreamFatalError = 280;
inline constexpr int32_t kChangeStreamHistoryLost = 286;
inline constexpr int32_t kMechanismUnavailable = 334;
inline constexpr int32_t kUnsupportedOpQueryCommand = 352;
inline constexpr int32_t kDuplicateKey = 11000;
// getMore from another session than its cursor's (mongod's assertion ids).
inline constexpr int32_t kGetMoreSessionlessCursor = 50736;
inline constexpr int32_t kGetMoreWithoutSession = 50737;
inline constexpr int32_t kGetMoreOtherSession = 50738;
inline constexpr int32_t kEmptyFieldName = 56;
inline constexpr int32_t kBSONObjectTooLarge = 10334;
// mongod's codes for an update or an upsert whose document outgrows the limit.
inline constexpr int32_t kUpdatedDocumentTooLarge = 17419;
inline constexpr int32_t kUpsertedDocumentTooLarge = 17420;
}  // namespace code

struct ServerError {
  int32_t code = 0;
  std::string message;
  std::vector<std::string> labels;
  // Further fields of the error document (keyPattern, keyValue, errInfo) as
  // the elements of a BSON document; empty when there are none.
  std::string extra;
};

// A value or the server error to answer with; never to be dropped unread.
template <class T>
class [[nodiscard]] Outcome : public std::expected<T, ServerError> {
 public:
  using Base = std::expected<T, ServerError>;
  using Base::Base;
  Outcome() = default;
  Outcome(Base b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

inline std::unexpected<ServerError> Fail(int32_t c, std::string message) {
  return std::unexpected(ServerError{c, std::move(message), {}, {}});
}

// MongoDB's codeName for a code ("Location<code>" for codes without a name).
std::string CodeName(int32_t code);

// Codes after which a change stream may resume, and after which a retryable
// write may be retried; the server labels such errors itself.
bool IsResumableChangeStreamCode(int32_t code);
// Codes of MongoDB's NonResumableChangeStreamError category, which mongod
// labels NonResumableChangeStreamError on whatever command fails with them.
bool IsNonResumableChangeStreamCode(int32_t code);
bool IsRetryableWriteCode(int32_t code);

}  // namespace ferrolt::devserver
