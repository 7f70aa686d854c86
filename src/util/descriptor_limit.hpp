#pragma once
// The process's limit on open descriptors.

#include "util/error.hpp"

namespace quorvel::util {

// Raises the soft limit on open descriptors to the hard limit: each web or relay client holds one
// or two, and the usual soft default of 1024 is what a service manager starts us with. Gives the
// limit in force.
Result<unsigned long> RaiseDescriptorLimit();

}  // namespace quorvel::util
