// Handshake, authentication, catalogue and administration commands.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "devserver/engine.h"

namespace ferrolt::devserver {
namespace {

// Shifts six bits per character into acc and emits a byte whenever eight or more are pending.
// "QUI=" gives 16, 20 and 8: after 'U' twelve bits are pending and 1044 >> 4 yields 65 ('A'),
// after 'I' ten are pending and the next byte is 66 ('B'), with the last two bits dropped. Any
// character outside the alphabet, whitespace included, gives nullopt; empty input gives an empty
// string, which is not the same as nullopt.
std::optional<std::string> DecodeBase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    int v = val(in[i]);
    if (v < 0) return std::nullopt;
    // acc is never cleared. Old bits fall off the top of the unsigned value, and at most ten low
    // bits are pending at any time, so the mask below picks out just the new byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Once padding starts, nothing but '=' may follow, so "QQ=A" is refused.
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return std::nullopt;
  }
  return out;
}

// Compares secrets without an early exit, so timing tells nothing.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The loop runs over the longer length and reads zero past the end of the shorter string. The
  // length difference must therefore be put into diff first: without it "a" and "a\0" would
  // compare equal.
  size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

// Built once, on the first call, with the thread-safe initialisation of a local static, and shared
// by reference from then on. The _id index is not held in Collection::indexes, which is why the
// listings add this spec themselves and the index counts in this file add one.
const std::string& IdIndexSpec() {
  static const std::string spec = [] {
    DocBuilder b;
    b.AppendInt32("v", 2);
    b.BeginDocument("key");
    b.AppendInt32("_id", 1);
    b.End();
    b.AppendString("name", "_id_");
    return b.Finish();
  }();
  return spec;
}

// A malformed PLAIN payload and wrong credentials both end in this one error, so the reply does
// not reveal which check failed.
ServerError AuthFailed() {
  return ServerError{code::kAuthenticationFailed, "Authentication failed.", {}, {}};
}

}  // namespace

// Describes the server to the client. The fields that depend on the mode come in the middle: a
// replica set names itself as sole host and primary and reports its last write, a sharded setup
// sends just a marker, and any other mode adds neither.
Outcome<void> Engine::CmdHello(const Command& cmd, DocBuilder& r) {
  if (auto client = Lookup(cmd.body, "client"); client && client->IsDocument()) {
    // The first non-empty application name sticks for the connection; a later hello carrying
    // another name leaves it alone.
    if (auto app = LookupPath(client->data, "application.name");
        app && app->type == bsontype::kString && cmd.session->app_name.empty()) {
      cmd.session->app_name = std::string(app->AsString());
    }
  }
  r.AppendBool("helloOk", true);
  r.AppendBool("isWritablePrimary", true);
  r.AppendBool("ismaster", true);
  if (options_.mode == Mode::kReplicaSet) {
    r.BeginArray("hosts");
    r.AppendString("", address_);
    r.End();
    r.AppendString("setName", options_.set_name);
    r.AppendInt32("setVersion", 1);
    r.AppendBool("secondary", false);
    r.AppendString("primary", address_);
    r.AppendString("me", address_);
    // The explicit length of 12 is needed because the literal contains NUL bytes: without it the
    // string would end after the first four bytes, too short for an ObjectId.
    r.AppendObjectId("electionId", std::string("\x7f\xff\xff\xff\0\0\0\0\0\0\0\x01", 12));
    // As a replica-set member reports it; with no secondaries to wait for,
    // every write is majority-committed as it is made.
    uint64_t ts = 0;
    {
      // The lock covers just the read of the timestamp; the reply is built after it is released.
      std::lock_guard lk(store_.mu());
      ts = store_.LastTsLocked();
    }
    // The packed timestamp holds seconds in the high 32 bits and a counter in the low 32. For
    // 0x0000006400000003 the seconds are 100 and the counter is 3.
    const auto t = static_cast<uint32_t>(ts >> 32);
    // Under majorityCommitLag the newest write is not majority-committed yet.
    const uint64_t majority = ts > 0 && failpoints_.OnMajorityLag() ? ts - 1 : ts;
    r.BeginDocument("lastWrite");
    // With the lag active, majorityOpTime is one below opTime in packed form, for example (100, 2)
    // against (100, 3). A store without writes has ts 0, which stays 0 in both because the
    // subtraction is guarded against wrapping round.
    for (const auto& [which, at] :
         {std::pair{"opTime", ts}, std::pair{"majorityOpTime", majority}}) {
      r.BeginDocument(which);
      r.AppendTimestamp("ts", static_cast<uint32_t>(at >> 32), static_cast<uint32_t>(at));
      r.AppendInt64("t", 1);
      r.End();
    }
    // The seconds are widened to 64 bits before the multiplication, since current epoch seconds
    // times 1000 do not fit in 32 bits.
    r.AppendDateTime("lastWriteDate", static_cast<int64_t>(t) * 1000);
    r.AppendDateTime("majorityWriteDate", static_cast<int64_t>(t) * 1000);
    r.End();
  } else if (options_.mode == Mode::kSharded) {
    // Drivers recognise a sharded cluster's router by this exact string.
    r.AppendString("msg", "isdbgrid");
  }
  r.AppendInt32("maxBsonObjectSize", static_cast<int32_t>(options_.max_bson_object_size));
  r.AppendInt32("maxMessageSizeBytes", kMaxMessageSizeBytes);
  r.AppendInt32("maxWriteBatchSize", 100000);
  r.AppendDateTime("localTime", NowMillis());
  r.AppendInt32("logicalSessionTimeoutMinutes", 30);
  r.AppendInt32("connectionId", static_cast<int32_t>(cmd.session->connection_id));
  r.AppendInt32("minWireVersion", 0);
  // Drivers decide from this range which protocol features to use, so raising the maximum tells
  // them they may send whatever the newer version brings.
  r.AppendInt32("maxWireVersion", 25);
  r.AppendBool("readOnly", false);
  return {};
}

