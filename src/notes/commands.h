#pragma once
// The notes subsystem's part of the command table.

#include "command/command.h"

namespace quilm_core::notes {

command::Table commands();

}  // namespace quilm_core::notes
