/*
 * Builds TLS settings whose verify hook decides whether a server's certificate is accepted. The
 * public functions end in clientConfig, which packs host, roots, address, file path and the
 * notices pointer into one Binding for the hook. During the handshake verifyPeer first tries the
 * certificate chain and, when that fails, falls back to the fingerprint stored for the address.
 */
#include "tlstrust/client.hpp"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "common/quote.hpp"
#include "tlstrust/config_dir.hpp"
#include "tlstrust/fingerprint.hpp"
#include "tlstrust/known_servers.hpp"

namespace tlstrust {
namespace {

constexpr std::uint16_t kTls13 = 0x0304;

std::string warningText(std::string_view issuer, std::string_view host,
                        const common::Error& error) {
  return fmt::format(
      "* warning: this certificate is issued by {} but didn't verify for {} ({}). Connecting by "
      "IP instead of the domain name? Or the server uses cert.pem instead of fullchain.pem? "
      "It's trusted on first use for now, and will be refused after the server renews it\n",
      common::Quote(issuer), host, error.Message());
}

// What the hook is bound to.
struct Binding {
  std::string host;
  RootPool roots;
  std::string address;
  std::string path;
  std::string* notices;
};

// Returns no error to accept. Every certificate must parse, intermediates included, or the
// connection is refused without a look at the known-servers file.
std::optional<common::Error> verifyPeer(const Binding& b, const std::vector<std::string>& ders) {
  std::vector<std::shared_ptr<X509>> owned;
  owned.reserve(ders.size());
  for (const std::string& der : ders) {
    auto cert = ParseDer(der);
    if (!cert) return cert.error();
    owned.push_back(std::move(*cert));
  }
  if (owned.empty()) return common::Error("the server sent no certificate");
  // These pointers borrow from owned, which must stay alive for as long as they are used.
  std::vector<X509*> certs;
  for (const auto& cert : owned) certs.push_back(cert.get());

  const auto failure = verifyChain(certs, b.host, b.roots);
  // A chain that verifies is accepted without reading or writing the known-servers file.
  if (!failure) return std::nullopt;
  X509* leaf = certs.front();
  // A self-signed leaf gets no warning; for any other, checkKnown shows the text only when it
  // stores a new entry.
  const std::string warning =
      selfSigned(leaf) ? std::string() : warningText(issuerCommonName(leaf), b.host, *failure);
  return checkKnown(b.address, Fingerprint(leaf), b.path, *b.notices, warning);
}

}  // namespace

common::Result<common::TlsConfig> Client(std::string_view address, std::string& notices) {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  return ClientConfig(address, *dir + "/known_servers", notices);
}

common::TlsConfig ClientConfig(std::string_view address, std::string known_servers_path,
                               std::string& notices) {
  // The null pool makes verifyChain load the system's roots at each verification.
  return clientConfig(address, std::move(known_servers_path), notices, nullptr);
}

common::TlsConfig clientConfig(std::string_view address, std::string known_servers_path,
                               std::string& notices, RootPool roots) {
  // Copies of the hook share this Binding. It is const, yet the string behind notices stays
  // writable, because only the pointer is const.
  auto binding = std::make_shared<const Binding>(Binding{
      .host = hostName(address),
      .roots = std::move(roots),
      .address = std::string(address),
      .path = std::move(known_servers_path),
      .notices = &notices,
  });
  common::TlsConfig config;
  config.min_version = kTls13;
  config.verify = [binding](const std::vector<std::string>& ders) {
    return verifyPeer(*binding, ders);
  };
  config.server_name.clear();
  config.session_cache = false;
  return config;
}

}  // namespace tlstrust
