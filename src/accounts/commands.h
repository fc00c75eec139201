#pragma once
// The accounts subsystem's part of the command table.

#include "command/command.h"

namespace quilm_core::accounts {

command::Table commands();

}  // namespace quilm_core::accounts