Outcome<void> Engine::CmdPing(const Command&, DocBuilder&) { return {}; }

Outcome<void> Engine::CmdBuildInfo(const Command&, DocBuilder& r) {
  // The version is given as text here and as numbers in versionArray below; the two have to be
  // changed together.
  r.AppendString("version", "8.0.0");
  r.AppendString("gitVersion", "devserver");
  r.BeginArray("versionArray");
  for (int v : {8, 0, 0, 0}) r.AppendInt32("", v);
  r.End();
  r.AppendInt32("bits", 64);
  r.AppendBool("debug", false);
  r.AppendInt32("maxBsonObjectSize", static_cast<int32_t>(options_.max_bson_object_size));
  r.BeginArray("storageEngines");
  r.AppendString("", "devserver-memory");
  r.End();
  return {};
}

// Accepted without effect: cursors opened under the sessions named are not touched here.
Outcome<void> Engine::CmdEndSessions(const Command&, DocBuilder&) { return {}; }

// Runs the whole PLAIN exchange in one step. The payload is decoded, split and checked, and on
// success the session is marked authenticated and the reply says done, so the client has no second
// message to send.
Outcome<void> Engine::CmdSaslStart(const Command& cmd, DocBuilder& r) {
  auto mech = Lookup(cmd.body, "mechanism");
  if (!mech || mech->type != bsontype::kString) {
    return Fail(code::kBadValue, "saslStart needs a mechanism");
  }
  if (mech->AsString() != "PLAIN") {
    return Fail(code::kMechanismUnavailable,
                fmt::format("Received authentication for mechanism {} which is unknown or not "
                            "enabled",
                            mech->AsString()));
  }
  auto payload = Lookup(cmd.body, "payload");
  std::optional<std::string> raw;
  if (payload && payload->type == bsontype::kString) {
    raw = DecodeBase64(payload->AsString());
  } else if (payload && payload->type == bsontype::kBinary) {
    // The data of a BSON binary value starts with a four-byte length and a one-byte subtype, so
    // the payload itself begins at offset 5.
    raw = std::string(payload->data.substr(5));
  }
  if (!raw) return Fail(code::kBadValue, "saslStart payload must be base64 text or binary");
  // PLAIN: authzid NUL authcid NUL password.
  size_t a = raw->find('\0');
  // For "\0ann\0pw" a is 0 and b is 4, which gives an empty authzid, the user "ann" and the
  // password "pw". If the first NUL is missing, b becomes npos too, so the single check below
  // covers both malformed cases. Everything after the second NUL belongs to the password, further
  // NULs included.
  size_t b = a == std::string::npos ? a : raw->find('\0', a + 1);
  if (b == std::string::npos) return std::unexpected(AuthFailed());
  std::string_view authz = std::string_view(*raw).substr(0, a);
  std::string_view user = std::string_view(*raw).substr(a + 1, b - a - 1);
  std::string_view password = std::string_view(*raw).substr(b + 1);
  // An empty configured user means no login can succeed here. The command must be sent to
  // $external, and an authorization identity is accepted only when it is empty or repeats the
  // user, so one user cannot act as another.
  bool ok = !options_.user.empty() && cmd.db == "$external" && user == options_.user &&
            (authz.empty() || authz == user);
  // Always compare the password, so a wrong user costs the same time.
  bool pw_ok = ConstantTimeEqual(password, options_.password);
  if (!ok || !pw_ok) {
    // The log entry carries the attempted user name and the connection, but not the password.
    options_.logger.Info("authentication failed",
                         {{"user", user}, {"connection_id", cmd.session->connection_id}});
    return std::unexpected(AuthFailed());
  }
  cmd.session->authenticated = true;
  r.AppendInt32("conversationId", 1);
  r.AppendBool("done", true);
  r.AppendBinary("payload", 0, "");
  return {};
}

