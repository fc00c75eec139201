#pragma once
// The spaces subsystem's part of the command table.

#include "command/command.h"

namespace quilm_core::spaces {

command::Table commands();

}  // namespace quilm_core::spaces
