// Internals of Dial, declared for tests.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ferrolt::tolmen {

// err with its text cleaned of the connection string's password and of the
// password given on its own (both become "xxxxx"). libmongoc may quote what
// it was given in its messages; a cleaned error keeps the libmongoc
// classification but neither its server reply nor the errors it wrapped,
// which could quote the secret too. An error without secrets is returned as
// it is, identity included.
base::Error withoutSecrets(const base::Error& err, std::string_view uri, std::string_view password);

}  // namespace ferrolt::tolmen