// saslStart either finishes or fails in a single round, so there is never an open conversation for
// this command to continue.
Outcome<void> Engine::CmdSaslContinue(const Command&, DocBuilder&) {
  return Fail(code::kProtocolError, "No SASL session state found");
}

// Computes sizes on the spot by adding up the stored documents, with the store lock held for the
// whole walk. The filter is compiled before the lock is taken, so a bad one fails without touching
// the store.
Outcome<void> Engine::CmdListDatabases(const Command& cmd, DocBuilder& r) {
  auto name_only = Lookup(cmd.body, "nameOnly");
  bool names = name_only && name_only->Truthy();
  std::optional<Matcher> filter;
  if (auto f = Lookup(cmd.body, "filter"); f && f->IsDocument()) {
    auto m = Matcher::Compile(f->data);
    if (!m) return std::unexpected(m.error());
    filter = std::move(*m);
  }
  std::vector<std::string> entries;
  int64_t total = 0;
  {
    std::lock_guard lk(store_.mu());
    for (const auto& [name, db] : store_.DatabasesLocked()) {
      int64_t size = 0;
      for (const auto& [cname, c] : db.collections) {
        for (const auto& [id, doc] : c.docs) size += static_cast<int64_t>(doc->size());
      }
      // Added before the filter is applied, so totalSize also covers databases that the filter
      // leaves out of the list.
      total += size;
      DocBuilder e;
      e.AppendString("name", name);
      if (!names) {
        e.AppendInt64("sizeOnDisk", size);
        e.AppendBool("empty", size == 0);
      }
      std::string doc = e.Finish();
      // The filter runs against the entry as it will be returned. With nameOnly set the entry has
      // just a name, so a condition on sizeOnDisk or empty finds no such field.
      if (filter && !filter->Matches(doc)) continue;
      entries.push_back(std::move(doc));
    }
  }
  r.BeginArray("databases");
  for (const std::string& e : entries) r.AppendDocument("", e);
  r.End();
  if (!names) {
    r.AppendInt64("totalSize", total);
    // Integer division rounds down, so 1,500,000 bytes are reported as 1.
    r.AppendInt64("totalSizeMb", total / (1024 * 1024));
  }
  return {};
}

