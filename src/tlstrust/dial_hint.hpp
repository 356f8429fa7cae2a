#pragma once

#include "common/error.hpp"

namespace tlstrust {

// Adds a hint to a dial error whose text shows that client and server disagree about TLS;
// any other error comes back unchanged. The original error stays reachable as the cause.
common::Error DialHint(common::Error err, bool tls);

}  // namespace tlstrust
