// Helpers for the writer's tests against the dev server: documents from
// Extended JSON, a connected Writer, and views of the commands received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/doc.h"
#include "bson/element.h"
#include "tolmen/document.h"
#include "tolmen/proxy_fixture.h"
#include "tolmen/writer.h"

namespace ferrolt::tolmen::testing {

inline constexpr char kDatabase[] = "shop";

// A parse failure is recorded with EXPECT, so the test carries on with an empty body instead of
// stopping here.
inline bson::Raw rawOf(const std::string& json) {
  auto doc = bson::Doc::FromJSON(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return doc ? doc->ToRaw() : bson::Raw();
}

// The key comes from the body's own _id, so the two agree unless a test overwrites one later. A
// body with no _id fails the test and yields a default DocID.
inline mongoid::DocID keyOf(const bson::Raw& body) {
  auto id = bson::Find(body.bytes(), "_id");
  EXPECT_TRUE(id.has_value());
  return id ? mongoid::DocID::FromElement(*id) : mongoid::DocID();
}

// The key has to be taken before the body is moved into the Document.
inline Document docOf(std::string_view collection, const std::string& json) {
  bson::Raw body = rawOf(json);
  mongoid::DocID key = keyOf(body);
  return Document{std::move(key), kDatabase, std::string(collection), std::move(body)};
}

// {_id: i, n: i, pad: <pad_bytes x's>} as int32 ids.
inline std::vector<Document> numberedDocs(std::string_view collection, int first, int count,
                                          size_t pad_bytes = 16) {
  std::vector<Document> docs;
  const std::string pad(pad_bytes, 'x');
  for (int i = first; i < first + count; ++i) {
    docs.push_back(docOf(collection, "{\"_id\": {\"$numberInt\": \"" + std::to_string(i) +
                                         "\"}, \"n\": " + std::to_string(i) + ", \"pad\": \"" +
                                         pad + "\"}"));
  }
  return docs;
}

// The elements of an array field of a raw document, as raw documents.
inline std::vector<std::span<const uint8_t>> arrayOf(std::span<const uint8_t> doc,
                                                     std::string_view field) {
  // The views point into doc, so its bytes must outlive them. A missing or non-array field gives
  // an empty list, and elements that are not documents are skipped, so the size counts embedded
  // documents alone.
  std::vector<std::span<const uint8_t>> out;
  auto arr = bson::Find(doc, field);
  if (!arr || !BSON_ITER_HOLDS_ARRAY(&*arr)) return out;
  auto it = bson::Begin(bson::Embedded(*arr));
  while (it && bson_iter_next(&*it)) {
    if (BSON_ITER_HOLDS_DOCUMENT(&*it)) out.push_back(bson::Embedded(*it));
  }
  return out;
}

// A view with no copy: the string must stay alive and unchanged while the span is in use.
inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// std::span has no operator==, so contents are copied into vectors to be compared with EXPECT_EQ.
inline std::vector<uint8_t> copyOf(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

class WriterTest : public ProxyTest {
 protected:
  // Gives null after a recorded failure, so callers need ASSERT_NE before the first use.
  std::unique_ptr<Writer> newWriter(int64_t bulk_concurrency) {
    config::DestinationConfig cfg;
    cfg.URI = proxyURI();
    cfg.Username = kUser;
    cfg.Password = kPassword;
    cfg.Database = kDatabase;
    cfg.BulkConcurrency = bulk_concurrency;
    auto writer = Writer::New(base::Background(), cfg);
    EXPECT_TRUE(writer.has_value()) << writer.error().Text();
    return writer ? std::move(*writer) : nullptr;
  }

  // The ASSERT returns from this helper alone; the calling test continues.
  void failPoint(const std::string& json) {
    auto st = server().ConfigureFailPoint(json);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  std::vector<std::string> stored(std::string_view collection) {
    return server().Documents(kDatabase, collection);
  }
};

}  // namespace ferrolt::tolmen::testing
