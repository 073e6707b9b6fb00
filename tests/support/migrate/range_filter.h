// The _id range of a find filter as the fakes read it: {_id: {$gte, $lt}},
// {_id: {$not: {$gte}}} or no _id condition (the whole collection); other
// conditions are not the fakes' business and are ignored.
#pragma once

#include "bson/raw.h"
#include "migrate/key_range.h"

namespace ferrolt::migrate {

KeyRange RangeOfFilter(const bson::Raw& filter);

}  // namespace ferrolt::migrate
