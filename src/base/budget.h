// Budget: units (bytes, say) that a producer takes before it hands a piece
// of work on and its consumer gives back once the piece is done, so that
// what is in flight between them stays under a bound whatever the size of
// each piece, where a queue bounded by count would let large pieces
// multiply.
//
// Thread-safety: any thread may take and give back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace ferrolt::base {

class Budget {
 public:
  explicit Budget(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // What taking n takes: n, or the whole capacity for a piece larger than
  // it, which then waits for everything else to come back and still
  // passes.
  size_t Cost(size_t n) const { return n < capacity_ ? n : capacity_; }

  // Takes Cost(n) units without waiting; false when they are not free.
  bool TryTake(size_t n);
  // Takes Cost(n) units, waiting until they are free or ctx ends (its
  // error, nothing taken).
  Status Take(const Context& ctx, size_t n);
  // Gives back units taken: the sum of the Costs of what was taken.
  void Give(size_t units);

  size_t InUse() const;
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;  // guarded by mu_
};

}  // namespace ferrolt::base
