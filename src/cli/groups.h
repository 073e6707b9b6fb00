// The catalogue of configuration options, in nine groups. A command
// registers only the groups it uses, so its help shows only its options;
// every group is still loaded into every command's Config.
#pragma once

#include <initializer_list>
#include <vector>

#include "flags/flag.h"

namespace ferrolt::cli {

flags::FlagList sourceFlags();
flags::FlagList destinationFlags();
flags::FlagList checkpointFlags();
flags::FlagList snapshotFlags();
// Only the snapshot command joins a run that another process owns.
flags::FlagList joinFlags();
flags::FlagList streamFlags();
flags::FlagList deadLetterFlags();
flags::FlagList observabilityFlags();
flags::FlagList limitsFlags();

// All nine, in the order options are validated and loaded.
const std::vector<flags::Group>& allGroups();
// Source, destination, checkpoint, dead-letter, observability, limits.
const std::vector<flags::Group>& commonGroups();
// commonGroups followed by more, as a new list.
std::vector<flags::Group> pipelineGroups(std::initializer_list<flags::Group> more);

}  // namespace ferrolt::cli
