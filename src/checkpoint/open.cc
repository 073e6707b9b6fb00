/*
 * Builds the tolmen-backed store and hands it out as a plain Store; a construction error passes
 * through with its text unchanged.
 */
#include "checkpoint/open.h"

#include "checkpoint/tolmen_store.h"

namespace ferrolt::checkpoint {

base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx,
                                          const config::CheckpointConfig& cfg) {
  auto store = NewTolmen(ctx, cfg);
  if (!store) return store.error();
  return std::unique_ptr<Store>(std::move(*store));
}

}  // namespace ferrolt::checkpoint
