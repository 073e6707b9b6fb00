// TEMPORARY: stands in for the migration service until the engine is built.
// Every operation fails, saying so. Delete this file pair when the engine's
// service replaces it in New.
#pragma once

#include <memory>

#include "migrate/operations.h"

namespace ferrolt::cli {

std::shared_ptr<migrate::Operations> newUnbuiltService();

}  // namespace ferrolt::cli
