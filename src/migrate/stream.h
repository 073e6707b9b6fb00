// What the stream phase's batcher hands to its writers: changes numbered in
// stream order, each a destination write with the resume token that follows
// it, and the routing of a document key to its writer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bson/raw.h"
#include "encoding/write_op.h"
#include "migrate/watermark.h"

namespace ferrolt::migrate {

struct seqOp {
  int64_t seq = 0;  // from 1, in stream order
  encoding::WriteOp op;
  bson::Raw token;  // the change's resume token
  // The document's identity as the destination compares _ids
  // (mongoid::Identity): what routes and collapses changes.
  std::string identity;
  // What it holds of the stream's byte budget, given back once written.
  size_t held = 0;
};

// Operations of one writer, in ascending seq order.
using streamBatch = std::vector<seqOp>;

// Marks every change a collapsed upsert stands for.
void markAll(std::span<const seqOp* const> group, watermark& wm);

// The writer (0 to n-1) that owns a document: the 32-bit FNV-1a hash of its
// identity's bytes modulo n, so that _ids the destination holds equal (7 and
// 7.0) share a writer and keep their order. Database and collection do not
// enter the hash.
uint32_t shardForKey(std::span<const uint8_t> key, uint32_t n);

}  // namespace ferrolt::migrate
