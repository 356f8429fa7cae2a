#pragma once

#include <optional>

#include "common/error.hpp"
#include "server/config/identity.hpp"
#include "server/config/options.hpp"

namespace server::app {

// Listens, prints where (and the key's fingerprint when there is an identity), and serves
// until SIGINT or SIGTERM, when every client gets a close with code 1001. An error means the
// server could not start. No identity means plain WebSocket.
common::Result<void> Run(const config::Options& options,
                         const std::optional<config::Identity>& identity);

}  // namespace server::app
