// Documents for tests, written as Extended JSON.
#pragma once

#include <string_view>

#include "bson/raw.h"
#include "mongoid/doc_id.h"
#include "tolmen/document.h"

namespace ferrolt::migrate {

// The document the text describes, e.g. {"_id": {"$numberInt": "5"}, "x": 1};
// an empty Raw, and a test failure, when it describes none.
bson::Raw JSONDoc(std::string_view json);
// The key of a document: {_id: its _id}; empty when it has no _id.
mongoid::DocID KeyOf(const bson::Raw& doc);
// A destination document of the namespace holding doc under its key.
tolmen::Document DestDoc(std::string_view database, std::string_view collection,
                         const bson::Raw& doc);

}  // namespace ferrolt::migrate
