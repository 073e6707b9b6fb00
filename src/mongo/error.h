// libmongoc failures as base::Error values that keep what callers decide on
// (the kind of failure, the server's code and error labels) as data, so no
// caller parses message text.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bson/raw.h"

namespace ferrolt::mongo {

enum class ErrorKind {
  Client,           // refused or failed on this side (bad argument, protocol, BSON)
  Network,          // connection, socket error or socket timeout
  ServerSelection,  // no suitable server within the selection timeout
  Auth,             // authentication failed
  Server,           // the server answered with an error code
  WriteConcern,     // the write was applied but its write concern failed
};

std::string_view KindName(ErrorKind kind);

// Attached to every error that came out of libmongoc.
struct ErrorInfo final : base::ErrorDetail {
  ErrorKind kind = ErrorKind::Client;
  uint32_t domain = 0;  // libmongoc's domain (error API version 2)
  uint32_t code = 0;    // the server's code for Server and WriteConcern kinds
  std::string code_name;
  std::vector<std::string> labels;  // the reply's errorLabels
  bson::Raw reply;                  // the server reply, when there was one
};

// An error from libmongoc's error and (optional) reply. Under error API
// version 2, server errors have domain MONGOC_ERROR_SERVER and the server's
// code; labels come from the reply.
base::Error ToError(const bson_error_t& err, const bson_t* reply = nullptr);

// The libmongoc detail of err or of any error it wraps; null when none.
const ErrorInfo* InfoOf(const base::Error& err);

// The server's error code, for server and write-concern errors.
std::optional<int32_t> ServerCode(const base::Error& err);
// "Is this server error <code>?"
bool IsServerError(const base::Error& err, int32_t code);
bool IsServerError(const base::Error& err);
bool IsNetworkError(const base::Error& err);
bool IsServerSelectionError(const base::Error& err);
bool IsAuthError(const base::Error& err);
bool HasLabel(const base::Error& err, std::string_view label);

}  // namespace ferrolt::mongo
