/*
 * Interposes fsync for the test program and records the path behind each descriptor it is given. A
 * spy's constructor creates the shared list, fsync appends to it while it exists, Take swaps its
 * contents out, and the destructor deletes it. One mutex guards both the pointer and the list.
 */
#include "deadletter/sync_spy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace ferrolt::deadletter::testing {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// Non-null while a spy lives; guarded by Mu().
std::vector<std::string>*& Synced() {
  static std::vector<std::string>* synced = nullptr;
  return synced;
}

std::string PathOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

SyncSpy::SyncSpy() {
  std::lock_guard lk(Mu());
  Synced() = new std::vector<std::string>();
}

SyncSpy::~SyncSpy() {
  std::lock_guard lk(Mu());
  delete Synced();
  Synced() = nullptr;
}

std::vector<std::string> SyncSpy::Take() {
  std::lock_guard lk(Mu());
  std::vector<std::string> out;
  out.swap(*Synced());
  return out;
}

}  // namespace ferrolt::deadletter::testing

// Definitions in the program come before the C library's, so the store's
// calls land here.
extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  {
    // The path lookup may change errno, so the caller's value is put back before the real fsync
    // runs.
    const int saved = errno;
    std::lock_guard lk(ferrolt::deadletter::testing::Mu());
    if (auto* synced = ferrolt::deadletter::testing::Synced()) {
      synced->push_back(ferrolt::deadletter::testing::PathOf(fd));
    }
    errno = saved;
  }
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd);
}
