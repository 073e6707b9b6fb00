// Acquisition tokens of the run lease and of range claims.
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "checkpoint/lease.h"

namespace ferrolt::checkpoint {
namespace {

constexpr size_t kTokenBytes = 16;

}  // namespace

base::Status osRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
    // carries on from done until the span is full; an empty span makes no call.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::OkStatus();
}

base::Result<std::string> newLeaseToken(const RandomSource& random) {
  std::array<uint8_t, kTokenBytes> bytes{};
  if (auto st = random(bytes); !st) return base::Errorf("generate lease token: {}", st.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    // The high four bits go first, so 0xa3 becomes "a3" and 16 bytes give 32 digits.
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0xf]);
  }
  return token;
}

}  // namespace ferrolt::checkpoint