// Gathers the matching entries into a cursor and lets AppendCursorReply send the first batch and
// keep the rest.
Outcome<void> Engine::CmdListCollections(const Command& cmd, DocBuilder& r) {
  auto name_only = Lookup(cmd.body, "nameOnly");
  bool names = name_only && name_only->Truthy();
  std::optional<Matcher> filter;
  if (auto f = Lookup(cmd.body, "filter"); f && f->IsDocument()) {
    auto m = Matcher::Compile(f->data);
    if (!m) return std::unexpected(m.error());
    filter = std::move(*m);
  }
  auto cursor = std::make_unique<Cursor>();
  {
    std::lock_guard lk(store_.mu());
    // A database that does not exist yields an empty list, not an error.
    if (Database* db = store_.FindDatabaseLocked(cmd.db)) {
      for (const auto& [name, c] : db->collections) {
        DocBuilder e;
        e.AppendString("name", name);
        e.AppendString("type", c.type);
        if (!names) {
          e.AppendDocument("options", c.options);
          e.BeginDocument("info");
          e.AppendBool("readOnly", false);
          // Binary subtype 4 marks the value as a UUID.
          e.AppendBinary("uuid", 4, c.uuid);
          e.End();
          e.AppendDocument("idIndex", IdIndexSpec());
        }
        std::string doc = e.Finish();
        if (filter && !filter->Matches(doc)) continue;
        // Each entry is copied out under the lock, so the cursor serves a snapshot: collections
        // created or dropped later do not change what a getMore returns.
        cursor->docs.push_back(std::make_shared<const std::string>(std::move(doc)));
      }
    }
  }
  // Without a batchSize this stays 0, which AppendCursorReply takes as "as many as fit".
  int64_t batch = 0;
  if (auto c = Lookup(cmd.body, "cursor"); c && c->IsDocument()) {
    if (auto b = Lookup(c->data, "batchSize")) batch = static_cast<int64_t>(b->AsDouble());
  }
  cursor->db = std::string(cmd.db);
  // For the database "app" this is "app.$cmd.listCollections". The collection set below has to
  // remain the part after the first dot, because that is what a getMore must name.
  cursor->ns = fmt::format("{}.$cmd.listCollections", cmd.db);
  cursor->collection = "$cmd.listCollections";
  cursor->lsid = SessionOf(cmd.body);
  AppendCursorReply(r, std::move(cursor), batch);
  return {};
}

// Checks every option before taking the lock, so a refused command leaves no collection behind.
// The type follows from the options seen: {create: "v", viewOn: "c", pipeline: []} makes a view
// whose stored options are viewOn and pipeline.
Outcome<void> Engine::CmdCreate(const Command& cmd, DocBuilder&) {
  if (cmd.arg.type != bsontype::kString)
    return Fail(code::kTypeMismatch, "collection name must be a string");
  std::string_view coll = cmd.arg.AsString();
  if (auto bad = CheckCollectionName(coll)) return std::unexpected(*bad);
  DocBuilder options;
  std::string type = "collection";
  DocIter it(cmd.body);
  // Steps over the first element, the command name with the collection, which would otherwise be
  // stored as an option.
  it.Next();
  while (auto e = it.Next()) {
    static constexpr std::string_view kUnsupported[] = {"capped", "validator", "clusteredIndex",
                                                        "collation"};
    if (e->key == "viewOn") {
      if (e->value.type != bsontype::kString) {
        return Fail(code::kTypeMismatch, "'viewOn' option must be a string");
      }
      type = "view";
    } else if (e->key == "pipeline") {
      if (!e->value.IsArray()) return Fail(code::kTypeMismatch, "'pipeline' must be an array");
    } else if (e->key == "timeseries") {
      if (!e->value.IsDocument())
        return Fail(code::kTypeMismatch, "'timeseries' must be an object");
      auto time_field = Lookup(e->value.data, "timeField");
      if (!time_field || time_field->type != bsontype::kString) {
        return Fail(code::kFailedToParse,
                    "BSON field 'timeseries.timeField' is missing but a required field");
      }
      type = "timeseries";
    }
    // The mere presence of one of these options is refused, whatever its value, so capped: false
    // fails as well.
    for (std::string_view u : kUnsupported) {
      if (e->key == u) {
        return Fail(code::kBadValue, fmt::format("create option '{}' is not supported by this "
                                                 "server",
                                                 u));
      }
    }
    // Fields such as the session belong to the request, not to the collection; if stored, they
    // would show up in the options that listCollections returns.
    if (IsGenericField(e->key)) continue;
    options.AppendValue(e->key, e->value);
  }
  std::lock_guard lk(store_.mu());
  bool created = false;
  Collection& c = store_.EnsureLocked(cmd.db, coll, &created);
  // EnsureLocked hands back an existing collection as readily as a new one, and created is what
  // tells them apart. An existing collection is refused even if its options are the same, and this
  // must happen before type and options are overwritten below.
  if (!created) {
    return Fail(code::kNamespaceExists,
                fmt::format("Collection already exists. NS: {}.{}", cmd.db, coll));
  }
  c.type = type;
  c.options = options.Finish();
  // A time-series collection gets a companion for its buckets: "weather" also creates
  // "system.buckets.weather".
  if (type == "timeseries") store_.EnsureLocked(cmd.db, fmt::format("system.buckets.{}", coll));
  return {};
}

