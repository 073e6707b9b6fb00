/*
 * Holds the settings of four named fail points and decides, event by event, whether each one
 * triggers. Configure checks a configureFailPoint command and stores the parsed mode plus, for
 * failCommand and failDocumentWrite, the data that says what to match and which fault to build.
 * The On... methods consult that state: they test whether the event matches, then let FireLocked
 * apply the mode and count the hit. All of this state is shared under mu_, which every method
 * whose name ends in Locked expects its caller to hold already.
 */
#include "devserver/failpoints.h"

#include <fmt/format.h>

#include <algorithm>

namespace ferrolt::devserver {
namespace {

// The array is walked like a document, one element per entry. Elements that are not strings are
// skipped, and an empty array matches nothing.
bool StringInArray(const Value& array, std::string_view s) {
  DocIter it(array.data);
  while (auto e = it.Next()) {
    if (e->value.type == bsontype::kString && e->value.AsString() == s) return true;
  }
  return false;
}

// A missing field passes, so this only rejects a field that is present with the wrong shape.
// Callers that need the field must test for it themselves.
Outcome<void> CheckStringArray(std::string_view data, std::string_view field) {
  auto v = Lookup(data, field);
  if (!v) return {};
  if (!v->IsArray()) return Fail(code::kTypeMismatch, fmt::format("{} must be an array", field));
  DocIter it(v->data);
  while (auto e = it.Next()) {
    if (e->value.type != bsontype::kString) {
      return Fail(code::kTypeMismatch, fmt::format("{} must hold strings", field));
    }
  }
  return {};
}

// When numeric is true the type argument is ignored and any number type is accepted, which is why
// those callers pass 0. A missing field passes here too.
Outcome<void> CheckType(std::string_view data, std::string_view field, bool numeric, uint8_t type) {
  auto v = Lookup(data, field);
  if (!v) return {};
  if (numeric ? !v->IsNumber() : v->type != type) {
    return Fail(code::kTypeMismatch,
                fmt::format("failpoint data field {} has the wrong type", field));
  }
  return {};
}

}  // namespace

// The comparison is exact and case-sensitive, so "Insert" does not count as a write.
bool IsWriteCommand(std::string_view name) {
  return name == "insert" || name == "update" || name == "delete" || name == "bulkWrite" ||
         name == "findAndModify" || name == "create" || name == "drop" || name == "dropDatabase" ||
         name == "createIndexes" || name == "dropIndexes" || name == "renameCollection";
}

// Accepts either a bare string or an object with a single field, such as {times: 2}. An empty
// object and one like {times: 1, skip: 1} are both rejected, since the second Next() must find
// nothing.
Outcome<FailPoints::ModeState> FailPoints::ParseMode(const Value& mode) {
  ModeState m;
  if (mode.type == bsontype::kString) {
    if (mode.AsString() == "alwaysOn") {
      m.kind = ModeState::kAlwaysOn;
      return m;
    }
    if (mode.AsString() == "off") return m;
    return Fail(code::kBadValue, fmt::format("unknown failpoint mode: {}", mode.AsString()));
  }
  if (!mode.IsDocument()) return Fail(code::kTypeMismatch, "'mode' must be a string or an object");
  DocIter it(mode.data);
  auto e = it.Next();
  if (!e || it.Next()) return Fail(code::kBadValue, "'mode' object must have exactly one field");
  if (e->key == "times" || e->key == "skip") {
    auto n = e->value.AsExactInt64();
    if (!e->value.IsNumber() || !n || *n < 0) {
      return Fail(code::kBadValue, fmt::format("'{}' must be a non-negative integer", e->key));
    }
    // FireLocked fires before it notices that a times count has run out, so {times: 0} has to
    // become kOff here or it would fire once. {skip: 0} needs no such case: it fires from the
    // first event.
    m.kind = e->key == "times" ? (*n == 0 ? ModeState::kOff : ModeState::kTimes) : ModeState::kSkip;
    m.n = *n;
    return m;
  }
  if (e->key == "activationProbability") {
    double p = e->value.AsDouble();
    if (!e->value.IsNumber() || p < 0 || p > 1) {
      return Fail(code::kBadValue, "activationProbability must be a number between 0 and 1");
    }
    m.kind = ModeState::kProbability;
    m.probability = p;
    return m;
  }
  return Fail(code::kBadValue, fmt::format("unknown failpoint mode: {}", e->key));
}

// Returns how often the fail point had fired before this command. All validation comes before the
// lock is taken and the state is written, so a rejected command leaves the earlier configuration
// working.
Outcome<int64_t> FailPoints::Configure(std::string_view command) {
  auto name = Lookup(command, "configureFailPoint");
  if (!name || name->type != bsontype::kString) {
    return Fail(code::kTypeMismatch, "configureFailPoint must name a fail point");
  }
  auto mode_value = Lookup(command, "mode");
  if (!mode_value) return Fail(code::kBadValue, "configureFailPoint needs a 'mode'");
  auto mode = ParseMode(*mode_value);
  if (!mode) return std::unexpected(mode.error());
  auto data_value = Lookup(command, "data");
  // Without usable data, an empty BSON document stands in: a four-byte length of 5 and a closing
  // zero. The explicit size is needed because the literal contains zero bytes and would otherwise
  // be cut after the first.
  std::string data = data_value && data_value->IsDocument() ? std::string(data_value->data)
                                                            : std::string("\x05\0\0\0\0", 5);
  if (data_value && !data_value->IsDocument()) {
    return Fail(code::kTypeMismatch, "'data' must be an object");
  }

  if (name->AsString() == "failCommand") {
    // Switching off needs no failCommands, but any data that is sent still goes through the type
    // checks below.
    if (mode->kind != ModeState::kOff) {
      auto cmds = Lookup(data, "failCommands");
      if (!cmds) return Fail(code::kBadValue, "failCommand needs data.failCommands");
    }
    // Every check runs while the list is built, and the first failure in list order is the one
    // reported. OnCommand and OnWrite rely on these checks and read the fields without testing
    // their types again.
    for (auto check : {CheckStringArray(data, "failCommands"),
                       CheckStringArray(data, "errorLabels"), CheckType(data, "errorCode", true, 0),
                       CheckType(data, "closeConnection", false, bsontype::kBool),
                       CheckType(data, "blockConnection", false, bsontype::kBool),
                       CheckType(data, "blockTimeMS", true, 0),
                       CheckType(data, "writeConcernError", false, bsontype::kDocument),
                       CheckType(data, "appName", false, bsontype::kString),
                       CheckType(data, "namespace", false, bsontype::kString)}) {
      if (!check) return std::unexpected(check.error());
    }
    std::lock_guard lk(mu_);
    const int64_t before = ReplaceModeLocked(fail_command_, *mode);
    fail_command_data_ = std::move(data);
    return before;
  }
  if (name->AsString() == "failDocumentWrite") {
    // Stays empty when the mode is off, which OnWrite also treats as disabled. Otherwise the
    // filter is compiled once here, so a bad one is reported to whoever configures it and not at
    // write time.
    std::optional<Matcher> filter;
    if (mode->kind != ModeState::kOff) {
      auto f = Lookup(data, "filter");
      if (!f || !f->IsDocument())
        return Fail(code::kBadValue, "failDocumentWrite needs data.filter");
      auto m = Matcher::Compile(f->data);
      if (!m) return std::unexpected(m.error());
      filter = std::move(*m);
      auto c = Lookup(data, "errorCode");
      if (!c || !c->IsNumber())
        return Fail(code::kBadValue, "failDocumentWrite needs data.errorCode");
    }
    for (auto check :
         {CheckStringArray(data, "operations"), CheckType(data, "errmsg", false, bsontype::kString),
          CheckType(data, "namespace", false, bsontype::kString)}) {
      if (!check) return std::unexpected(check.error());
    }
    std::lock_guard lk(mu_);
    const int64_t before = ReplaceModeLocked(fail_write_, *mode);
    fail_write_data_ = std::move(data);
    fail_write_filter_ = std::move(filter);
    return before;
  }
  if (name->AsString() == "maxTimeAlwaysTimeOut") {
    std::lock_guard lk(mu_);
    return ReplaceModeLocked(max_time_always_, *mode);
  }
  if (name->AsString() == "majorityCommitLag") {
    std::lock_guard lk(mu_);
    return ReplaceModeLocked(majority_lag_, *mode);
  }
  return Fail(code::kBadValue, fmt::format("Unknown fail point: {}", name->AsString()));
}

// The fired count survives a mode change. After three hits, switching off returns 3, and so does
// the next configuration if nothing fired in between.
int64_t FailPoints::ReplaceModeLocked(ModeState& state, const ModeState& mode) {
  const int64_t before = state.fired;
  state = mode;
  state.fired = before;
  return before;
}

// Asking is itself an event: each call uses up one step of a times or skip count, so call it once
// per decision.
bool FailPoints::OnMajorityLag() {
  std::lock_guard lk(mu_);
  return FireLocked(majority_lag_);
}

bool FailPoints::OnTimeLimit() {
  std::lock_guard lk(mu_);
  return FireLocked(max_time_always_);
}

// Call with mu_ held, and only once the event is known to match, because it changes the counters.
// With {times: 2}, n goes 2, 1, 0: two events fire and the second turns the mode off. With {skip:
// 2}, two events pass and all later ones fire.
bool FailPoints::FireLocked(ModeState& m) {
  switch (m.kind) {
    case ModeState::kOff:
      return false;
    case ModeState::kAlwaysOn:
      break;
    case ModeState::kTimes:
      if (--m.n <= 0) m.kind = ModeState::kOff;
      break;
    case ModeState::kSkip:
      if (m.n > 0) {
        --m.n;
        return false;
      }
      break;
    case ModeState::kProbability:
      // The draw lies in [0, 1), so a probability of 0 never fires and 1 always does.
      if (std::uniform_real_distribution<double>(0, 1)(rng_) >= m.probability) return false;
      break;
  }
  ++m.fired;
  return true;
}

std::optional<CommandFault> FailPoints::OnCommand(std::string_view name, std::string_view app_name,
                                                  std::string_view ns) {
  // This command is exempt, so even an alwaysOn fail point that lists it can still be switched
  // off.
  if (name == "configureFailPoint") return std::nullopt;
  std::lock_guard lk(mu_);
  // Tested before any Lookup, since the stored data is filled only by a successful failCommand
  // configuration.
  if (fail_command_.kind == ModeState::kOff) return std::nullopt;
  const std::string& data = fail_command_data_;
  auto cmds = Lookup(data, "failCommands");
  if (!cmds || !StringInArray(*cmds, name)) return std::nullopt;
  if (auto app = Lookup(data, "appName"); app && app->AsString() != app_name) return std::nullopt;
  if (auto n = Lookup(data, "namespace"); n && n->AsString() != ns) return std::nullopt;
  // Comes after all the match tests, so commands that don't match use up no times or skip count
  // and leave fired unchanged.
  if (!FireLocked(fail_command_)) return std::nullopt;

  CommandFault f;
  if (auto block = Lookup(data, "blockConnection"); block && block->AsBool()) {
    auto ms = Lookup(data, "blockTimeMS");
    // Only the delay is reported. Nothing sleeps here, so mu_ is not held for that time. A missing
    // blockTimeMS gives 0.
    f.block_ms = ms ? static_cast<int64_t>(ms->AsDouble()) : 0;
  }
  if (auto close = Lookup(data, "closeConnection"); close && close->AsBool()) f.close = true;
  if (auto c = Lookup(data, "errorCode")) {
    ServerError e;
    e.code = static_cast<int32_t>(c->AsDouble());
    e.message = "Failing command via 'failCommand' failpoint";
    if (auto labels = Lookup(data, "errorLabels")) {
      // Lets the caller tell an empty errorLabels array from an absent one, as both leave the
      // label list empty.
      f.labels_given = true;
      DocIter it(labels->data);
      while (auto l = it.Next()) e.labels.emplace_back(l->value.AsString());
    }
    f.error = std::move(e);
  } else if (auto labels = Lookup(data, "errorLabels")) {
    f.labels_given = true;
  }
  // Independent of errorCode, so one fault can carry both. The bytes are copied because the stored
  // data may be replaced once the lock is released.
  if (auto wce = Lookup(data, "writeConcernError")) f.write_concern_error = std::string(wce->data);
  return f;
}

std::optional<ServerError> FailPoints::OnWrite(std::string_view op, std::string_view ns,
                                               const Value& id) {
  std::lock_guard lk(mu_);
  if (fail_write_.kind == ModeState::kOff || !fail_write_filter_) return std::nullopt;
  const std::string& data = fail_write_data_;
  if (auto ops = Lookup(data, "operations"); ops && !StringInArray(*ops, op)) return std::nullopt;
  if (auto n = Lookup(data, "namespace"); n && n->AsString() != ns) return std::nullopt;
  // The filter sees a document holding only _id, not the document being written. As in OnCommand,
  // a mismatch returns before anything is counted.
  if (!fail_write_filter_->Matches(SingleElementDoc("_id", id))) return std::nullopt;
  if (!FireLocked(fail_write_)) return std::nullopt;
  ServerError e;
  // Dereferenced without a test because Configure refuses to enable this fail point unless
  // errorCode is present and numeric.
  e.code = static_cast<int32_t>(Lookup(data, "errorCode")->AsDouble());
  auto msg = Lookup(data, "errmsg");
  e.message =
      msg ? std::string(msg->AsString())
          : fmt::format("Failing write of _id {} via 'failDocumentWrite' failpoint", ShellText(id));
  return e;
}

}  // namespace ferrolt::devserver
