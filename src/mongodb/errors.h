// The source package's sentinel errors; callers compare them with base::Is.
#pragma once

#include "base/error.h"

namespace ferrolt::mongodb {

// A document or change that cannot be mapped; the engine dead-letters it.
inline const base::Error ErrTransformFailed = base::NewSentinel("document transformation failed");
// An _id of a kind that cannot bound a range.
inline const base::Error ErrUnsupportedType =
    base::NewSentinel("bson type unsupported by encoding contract");
// The oplog no longer reaches back to the stored resume position.
inline const base::Error ErrResumeTokenLost =
    base::NewSentinel("change stream resume position no longer available");
// The watched database was dropped (or a watched collection dropped or renamed).
inline const base::Error ErrSourceInvalidated =
    base::NewSentinel("change stream invalidated (source database/collection dropped or renamed)");

}  // namespace ferrolt::mongodb