Outcome<void> Engine::CmdDrop(const Command& cmd, DocBuilder& r) {
  if (cmd.arg.type != bsontype::kString)
    return Fail(code::kTypeMismatch, "collection name must be a string");
  std::lock_guard lk(store_.mu());
  Collection* c = store_.FindLocked(cmd.db, cmd.arg.AsString());
  // Dropping a collection that does not exist succeeds, with none of the fields below in the
  // reply.
  if (c == nullptr) return {};
  // Counted before the drop, which removes the collection c points to. The extra one is the _id
  // index, so two secondary indexes are reported as 3.
  int32_t n = static_cast<int32_t>(c->indexes.size() + 1);
  store_.DropCollectionLocked(cmd.db, cmd.arg.AsString());
  r.AppendInt32("nIndexesWas", n);
  r.AppendString("ns", fmt::format("{}.{}", cmd.db, cmd.arg.AsString()));
  return {};
}

Outcome<void> Engine::CmdDropDatabase(const Command& cmd, DocBuilder& r) {
  std::lock_guard lk(store_.mu());
  // The reply names the database only when there was one to drop; otherwise the command still
  // succeeds.
  if (store_.DropDatabaseLocked(cmd.db)) r.AppendString("dropped", cmd.db);
  return {};
}

Outcome<void> Engine::CmdRenameCollection(const Command& cmd, DocBuilder&) {
  auto to = Lookup(cmd.body, "to");
  if (cmd.arg.type != bsontype::kString || !to || to->type != bsontype::kString) {
    return Fail(code::kTypeMismatch, "renameCollection and to must be namespace strings");
  }
  std::string_view from_ns = cmd.arg.AsString(), to_ns = to->AsString();
  // Splits at the first dot, since a collection name may contain dots itself: "app.a.b" is the
  // collection "a.b" in the database "app".
  size_t fd = from_ns.find('.'), td = to_ns.find('.');
  if (fd == std::string_view::npos || td == std::string_view::npos) {
    return Fail(code::kInvalidNamespace, "renameCollection needs full namespaces");
  }
  std::string_view db = from_ns.substr(0, fd);
  if (to_ns.substr(0, td) != db) {
    return Fail(code::kBadValue, "renaming across databases is not supported by this server");
  }
  if (auto bad = CheckCollectionName(to_ns.substr(td + 1))) return std::unexpected(*bad);
  auto drop = Lookup(cmd.body, "dropTarget");
  std::lock_guard lk(store_.mu());
  auto err =
      store_.RenameLocked(db, from_ns.substr(fd + 1), to_ns.substr(td + 1), drop && drop->Truthy());
  if (err) {
    // The store is given the database and collection separately, so this message is rewritten to
    // show the namespace as the client sent it. Other errors pass through unchanged.
    if (err->code == code::kNamespaceNotFound) {
      err->message = fmt::format("Source collection {} does not exist", from_ns);
    }
    return std::unexpected(*err);
  }
  return {};
}

