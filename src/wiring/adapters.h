// The concrete source and destination as the engine's interfaces. The adapter libraries sit
// below the engine and know nothing of its interfaces, so each is wrapped
// here, forwarding every call unchanged.
//
// Thread-safety: as the wrapped adapter's (every one allows concurrent calls).
#pragma once

#include <memory>

#include "migrate/deps.h"
#include "mongodb/reader.h"
#include "tolmen/writer.h"

namespace ferrolt::wiring {

std::shared_ptr<migrate::Source> asSource(std::unique_ptr<mongodb::Reader> reader);
std::shared_ptr<migrate::Destination> asDestination(std::unique_ptr<tolmen::Writer> writer);

}  // namespace ferrolt::wiring
