/*
 * Turns index definitions and collection options into comparable values and describes in text
 * where source and destination disagree. shapeOf is the common reader for indexes: relaxedIndex
 * uses it to decide whether a definition has anything to defer, and compareIndexes to pair
 * definitions by name and compare them option by option. compareCollectionOptions goes its own way
 * and renders raw option values as JSON. No state is kept between calls, and differences are
 * returned as data, not as errors.
 */
#include "migrate/indexes.h"

#include <fmt/format.h>

#include <map>

#include "bson/doc.h"
#include "bson/element.h"
#include "bson/ext_json.h"

namespace ferrolt::migrate {
namespace {

std::string canonical(std::span<const uint8_t> doc) {
  auto text = bson::CanonicalJSON(doc);
  return text ? *text : std::string("(unreadable)");
}

// A key direction or kind: a number by value ("1", "-1"), a kind by name.
std::string direction(const bson_iter_t& it) {
  if (BSON_ITER_HOLDS_NUMBER(&it)) return fmt::format("{}", bson_iter_as_double(&it));
  if (BSON_ITER_HOLDS_UTF8(&it)) return std::string(bson::Utf8(it));
  return "?";
}

// Matches the exact text shapeOf builds, so it relies on direction() printing the number 1 as "1".
// A compound key such as "_id: 1, a: 1" or a descending "_id: -1" does not match.
bool isIDKey(std::string_view key) { return key == "_id: 1"; }

}  // namespace

// Fields not named here are ignored, and a guarded field of another type leaves its default in
// place. Iteration also ends at malformed BSON, which keeps whatever was read before it.
indexShape shapeOf(const bson::Raw& definition) {
  indexShape s;
  auto it = bson::Begin(definition.bytes());
  while (it && bson_iter_next(&*it)) {
    const std::string_view key = bson::Key(*it);
    if (key == "name" && BSON_ITER_HOLDS_UTF8(&*it)) {
      s.name = std::string(bson::Utf8(*it));
    } else if (key == "key" && BSON_ITER_HOLDS_DOCUMENT(&*it)) {
      auto field = bson::Begin(bson::Embedded(*it));
      while (field && bson_iter_next(&*field)) {
        // Field order is part of the text: {a: 1, b: -1} gives "a: 1, b: -1", which differs from
        // the same fields reversed, as the indexes themselves do.
        if (!s.key.empty()) s.key += ", ";
        s.key += fmt::format("{}: {}", bson::Key(*field), direction(*field));
      }
    } else if (key == "unique") {
      s.unique = bson_iter_as_bool(&*it);
    } else if (key == "sparse") {
      s.sparse = bson_iter_as_bool(&*it);
    } else if (key == "partialFilterExpression" && BSON_ITER_HOLDS_DOCUMENT(&*it)) {
      s.partial = canonical(bson::Embedded(*it));
    } else if (key == "expireAfterSeconds" && BSON_ITER_HOLDS_NUMBER(&*it)) {
      s.ttl = bson_iter_as_int64(&*it);
    } else if (key == "collation" && BSON_ITER_HOLDS_DOCUMENT(&*it)) {
      s.collation = canonical(bson::Embedded(*it));
    }
  }
  return s;
}

std::optional<bson::Raw> relaxedIndex(const bson::Raw& definition) {
  const indexShape s = shapeOf(definition);
  if (isIDKey(s.key) || s.name == "_id_") return std::nullopt;
  // s.ttl is tested for presence, not value, so an expireAfterSeconds of 0 still counts as an
  // option to defer.
  if (!s.unique && !s.ttl) return std::nullopt;
  bson::Doc out;
  auto it = bson::Begin(definition.bytes());
  while (it && bson_iter_next(&*it)) {
    const std::string_view key = bson::Key(*it);
    if (key == "unique" || key == "expireAfterSeconds") continue;
    // Every other field is copied unchanged and in order, the name included. compareIndexes
    // therefore still pairs the relaxed index with its source definition and reports the dropped
    // options instead of a missing index.
    bson_append_iter(out.get(), key.data(), static_cast<int>(key.size()), &*it);
  }
  return out.ToRaw();
}

std::vector<std::string> compareCollectionOptions(const bson::Raw& source,
                                                  const bson::Raw& destination) {
  static constexpr std::string_view kCompared[] = {
      "collation", "validator", "validationLevel", "validationAction", "capped", "size", "max"};
  const auto value = [](const bson::Raw& options, std::string_view key) -> std::string {
    auto it = bson::Find(options.bytes(), key);
    // An option absent on both sides compares equal, but absent against an explicit value does
    // not: capped left out on one side and false on the other is reported as "capped: source none,
    // destination false".
    if (!it) return "none";
    // Wrapped in a document, every kind of value renders the same way; the
    // wrapper is cut off again. Relaxed form: a size written as a 32- or a
    // 64-bit integer is one size.
    bson::Doc wrapped;
    bson_append_iter(wrapped.get(), "v", 1, &*it);
    auto text = bson::RelaxedJSON(wrapped.bytes());
    if (!text) return "(unreadable)";
    constexpr std::string_view kOpen = R"({ "v" : )";
    constexpr std::string_view kClose = " }";
    std::string_view v = *text;
    // For a size of 1024 the text { "v" : 1024 } is cut to 1024. Text without this exact wrapper
    // is kept whole.
    if (v.starts_with(kOpen) && v.ends_with(kClose)) {
      v = v.substr(kOpen.size(), v.size() - kOpen.size() - kClose.size());
    }
    return std::string(v);
  };
  std::vector<std::string> out;
  for (std::string_view key : kCompared) {
    const std::string a = value(source, key);
    const std::string b = value(destination, key);
    if (a != b) out.push_back(fmt::format("{}: source {}, destination {}", key, a, b));
  }
  return out;
}

std::vector<IndexDifference> compareIndexes(std::string_view collection,
                                            std::span<const bson::Raw> source,
                                            std::span<const bson::Raw> destination) {
  const auto byName = [](std::span<const bson::Raw> defs) {
    std::map<std::string, indexShape> out;
    for (const bson::Raw& d : defs) {
      indexShape s = shapeOf(d);
      if (s.name == "_id_" || isIDKey(s.key)) continue;
      // The map key is copied before s is moved from, because a pair initialises its first member
      // first. If a name repeats, the first definition stays.
      out.emplace(s.name, std::move(s));
    }
    return out;
  };
  const auto src = byName(source);
  const auto dst = byName(destination);
  std::vector<IndexDifference> out;
  const auto add = [&](const std::string& name, std::string what) {
    out.push_back(IndexDifference{std::string(collection), name, std::move(what)});
  };
  // Pairing is by name alone, so the same key under two different names yields two entries, one
  // missing and one not on the source.
  for (const auto& [name, s] : src) {
    auto d = dst.find(name);
    if (d == dst.end()) {
      add(name, "missing on the destination");
      continue;
    }
    std::vector<std::string> parts;
    const auto differ = [&](std::string_view what, const std::string& a, const std::string& b) {
      if (a != b) parts.push_back(fmt::format("{}: source {}, destination {}", what, a, b));
    };
    const auto text = [](const std::string& v) { return v.empty() ? std::string("none") : v; };
    const auto ttl = [](const std::optional<int64_t>& v) {
      return v ? std::to_string(*v) : std::string("none");
    };
    differ("key", s.key, d->second.key);
    differ("unique", s.unique ? "true" : "false", d->second.unique ? "true" : "false");
    differ("sparse", s.sparse ? "true" : "false", d->second.sparse ? "true" : "false");
    differ("partialFilterExpression", text(s.partial), text(d->second.partial));
    differ("expireAfterSeconds", ttl(s.ttl), ttl(d->second.ttl));
    differ("collation", text(s.collation), text(d->second.collation));
    if (parts.empty()) continue;
    std::string joined;
    // All differing options of an index share one entry. A relaxed unique index gives "unique:
    // source true, destination false"; further options follow after "; ".
    for (const std::string& p : parts) joined += (joined.empty() ? "" : "; ") + p;
    add(name, std::move(joined));
  }
  for (const auto& [name, d] : dst) {
    if (!src.contains(name)) add(name, "not on the source");
  }
  return out;
}

}  // namespace ferrolt::migrate
