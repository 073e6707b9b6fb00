// Decoding what the source sends: _id values handed to range planning, and
// change-stream events.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "mongodb/change_event.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::mongodb {

// The top-level _id of a raw document. Only kinds that can bound a range are
// accepted: string, ObjectId, int32, double, int64, binary. Fails with
// ErrTransformFailed when the bytes cannot be decoded or have no _id, and
// with ErrUnsupportedType (naming the type) for any other kind.
base::Result<mongoid::MongoID> decodeID(std::span<const uint8_t> raw);

// A change-stream event (the fields the fixed $project stage keeps), with its
// document key and full document copied out. ResumeToken is left for the
// caller, who takes it from the stream.
base::Result<ChangeEvent> decodeChangeEvent(std::span<const uint8_t> raw);

// True when err says the stream's position has fallen off the oplog: its
// text (in any case) names ChangeStreamHistoryLost or says the resume of
// change stream "was not possible", or it is a server error with code 286
// (ChangeStreamHistoryLost), 280 (ChangeStreamFatalError) or 136
// (CappedPositionLost), or with one of those code names.
bool isOplogWindowLost(const base::Error& err);

}  // namespace ferrolt::mongodb
