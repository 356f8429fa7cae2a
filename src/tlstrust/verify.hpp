#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tlstrust {

// Trusted root certificates for verification; none means the system's trusted roots (the
// places of OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR).
using RootPool = std::shared_ptr<X509_STORE>;

// A pool holding exactly these certificates.
RootPool MakeRootPool(std::span<X509* const> roots);

// The host part of a Server address ("[::1]:7347" gives "::1"); the whole address when it does
// not split into host and port.
std::string hostName(std::string_view address);

// Ordinary path validation of certs[0] for `host` (an IP address is matched against the
// certificate's IP entries, anything else against its DNS names), with the other certificates
// as intermediates in the order given, the roots of `roots`, the current time and the
// server-auth purpose. Returns the verifier's message when it fails.
std::optional<common::Error> verifyChain(std::span<X509* const> certs, std::string_view host,
                                         const RootPool& roots);

// True when issuer and subject are the same DER bytes and the certificate's signature verifies
// under its own key. MD5-based and unsupported signature algorithms make it false.
bool selfSigned(X509* cert);

// The common name of the certificate's issuer as UTF-8 (the last one when there are several);
// empty when it has none.
std::string issuerCommonName(const X509* cert);

}  // namespace tlstrust
