#pragma once

#include <memory>

#include "app/vm/player_vm.h"
#include "base/time/duration.h"

namespace tevano {

// Writes what the engine plays against the schedule clock, so the devices on one plan can be
// compared: one debug line when a scheduled track starts reporting its position and then at
// most one per `every`:
//   "[Sync] item=<id> position_ms=<player position> schedule_ms=<schedule clock, epoch ms>"
// The two readings are taken together, when the player reports its position. A line
// "[Sync] announcement=<0|1> ducked=<0|1>" says when an announcement starts or ends and whether
// it lowers the music. The trace follows the engine until it is disposed.
void traceSync(const std::shared_ptr<PlayerVm>& vm, Duration every);

}  // namespace tevano
