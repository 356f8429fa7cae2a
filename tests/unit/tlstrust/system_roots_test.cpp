// The on-demand bundle against OpenSSL's own loading of the same places: the verdicts must agree,
// whatever the bundle holds.
#include "tlstrust/system_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>

#include "scoped_env.hpp"
#include "support/process.hpp"
#include "test_pki.hpp"
#include "tlstrust/verify.hpp"

namespace tlstrust {
namespace {

using testsupport::Cert;
using testsupport::Issue;
using testsupport::IssueSelfSigned;
using testsupport::Key;

// The certificate as a "TRUSTED CERTIFICATE" block that rejects server authentication.
std::string rejectingServers(const Cert& cert) {
  // Works on a copy because the reject setting is stored in the X509 object itself; the caller's
  // root must stay usable without it.
  X509* copy = X509_dup(cert.get());
  X509_add1_reject_object(copy, OBJ_nid2obj(NID_server_auth));
  BIO* bio = BIO_new(BIO_s_mem());
  // The AUX form writes the trust settings along with the certificate. The plain PEM writer would
  // drop them, and the root would be an ordinary trusted one.
  PEM_write_bio_X509_AUX(bio, copy);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string has to be built before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(copy);
  return pem;
}

// Empty when the chain is accepted, else the error text. Comparing texts makes the two stores
// agree on the reason and not just on yes or no.
std::optional<std::string> verdict(const std::vector<X509*>& chain, const std::string& host,
                                   const RootPool& roots) {
  const auto err = verifyChain(chain, host, roots);
  return err ? std::optional(err->Message()) : std::nullopt;
}

TEST(SystemRoots, AgreeWithOpenSslDefaultPaths) {
  const TestPki pki;
  // A decoy found under the root's subject name whose key did not sign the intermediate. The
  // search has to go on to the next certificate of that name.
  const Cert same_name_other_key =
      IssueSelfSigned(Key::GenerateEc(), {.common_name = "Test Root CA", .is_ca = true});
  // A harder decoy: name and key are the root's, so the intermediate's signature fits, and just
  // the dates rule it out.
  const Cert expired_root = IssueSelfSigned(
      pki.root_key,
      {.common_name = "Test Root CA", .is_ca = true, .not_before_days = -30, .not_after_days = -1});
  const Cert unrelated =
      IssueSelfSigned(Key::GenerateEc(), {.common_name = "Unrelated CA", .is_ca = true});
  const Key leaf_key = Key::GenerateEc();
  const Cert self = IssueSelfSigned(leaf_key, {.common_name = "self", .dns_names = {"chat.test"}});
  const Cert expired_leaf = Issue(leaf_key,
                                  {.common_name = "old",
                                   .dns_names = {"chat.test"},
                                   .not_before_days = -30,
                                   .not_after_days = -1},
                                  pki.mid, pki.mid_key);

  testsupport::TempDir tmp;
  // Named in SSL_CERT_DIR where the directory should add nothing; left unset, OpenSSL would use
  // the machine's own certificate directory.
  const std::string empty_dir = tmp.Path() + "/empty";
  const std::string hashed_dir = tmp.Path() + "/hashed";
  ASSERT_EQ(::mkdir(empty_dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(hashed_dir.c_str(), 0700), 0);
  // Eight hexadecimal digits, ".0" and the final zero byte take 11 of the 16 bytes.
  char hash_name[16];
  // OpenSSL finds certificates in a directory by file name: the hash of the subject name, then a
  // counter that starts at 0.
  std::snprintf(hash_name, sizeof hash_name, "%08lx.0", X509_subject_name_hash(pki.root.get()));
  testsupport::WriteFile(hashed_dir + "/" + hash_name, pki.root.Pem());

  const std::string broken_block =
      "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n";
  // Sound base64 around bytes that are no certificate.
  const std::string not_a_certificate =
      "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  struct Place {
    const char* name;
    std::string bundle;  // written to the file that SSL_CERT_FILE names; none: no file
    std::string dir;
    bool root_trusted;  // what the full chain must give, so that agreement is not vacuous
  };
  // A block that cannot be read spoils the whole bundle, even behind a good root, hence false for
  // both such places. An on-demand reader therefore may not stop at the root and trust it without
  // having read the rest.
  const Place places[] = {
      {"decoys before the root",
       unrelated.Pem() + "# a comment between blocks\n" + same_name_other_key.Pem() +
           expired_root.Pem() + pki.root.Pem() + self.Pem(),
       empty_dir, true},
      {"root only in the directory", unrelated.Pem(), hashed_dir, true},
      {"root that rejects servers", unrelated.Pem() + rejectingServers(pki.root), empty_dir, false},
      {"broken block after the root", pki.root.Pem() + broken_block, empty_dir, false},
      {"undecodable certificate after the root", pki.root.Pem() + not_a_certificate, empty_dir,
       false},
      {"no bundle file", "", empty_dir, false},
  };
  struct Chain {
    const char* name;
    // Borrowed pointers, leaf first. The certificates belong to pki, self and expired_leaf, which
    // live until the test ends.
    std::vector<X509*> certs;
    std::string host;
  };
  // The full chain has to stay first: the check of root_trusted below uses chains[0].
  const Chain chains[] = {
      {"full chain", {pki.leaf.get(), pki.mid.get()}, "chat.test"},
      {"root sent too", {pki.leaf.get(), pki.mid.get(), pki.root.get()}, "chat.test"},
      {"missing intermediate", {pki.leaf.get()}, "chat.test"},
      {"wrong name", {pki.leaf.get(), pki.mid.get()}, "other.test"},
      {"expired leaf", {expired_leaf.get(), pki.mid.get()}, "chat.test"},
      {"self-signed", {self.get()}, "chat.test"},
      {"IP address", {pki.ip_leaf.get(), pki.mid.get()}, "127.0.0.1"},
  };
  for (const Place& place : places) {
    const std::string bundle = tmp.Path() + "/bundle.pem";
    // Removes the previous place's bundle, so that an empty bundle text really means a missing
    // file.
    std::remove(bundle.c_str());
    if (!place.bundle.empty()) testsupport::WriteFile(bundle, place.bundle);
    // Set before the stores are made and kept during the verifications, since roots loaded on
    // demand may be read as late as that.
    ScopedEnv env{{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", place.dir}};
    for (const Chain& chain : chains) {
      // Fresh stores for each chain: what one verification loaded must not help the next.
      const RootPool eager(X509_STORE_new(), X509_STORE_free);
      ASSERT_EQ(X509_STORE_set_default_paths(eager.get()), 1);
      // release() gives up the store, and the pool takes it over and frees it with
      // X509_STORE_free.
      const RootPool lazy(SystemRoots().release(), X509_STORE_free);
      ASSERT_TRUE(lazy);
      EXPECT_EQ(verdict(chain.certs, chain.host, lazy), verdict(chain.certs, chain.host, eager))
          << place.name << ", " << chain.name;
    }
    const RootPool lazy(SystemRoots().release(), X509_STORE_free);
    // Agreement alone would also hold if both stores rejected everything, so the full chain is
    // checked against a fixed expectation.
    EXPECT_EQ(verdict(chains[0].certs, chains[0].host, lazy) == std::nullopt, place.root_trusted)
        << place.name;
  }
}

}  // namespace
}  // namespace tlstrust
