/*
 * Rewrites a failed dial's message when its wording and the TLS mode in use point to a mismatch.
 */
#include "tlstrust/dial_hint.hpp"

#include <string>

namespace tlstrust {

common::Error DialHint(common::Error err, bool tls) {
  const std::string& text = err.Message();
  if (tls && text.find("first record does not look like a TLS handshake") != std::string::npos) {
    // Built before err is moved from, since text may refer to the message inside it.
    std::string hinted = text + " (the server seems to run without TLS: try --no-tls)";
    return common::Error::Wrap(std::move(err), std::move(hinted));
  }
  if (!tls && text.find("bad handshake") != std::string::npos) {
    std::string hinted = text + " (the server seems to require TLS: drop --no-tls)";
    return common::Error::Wrap(std::move(err), std::move(hinted));
  }
  return err;
}

}  // namespace tlstrust
