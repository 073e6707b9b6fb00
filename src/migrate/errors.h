// The engine's sentinel errors; callers compare them with base::Is.
#pragma once

#include "base/error.h"

namespace ferrolt::migrate {

inline const base::Error ErrUnknownPhase = base::NewSentinel("unknown migration phase");
inline const base::Error ErrSourceClusterMismatch =
    base::NewSentinel("checkpoint refers to a different source cluster");
inline const base::Error ErrContractVersionMismatch =
    base::NewSentinel("checkpoint contract version differs from running binary");
// Some range of an admitted collection is not done at the end of the snapshot.
inline const base::Error ErrSnapshotIncomplete = base::NewSentinel("snapshot has uncopied ranges");
inline const base::Error ErrNoResult =
    base::NewSentinel("destination returned no result for a single-document write");

}  // namespace ferrolt::migrate