// Returns the _id index first and then the others in stored order, copied under the lock into a
// cursor. Unlike listCollections on an unknown database, a missing collection is an error here.
Outcome<void> Engine::CmdListIndexes(const Command& cmd, DocBuilder& r) {
  if (cmd.arg.type != bsontype::kString)
    return Fail(code::kTypeMismatch, "collection name must be a string");
  auto cursor = std::make_unique<Cursor>();
  {
    std::lock_guard lk(store_.mu());
    Collection* c = store_.FindLocked(cmd.db, cmd.arg.AsString());
    if (c == nullptr) {
      return Fail(code::kNamespaceNotFound,
                  fmt::format("ns does not exist: {}.{}", cmd.db, cmd.arg.AsString()));
    }
    cursor->docs.push_back(std::make_shared<const std::string>(IdIndexSpec()));
    for (const Index& i : c->indexes)
      cursor->docs.push_back(std::make_shared<const std::string>(i.spec));
  }
  int64_t batch = 0;
  if (auto c = Lookup(cmd.body, "cursor"); c && c->IsDocument()) {
    if (auto b = Lookup(c->data, "batchSize")) batch = static_cast<int64_t>(b->AsDouble());
  }
  cursor->db = std::string(cmd.db);
  cursor->ns = fmt::format("{}.$cmd.listIndexes.{}", cmd.db, cmd.arg.AsString());
  cursor->collection = fmt::format("$cmd.listIndexes.{}", cmd.arg.AsString());
  cursor->lsid = SessionOf(cmd.body);
  AppendCursorReply(r, std::move(cursor), batch);
  return {};
}

