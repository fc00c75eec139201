#pragma once
// The sync subsystem's part of the command table.

#include "command/command.h"

namespace quilm_core::sync {

command::Table commands();

}  // namespace quilm_core::sync
