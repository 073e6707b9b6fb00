/*
 * Parses test JSON into raw BSON, takes a document's _id as its key, and joins both with a
 * namespace into a destination document.
 */
#include "support/migrate/json_doc.h"

#include <gtest/gtest.h>

#include <string>

#include "bson/doc.h"
#include "bson/element.h"

namespace ferrolt::migrate {

bson::Raw JSONDoc(std::string_view json) {
  auto doc = bson::Doc::FromJSON(json);
  if (!doc) {
    // ADD_FAILURE does not stop the test, so the caller goes on with the empty Raw.
    ADD_FAILURE() << "not a document: " << json << ": " << doc.error().Text();
    return {};
  }
  return doc->ToRaw();
}

mongoid::DocID KeyOf(const bson::Raw& doc) {
  const auto it = bson::Find(doc.bytes(), "_id");
  if (!it) return {};
  return mongoid::DocID::FromElement(*it);
}

tolmen::Document DestDoc(std::string_view database, std::string_view collection,
                         const bson::Raw& doc) {
  return tolmen::Document{KeyOf(doc), std::string(database), std::string(collection), doc};
}

}  // namespace ferrolt::migrate
