// Which files and directories the code under test flushes to stable
// storage. The test program stands in for fsync: every call is passed on to
// the real one, and while a SyncSpy lives the path behind each descriptor is
// noted first.
#pragma once

#include <string>
#include <vector>

namespace ferrolt::deadletter::testing {

class SyncSpy {
 public:
  SyncSpy();
  ~SyncSpy();
  SyncSpy(const SyncSpy&) = delete;
  SyncSpy& operator=(const SyncSpy&) = delete;

  // Canonical paths, in call order; the list is emptied.
  std::vector<std::string> Take();
};

}  // namespace ferrolt::deadletter::testing
