/*
 * Completes and checks a configuration that has already been filled in. ApplyDefaults copies
 * values into empty fields that follow others, and must run before validation, because validation
 * refuses checkpoint settings that are still empty. The checks only look at the text of the
 * fields, and each returns the first problem it meets.
 */
#include "config/config.h"

#include <string_view>

#include "base/strings.h"
#include "config/vocabulary.h"

namespace ferrolt::config {
namespace {

// A value already set is kept, and following an empty value leaves the field empty.
void FollowIfEmpty(std::string& field, const std::string& followed) {
  if (field.empty()) field = followed;
}

// The checkpoint store and the destination are both reached through the
// proxy, which only speaks the MongoDB wire protocol.
base::Status requireProxyURI(std::string_view field, std::string_view uri) {
  if (uri.starts_with("mongodb://") || uri.starts_with("mongodb+srv://")) return base::OkStatus();
  std::string_view scheme = "(no scheme)";
  if (const size_t pos = uri.find("://"); pos != std::string_view::npos) {
    scheme = uri.substr(0, pos);
  }
  return base::Errorf(
      "{} must be a mongodb:// URI pointing at the morrant-tolmen proxy, got scheme {}", field,
      base::Quote(scheme));
}

base::Error requireFollowed(std::string_view field, std::string_view followed) {
  return base::Errorf("{} required (set it, or {} for it to follow)", field, followed);
}

base::Status validateSource(const SourceConfig& s) {
  if (s.URI.empty()) return base::Error("source.uri required");
  if (s.Database.empty()) return base::Error("source.database required");
  return base::OkStatus();
}

base::Status validateDestination(const DestinationConfig& d) {
  if (d.URI.empty()) return base::Error("destination.uri required");
  return requireProxyURI("destination.uri", d.URI);
}

base::Status validateSnapshot(const SnapshotConfig& s) {
  if (Contains(PartitionStrategies, s.PartitionStrategy)) return base::OkStatus();
  return base::Errorf("snapshot.partition_strategy must be {}, got {}", Values(PartitionStrategies),
                      base::Quote(s.PartitionStrategy));
}

}  // namespace

void Config::ApplyDefaults() {
  // Must come before the checkpoint database below, which follows this field: with only the source
  // database set to "shop", both end up as "shop".
  FollowIfEmpty(Destination.Database, Source.Database);
  FollowIfEmpty(Checkpoint.URI, Destination.URI);
  // Each field follows on its own, so a checkpoint URI set separately still takes the
  // destination's user name when its own is empty.
  FollowIfEmpty(Checkpoint.Username, Destination.Username);
  FollowIfEmpty(Checkpoint.Password, Destination.Password);
  FollowIfEmpty(Checkpoint.Database, Destination.Database);
}

base::Status Config::Validate() const {
  if (auto s = validateSource(Source); !s) return s;
  if (auto s = validateDestination(Destination); !s) return s;
  if (auto s = ValidateForCheckpoint(); !s) return s;
  return validateSnapshot(Snapshot);
}

base::Status Config::ValidateForCheckpoint() const {
  // Names both settings, as in "checkpoint-uri required (set it, or destination-uri for it to
  // follow)", because filling either one resolves it.
  if (Checkpoint.URI.empty()) return requireFollowed("checkpoint-uri", "destination-uri");
  if (auto s = requireProxyURI("checkpoint-uri", Checkpoint.URI); !s) return s;
  if (Checkpoint.Database.empty())
    return requireFollowed("checkpoint-database", "destination-database");
  return base::OkStatus();
}

}  // namespace ferrolt::config
