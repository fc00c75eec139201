#pragma once
// The state object by name only, for headers that pass it on without reaching into it.

#include <memory>

namespace quilm_core::quilm {
class Quilm;
}  // namespace quilm_core::quilm

namespace quilm_core {
// How operations and commands hold the state object: shared with every dispatch thread and
// released when the last of them lets it go.
using QuilmRef = std::shared_ptr<quilm::Quilm>;
}  // namespace quilm_core
