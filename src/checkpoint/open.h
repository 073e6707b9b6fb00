// Open: the checkpoint store for a checkpoint configuration, as the
// composition root wants it. It connects but creates nothing: callers run
// Init before use and Close when done.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "checkpoint/store.h"
#include "config/config.h"

namespace ferrolt::checkpoint {

base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx,
                                          const config::CheckpointConfig& cfg);

}  // namespace ferrolt::checkpoint
