#pragma once
// The transfer subsystem's part of the command table.

#include "command/command.h"

namespace quilm_core::transfer {

command::Table commands();

}  // namespace quilm_core::transfer
