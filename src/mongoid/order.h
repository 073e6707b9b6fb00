// The order MongoDB sorts _id values in: by type class first (MinKey, null
// and undefined, numbers, strings and symbols, documents, arrays, binary
// data, ObjectIds, booleans, dates, timestamps, regular expressions,
// DBPointers, code, code with scope, MaxKey), then by value within the class
// (numbers by value across their kinds, strings byte by byte, documents and
// arrays element by element). A reader that merges two sorted streams of
// keys compares with it; where a server sorts differently, the merge sees
// its input out of order and can tell.
#pragma once

#include "mongoid/doc_id.h"

namespace ferrolt::mongoid {

// <0, 0 or >0 as a's _id sorts before, with or after b's.
int CompareKeys(const DocID& a, const DocID& b);

// Whether the two _ids are of one type class (numbers of every kind are one;
// null and undefined are one), the only _ids a range bound of the other's
// kind can match: $gte and $lt never match across classes.
bool SameClass(const DocID& a, const DocID& b);

}  // namespace ferrolt::mongoid
