// Verify: a sampled check of a copy. Random _ids of each source collection
// (of any kind) are read back from the source by key, put through the
// transformer as a copy would, and compared byte for byte with the
// destination's document of the same key. Reads only: no lease, no checkpoint, so it may run beside
// a live migration (documents changed meanwhile show up as differences).
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>

#include "migrate/engine.h"
#include "tolmen/errors.h"

namespace ferrolt::migrate {
namespace {

constexpr int64_t kDefaultSample = 1000;
constexpr size_t kMaxMismatches = 100;

}  // namespace

std::string sha(std::span<const uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len < 8) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

base::Status Engine::Verify(const base::Context& ctx, const std::string& collection,
                            int64_t sample_size, VerifyReport& report) {
  report = VerifyReport{};
  report.StartedAt = now();

  std::vector<std::string> collections;
  if (!collection.empty()) {
    collections.push_back(collection);
  } else {
    auto listed = src_->ListCollections(ctx);
    if (!listed) return base::Errorf("list collections: {}", listed.error());
    collections = cfg_.Source.Collections.Apply(*listed);
  }
  if (collections.empty()) return base::Error("no collections to verify");

  const int64_t total = sample_size <= 0 ? kDefaultSample : sample_size;
  // Clamped, not narrowed: a sample size past what an int holds would wrap.
  const int per_collection = static_cast<int>(std::clamp<int64_t>(
      total / static_cast<int64_t>(collections.size()), 1, std::numeric_limits<int>::max()));

  std::mt19937_64 rng{std::random_device{}()};
  const auto appendMismatch = [&](Mismatch m) {
    if (report.Mismatches.size() < kMaxMismatches) report.Mismatches.push_back(std::move(m));
  };
  for (const std::string& coll : collections) {
    auto keys = src_->SampleKeys(ctx, coll, per_collection);
    if (!keys) {
      if (auto st = ctx.Err(); !st) return st;
      // The others are still checked; the report says which was not, and why.
      report.Unchecked.push_back(UncheckedCollection{coll, keys.error().Text()});
      continue;
    }
    std::shuffle(keys->begin(), keys->end(), rng);
    for (const mongoid::DocID& key : *keys) {
      // Once the pass is cancelled every probe fails, and a report of
      // failed probes with no mismatch would read as a passing check.
      if (auto st = ctx.Err(); !st) return st;
      ++report.SampleSize;
      auto found = src_->Get(ctx, coll, key);
      if (!found) {
        if (auto st = ctx.Err(); !st) return st;
        log_.Warn("verify: source probe failed", {{"collection", coll}, {"err", found.error()}});
        ++report.Errors;
        continue;
      }
      if (!found->has_value()) continue;  // deleted since it was sampled
      auto expected = transformer_->Transform(**found);
      if (!expected) {
        ++report.Errors;
        continue;
      }
      const auto [database, target] = transformer_->DestinationLocator(coll);
      auto stored = dst_->Get(ctx, database, target, expected->Key);
      if (!stored) {
        if (auto st = ctx.Err(); !st) return st;
        if (base::Is(stored.error(), tolmen::ErrNotFound)) {
          ++report.MissingInDest;
          appendMismatch(Mismatch{coll, expected->Key.String(), "missing in destination", "", ""});
        } else {
          ++report.Errors;
        }
        continue;
      }
      const auto want = expected->BSON.bytes();
      const auto got = stored->bytes();
      if (std::ranges::equal(want, got)) {
        ++report.Matched;
        continue;
      }
      ++report.Mismatched;
      appendMismatch(
          Mismatch{coll, expected->Key.String(), "document differs", sha(want), sha(got)});
    }
  }
  if (auto st = ctx.Err(); !st) return st;
  report.FinishedAt = now();
  return base::OkStatus();
}

}  // namespace ferrolt::migrate
