#pragma once
// Stand-ins for the data of subsystems that are not built yet. Each goes when its subsystem
// brings the real type (docs/design.md lists which replaces which). Record types that the
// dispatcher reads from a request but that have no reader yet are JSON values here, so that a
// missing argument already fails the way a bad one will.

#include "ravo/ravo.h"

namespace quilm_core::pending {

using CustomParsers = ravo::Value;  // the clipper's per-domain rules

}  // namespace quilm_core::pending