// Works in two phases. First every requested spec is checked and turned into an Index without the
// lock, so one malformed spec rejects the request before anything is created. Then, under the
// lock, each is compared with the existing indexes and added, skipped or refused.
Outcome<void> Engine::CmdCreateIndexes(const Command& cmd, DocBuilder& r) {
  if (cmd.arg.type != bsontype::kString)
    return Fail(code::kTypeMismatch, "collection name must be a string");
  std::string_view coll = cmd.arg.AsString();
  if (auto bad = CheckCollectionName(coll)) return std::unexpected(*bad);
  auto indexes = Lookup(cmd.body, "indexes");
  if (!indexes) {
    return Fail(40414, "BSON field 'createIndexes.indexes' is missing but a required field");
  }
  if (!indexes->IsArray()) return Fail(code::kTypeMismatch, "'indexes' must be an array");
  static constexpr std::string_view kKnownOptions[] = {"unique",
                                                       "sparse",
                                                       "partialFilterExpression",
                                                       "expireAfterSeconds",
                                                       "background",
                                                       "hidden",
                                                       "collation",
                                                       "storageEngine",
                                                       "weights",
                                                       "default_language",
                                                       "language_override",
                                                       "textIndexVersion",
                                                       "2dsphereIndexVersion",
                                                       "bits",
                                                       "min",
                                                       "max",
                                                       "wildcardProjection"};
  std::vector<Index> wanted;
  DocIter it(indexes->data);
  while (auto e = it.Next()) {
    if (!e->value.IsDocument()) return Fail(code::kTypeMismatch, "each index must be an object");
    std::string_view spec = e->value.data;
    auto key = Lookup(spec, "key");
    auto name = Lookup(spec, "name");
    // An empty BSON document is five bytes long, a four-byte length and a closing NUL, so a length
    // of 5 or less means a key pattern without fields.
    if (!key || !key->IsDocument() || DeclaredLength(key->data) <= 5) {
      return Fail(code::kFailedToParse,
                  fmt::format("Error in specification {} :: caused by :: The 'key' field must be "
                              "a non-empty object",
                              ShellDocText(spec)));
    }
    if (!name || name->type != bsontype::kString || name->AsString().empty()) {
      return Fail(code::kFailedToParse,
                  fmt::format("Error in specification {} :: caused by :: The 'name' field is a "
                              "required property of an index specification",
                              ShellDocText(spec)));
    }
    DocIter kit(key->data);
    // Each field of the pattern needs a non-zero number or a string: {a: 1}, {a: -1} and {a:
    // "hashed"} pass, {a: 0} does not.
    while (auto k = kit.Next()) {
      bool ok =
          (k->value.IsNumber() && k->value.AsDouble() != 0) || k->value.type == bsontype::kString;
      if (!ok) {
        return Fail(67, fmt::format("Error in specification {} :: caused by :: Values in the "
                                    "index key pattern can only be numbers or strings",
                                    ShellDocText(spec)));
      }
    }
    Index index;
    index.name = std::string(name->AsString());
    index.key = std::string(key->data);
    // The stored spec is rebuilt in a fixed order, v, key and name first and the options after
    // them, so a request that sends name before key still yields the same spec. This matters
    // because specs are compared as whole documents below.
    DocBuilder stored;
    stored.AppendInt32("v", 2);
    stored.AppendDocument("key", key->data);
    stored.AppendString("name", name->AsString());
    DocIter opts(spec);
    while (auto o = opts.Next()) {
      // The key and name are already written above, a client's v gives way to the fixed 2, and ns
      // is dropped.
      if (o->key == "key" || o->key == "name" || o->key == "v" || o->key == "ns") continue;
      bool known = false;
      for (std::string_view k : kKnownOptions) known = known || o->key == k;
      if (!known) {
        return Fail(197, fmt::format("The field '{}' is not valid for an index specification. "
                                     "Specification: {}",
                                     o->key, ShellDocText(spec)));
      }
      if (o->key == "unique") index.unique = o->value.Truthy();
      if (o->key == "sparse") index.sparse = o->value.Truthy();
      // The expression is kept twice: compiled in index.partial for matching, and as sent in the
      // stored spec, where listIndexes reports it.
      if (o->key == "partialFilterExpression") {
        if (!o->value.IsDocument())
          return Fail(code::kTypeMismatch, "partialFilterExpression must be an object");
        auto m = Matcher::Compile(o->value.data);
        if (!m) return std::unexpected(m.error());
        index.partial = std::move(*m);
      }
      // Accepted but not stored, so a request that differs from an existing index just in
      // background counts as the same index.
      if (o->key == "background") continue;
      stored.AppendValue(o->key, o->value);
    }
    index.spec = stored.Finish();
    wanted.push_back(std::move(index));
  }
  // Has to come before EnsureLocked, or an empty list would create the collection as a side
  // effect.
  if (wanted.empty()) return Fail(code::kBadValue, "Must specify at least one index to create");

  std::lock_guard lk(store_.mu());
  bool created = false;
  Collection& c = store_.EnsureLocked(cmd.db, coll, &created);
  int32_t before = static_cast<int32_t>(c.indexes.size() + 1);
  for (Index& w : wanted) {
    bool exists = false;
    bool on_id = DocumentsEqual(w.key, IdKeyPattern());
    // Each collection already has the _id index, so asking for it by name with the matching key
    // pattern is a no-op, while the same name on another key is a conflict.
    if (w.name == "_id_") {
      if (!on_id) {
        return Fail(code::kIndexKeySpecsConflict,
                    "An existing index has the same name as the requested index: _id_");
      }
      continue;
    }
    if (on_id && !w.unique) {
      return Fail(code::kIndexOptionsConflict, "Index already exists with a different name: _id_");
    }
    // A matching name with an equal spec means there is nothing to do; with a different spec it is
    // a conflict. Under another name, the same key with equal unique and sparse settings is
    // refused as a duplicate. With a plain {a: 1} named a_1 present, a second plain {a: 1} named x
    // fails, but a unique one named x gets past this check.
    for (const Index& have : c.indexes) {
      if (have.name == w.name) {
        if (!DocumentsEqual(have.spec, w.spec)) {
          return Fail(code::kIndexKeySpecsConflict,
                      fmt::format("An existing index has the same name as the requested index. "
                                  "Requested index: {}, existing index: {}",
                                  ShellDocText(w.spec), ShellDocText(have.spec)));
        }
        exists = true;
        break;
      }
      if (DocumentsEqual(have.key, w.key) && have.unique == w.unique && have.sparse == w.sparse) {
        return Fail(code::kIndexOptionsConflict,
                    fmt::format("Index already exists with a different name: {}", have.name));
      }
    }
    if (exists) continue;
    // w is moved from here and must not be used afterwards; the loop takes its elements by
    // non-const reference to allow this.
    if (auto err = store_.AddIndexLocked(cmd.db, coll, c, std::move(w))) {
      return std::unexpected(*err);
    }
  }
  int32_t after = static_cast<int32_t>(c.indexes.size() + 1);
  r.AppendInt32("numIndexesBefore", before);
  r.AppendInt32("numIndexesAfter", after);
  r.AppendBool("createdCollectionAutomatically", created);
  // Equal counts mean that each requested index was skipped as already present.
  if (before == after) r.AppendString("note", "all indexes already exist");
  return {};
}

