#pragma once
// The app subsystem's part of the command table.

#include "command/command.h"
#include "error/error.h"

namespace quilm_core::app {

command::Table commands();

}  // namespace quilm_core::app
