/*
 * Turns numeric error codes into names and sorts them into the groups a driver reacts to: those
 * that let a change stream resume, those that end it and those that let a write be retried. The
 * lookups are independent and share no changing state.
 */
#include "devserver/server_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace ferrolt::devserver {
namespace {

// The array size must match the list: an extra entry does not compile, while a missing one leaves
// a zero-filled pair that would give code 0 an empty name.
constexpr std::array<std::pair<int32_t, std::string_view>, 56> kNames{{
    {1, "InternalError"},
    {2, "BadValue"},
    {6, "HostUnreachable"},
    {7, "HostNotFound"},
    {9, "FailedToParse"},
    {11, "UserNotFound"},
    {13, "Unauthorized"},
    {14, "TypeMismatch"},
    {17, "ProtocolError"},
    {18, "AuthenticationFailed"},
    {20, "IllegalOperation"},
    {22, "InvalidBSON"},
    {24, "LockTimeout"},
    {26, "NamespaceNotFound"},
    {27, "IndexNotFound"},
    {28, "PathNotViable"},
    {40, "ConflictingUpdateOperators"},
    {43, "CursorNotFound"},
    {48, "NamespaceExists"},
    {50, "MaxTimeMSExpired"},
    {52, "DollarPrefixedFieldName"},
    {53, "InvalidIdField"},
    {56, "EmptyFieldName"},
    {59, "CommandNotFound"},
    {63, "StaleShardVersion"},
    {64, "WriteConcernFailed"},
    {66, "ImmutableField"},
    {72, "InvalidOptions"},
    {73, "InvalidNamespace"},
    {85, "IndexOptionsConflict"},
    {86, "IndexKeySpecsConflict"},
    {89, "NetworkTimeout"},
    {91, "ShutdownInProgress"},
    {96, "OperationFailed"},
    {100, "UnsatisfiableWriteConcern"},
    {112, "WriteConflict"},
    {133, "FailedToSatisfyReadPreference"},
    {136, "CappedPositionLost"},
    {150, "StaleEpoch"},
    {166, "CommandNotSupportedOnView"},
    {189, "PrimarySteppedDown"},
    {234, "RetryChangeStream"},
    {260, "InvalidResumeToken"},
    {262, "ExceededTimeLimit"},
    {280, "ChangeStreamFatalError"},
    {286, "ChangeStreamHistoryLost"},
    {334, "MechanismUnavailable"},
    {352, "UnsupportedOpQueryCommand"},
    {9001, "SocketException"},
    {10107, "NotWritablePrimary"},
    {10334, "BSONObjectTooLarge"},
    {11000, "DuplicateKey"},
    {11600, "InterruptedAtShutdown"},
    {11602, "InterruptedDueToReplStateChange"},
    {13435, "NotPrimaryNoSecondaryOk"},
    {13436, "NotPrimaryOrSecondary"},
}};

}  // namespace

std::string CodeName(int32_t c) {
  for (const auto& [num, name] : kNames) {
    if (num == c) return std::string(name);
  }
  if (c == 13388) return "StaleConfig";
  // A code without a name gets one built from its number, so 12345 becomes Location12345.
  return fmt::format("Location{}", c);
}

bool IsResumableChangeStreamCode(int32_t c) {
  static constexpr int32_t kCodes[] = {6,     7,     89,    91, 189, 262,   9001, 10107, 11600,
                                       11602, 13435, 13436, 63, 150, 13388, 234,  133,   43};
  return std::find(std::begin(kCodes), std::end(kCodes), c) != std::end(kCodes);
}

// Not the opposite of the test above: 11000 is in neither group, so a caller has to ask both to
// tell the cases apart.
bool IsNonResumableChangeStreamCode(int32_t c) {
  return c == code::kChangeStreamFatalError || c == code::kChangeStreamHistoryLost;
}

// Shares twelve codes with the resumable list, adds 134 and leaves out 43, 63, 133, 150, 234 and
// 13388. CursorNotFound (43) therefore lets a stream resume but does not make a write retryable. A
// change to one list does not reach the other.
bool IsRetryableWriteCode(int32_t c) {
  static constexpr int32_t kCodes[] = {6,     7,     89,    91,    189,   262, 9001,
                                       10107, 11600, 11602, 13435, 13436, 134};
  return std::find(std::begin(kCodes), std::end(kCodes), c) != std::end(kCodes);
}

}  // namespace ferrolt::devserver