Outcome<void> Engine::CmdDropIndexes(const Command& cmd, DocBuilder& r) {
  if (cmd.arg.type != bsontype::kString)
    return Fail(code::kTypeMismatch, "collection name must be a string");
  auto index = Lookup(cmd.body, "index");
  if (!index) return Fail(40414, "BSON field 'dropIndexes.index' is missing but a required field");
  std::lock_guard lk(store_.mu());
  Collection* c = store_.FindLocked(cmd.db, cmd.arg.AsString());
  if (c == nullptr) {
    return Fail(code::kNamespaceNotFound,
                fmt::format("ns not found {}.{}", cmd.db, cmd.arg.AsString()));
  }
  // Written before anything is erased, so it reports the count from before the drop, the _id index
  // included.
  r.AppendInt32("nIndexesWas", static_cast<int32_t>(c->indexes.size() + 1));
  // Erases the first index that pred accepts. The text in what serves just the error message, so
  // that a name and a key pattern can share this code.
  auto drop_one = [&](auto pred, std::string what) -> Outcome<void> {
    auto it = std::find_if(c->indexes.begin(), c->indexes.end(), pred);
    if (it == c->indexes.end()) {
      return Fail(code::kIndexNotFound, fmt::format("index not found with name [{}]", what));
    }
    c->indexes.erase(it);
    return {};
  };
  if (index->type == bsontype::kString) {
    std::string_view name = index->AsString();
    // Clearing the list leaves the _id index in place, because it is not a member of the list.
    if (name == "*") {
      c->indexes.clear();
      return {};
    }
    if (name == "_id_") return Fail(code::kInvalidOptions, "cannot drop _id index");
    return drop_one([&](const Index& i) { return i.name == name; }, std::string(name));
  }
  if (index->IsDocument()) {
    return drop_one([&](const Index& i) { return DocumentsEqual(i.key, index->data); },
                    ShellDocText(index->data));
  }
  return Fail(code::kTypeMismatch, "'index' must be a name or a key pattern");
}

Outcome<void> Engine::CmdConfigureFailPoint(const Command& cmd, DocBuilder& r) {
  auto count = failpoints_.Configure(cmd.body);
  if (!count) return std::unexpected(count.error());
  r.AppendInt64("count", *count);
  return {};
}

// Shortens the oplog on request, so that a client can meet the case where the entries it wants are
// gone. Without keepLast the number to keep is 0.
Outcome<void> Engine::CmdTruncateOplog(const Command& cmd, DocBuilder& r) {
  auto keep = Lookup(cmd.body, "keepLast");
  int64_t keep_last = 0;
  if (keep) {
    auto n = keep->AsExactInt64();
    if (!keep->IsNumber() || !n || *n < 0)
      return Fail(code::kBadValue, "keepLast must be a non-negative integer");
    keep_last = *n;
  }
  std::lock_guard lk(store_.mu());
  size_t before = store_.OplogLocked().size();
  store_.TruncateOplogLocked(static_cast<size_t>(keep_last));
  // Taken as the difference in size, not worked out from keepLast: going from 10 entries to 4
  // reports 6, and an oplog whose size did not change reports 0.
  r.AppendInt64("removed", static_cast<int64_t>(before - store_.OplogLocked().size()));
  return {};
}

Outcome<void> Engine::CmdCommandCounts(const Command&, DocBuilder& r) {
  DocBuilder counts;
  int64_t total = 0;
  {
    // Counts and total are gathered under one hold of the lock, so total equals the sum of the
    // listed counts even while other connections send commands. The reply itself is filled in
    // after the lock is released.
    std::lock_guard lk(log_mu_);
    for (const auto& [name, n] : counts_) {
      counts.AppendInt64(name, n);
      total += n;
    }
  }
  r.AppendDocument("counts", counts.Finish());
  r.AppendInt64("total", total);
  return {};
}

}  // namespace ferrolt::devserver
