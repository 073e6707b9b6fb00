// The fixed shape of every change stream the reader opens.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "bson/doc.h"
#include "bson/raw.h"

namespace ferrolt::mongodb {

// {pipeline: [{$project: {_id, operationType, ns, documentKey, fullDocument,
// wallTime}}]}: no $match, so every operation type of the database arrives.
bson::Doc changeStreamPipeline();

// The watch options, in order: fullDocument "updateLookup", batchSize,
// maxAwaitTimeMS 1000, and resumeAfter only when token is not empty.
bson::Doc changeStreamOptions(int32_t batch_size, const bson::Raw& token);

// err turned into ErrResumeTokenLost (wrapping it) when it says the resume
// position is gone; unchanged otherwise.
base::Error streamError(base::Error err);

}  // namespace ferrolt::mongodb
