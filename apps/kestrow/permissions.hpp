#pragma once

#include "desk/core/acl.hpp"

namespace quorin_kestrow {

// The page permission table: the manifests of the framework's core command groups and of the
// notification plug-in, and the commands their default sets grant, each to pages of the
// application's own origin in window "main". Nothing is denied.
[[nodiscard]] desk::permission_table permissions();

} // namespace quorin_kestrow
