#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/tls_config.hpp"
#include "tlstrust/verify.hpp"

namespace tlstrust {

// TLS settings for a connection to `address`, with the known-servers file in the configuration
// directory (made by Dir, so it exists after every successful call). Fails only when that
// directory cannot be determined or created.
//
// `notices` receives the first-use notice and warning during the handshake; it must outlive
// every handshake made with the returned settings.
common::Result<common::TlsConfig> Client(std::string_view address, std::string& notices);

// As Client, with the known-servers file at `known_servers_path`; creates no directory.
common::TlsConfig ClientConfig(std::string_view address, std::string known_servers_path,
                               std::string& notices);

// TLS 1.3 only, no session resumption, no server name (the connection fills it in), and the
// library's own verification replaced by the trust hook: a certificate that verifies against
// `roots` (none: the system's roots) for the host of `address` is accepted as usual; any other
// is trusted on first use by its key's Fingerprint.
common::TlsConfig clientConfig(std::string_view address, std::string known_servers_path,
                               std::string& notices, RootPool roots);

}  // namespace tlstrust
