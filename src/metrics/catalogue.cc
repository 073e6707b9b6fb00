/*
 * Maps exposed metric names to their help text through a fixed table that is searched from the
 * top.
 */
#include "metrics/catalogue.h"

#include <array>
#include <utility>

namespace ferrolt::metrics {
namespace {

// Names are in exposed form, with underscores, because the Prometheus emitter replaces dots before
// it looks a name up; an entry spelled with dots would not be found for such a metric. The array
// size is written out, so it must grow with the table: a seventeenth entry does not compile until
// the 16 is raised.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kHelp{{
    {"ferrolt_checkpoint_writes_total", "Checkpoint records written to the checkpoint store."},
    {"ferrolt_checkpoint_flush_failures_total",
     "Checkpoint flushes that failed; five in a row stop the run."},
    {"ferrolt_checkpoint_flush_seconds",
     "How long each checkpoint flush that had progress to write took."},
    {"ferrolt_dlq_total", "Documents and changes recorded in the dead-letter file."},
    {"ferrolt_snapshot_docs_total",
     "Documents the snapshot copied to the destination (duplicates included)."},
    {"ferrolt_snapshot_duplicates_total",
     "Documents the snapshot found already on the destination."},
    {"ferrolt_snapshot_progress_ratio", "Share of a collection's snapshot ranges that are done."},
    {"ferrolt_snapshot_retries_total", "Snapshot write attempts retried after a retryable error."},
    {"ferrolt_snapshot_bulk_failures_total",
     "Snapshot bulk insert commands the destination refused as a whole."},
    {"ferrolt_stream_events_total",
     "Changes of collections in scope read from the change stream, dead-lettered ones included."},
    {"ferrolt_stream_lag_seconds",
     "Age on the source of the oldest change read but not yet applied; 0 when none is pending."},
    {"ferrolt_stream_pending_changes", "Changes read from the source and not yet applied."},
    {"ferrolt_stream_applied_timestamp_seconds",
     "Source time (Unix seconds) up to which every change is applied to the destination."},
    {"ferrolt_stream_retries_total", "Stream write attempts retried after a retryable error."},
    {"ferrolt_stream_ddl_total",
     "Collections dropped or renamed on the destination as the source's stream did."},
    {"ferrolt_stream_bulk_failures_total",
     "Stream bulk write commands the destination refused as a whole."},
}};

}  // namespace

// The match is exact and case-sensitive. The result views a string literal, so it stays valid for
// the life of the program. An unknown name is not an error: the metric is still registered, with
// empty help.
std::string_view HelpFor(std::string_view exposed_name) {
  for (const auto& [name, help] : kHelp) {
    if (name == exposed_name) return help;
  }
  return "";
}

}  // namespace ferrolt::metrics
