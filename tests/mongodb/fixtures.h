// Small helpers shared by the source package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bson/doc.h"
#include "bson/ext_json.h"
#include "bson/raw.h"

namespace ferrolt::mongodb::testing {

// The bytes of an Extended JSON document; a parse failure fails the test.
inline bson::Raw RawFromJSON(const std::string& json) {
  auto doc = bson::Doc::FromJSON(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return doc ? doc->ToRaw() : bson::Raw();
}

// Canonical Extended JSON of raw bytes; "" for none.
inline std::string CanonicalOf(const bson::Raw& raw) {
  if (raw.empty()) return "";
  auto text = bson::CanonicalJSON(raw.bytes());
  EXPECT_TRUE(text.has_value());
  return text ? *text : "<invalid>";
}

}  // namespace ferrolt::mongodb::testing
