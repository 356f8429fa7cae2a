#include "tlstrust/system_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tlstrust {
namespace {

// A DER element: its tag, the whole encoding and the contents.
struct DerView {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// Splits the first element off `in`.
bool takeElement(DerView& in, unsigned char& tag, DerView& whole, DerView& contents) {
  if (in.size < 2) return false;
  tag = in.data[0];
  std::size_t length = in.data[1];
  std::size_t header = 2;
  if ((length & 0x80) != 0) {
    const std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || in.size < 2 + octets) return false;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | in.data[2 + i];
    header += octets;
  }
  if (in.size - header < length) return false;
  whole = {in.data, header + length};
  contents = {in.data + header, length};
  in.data += header + length;
  in.size -= header + length;
  return true;
}

// The subject of a DER certificate, read without decoding the rest of it (its key above all,
// which is where the time goes).
X509_NAME* subjectOf(const std::vector<unsigned char>& der) {
  DerView in{der.data(), der.size()};
  unsigned char tag = 0;
  DerView whole;
  DerView cert;
  DerView tbs;
  if (!takeElement(in, tag, whole, cert) || tag != 0x30) return nullptr;
  if (!takeElement(cert, tag, whole, tbs) || tag != 0x30) return nullptr;
  DerView field;
  DerView contents;
  if (!takeElement(tbs, tag, field, contents)) return nullptr;
  // An explicit version comes before the serial number.
  if (tag == 0xa0 && !takeElement(tbs, tag, field, contents)) return nullptr;
  // Signature algorithm, issuer, validity, subject.
  for (int i = 0; i < 4; ++i)
    if (!takeElement(tbs, tag, field, contents)) return nullptr;
  if (tag != 0x30) return nullptr;
  const unsigned char* p = field.data;
  return d2i_X509_NAME(nullptr, &p, static_cast<long>(field.size));
}

struct BundleEntry {
  X509_NAME* subject = nullptr;
  std::vector<unsigned char> der;
  bool with_trust = false;  // "TRUSTED CERTIFICATE": trust settings follow the certificate
};

struct Bundle {
  std::string path;
  bool indexed = false;
  std::vector<BundleEntry> entries;

  ~Bundle() { clear(); }
  void clear() {
    for (BundleEntry& e : entries) X509_NAME_free(e.subject);
    entries.clear();
  }

  void index() {
    indexed = true;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      // OpenSSL's own loader takes nothing from a file with a broken block.
      if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) clear();
        break;
      }
      const bool with_trust = std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
      bool broken = false;
      if (with_trust || std::strcmp(name, PEM_STRING_X509) == 0 ||
          std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
        BundleEntry entry{.der = std::vector<unsigned char>(data, data + len),
                          .with_trust = with_trust};
        entry.subject = subjectOf(entry.der);
        broken = entry.subject == nullptr;
        if (!broken) entries.push_back(std::move(entry));
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (broken) {
        clear();
        break;
      }
    }
    BIO_free(bio);
  }
};

// Adds every bundle certificate with this subject to the store, as the directory lookup does
// with its files, so that the verifier can choose among them; answers with one of them.
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || bundle == nullptr) return 0;
  if (!bundle->indexed) bundle->index();
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const BundleEntry& e : bundle->entries) {
    if (X509_NAME_cmp(e.subject, name) != 0) continue;
    const unsigned char* p = e.der.data();
    const long len = static_cast<long>(e.der.size());
    X509* cert = e.with_trust ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
    if (cert == nullptr) continue;
    added = X509_STORE_add_cert(store, cert) == 1 || added;
    X509_free(cert);
  }
  if (!added || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* stored =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = stored != nullptr ? X509_OBJECT_get0_X509(stored) : nullptr;
  X509_STORE_unlock(store);
  if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  // The answer borrows the store's reference; the caller takes its own.
  X509_free(cert);
  return 1;
}

X509_LOOKUP_METHOD* bundleMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("bundle file, decoded on demand");
    X509_LOOKUP_meth_set_free(m, [](X509_LOOKUP* lookup) {
      delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
    });
    X509_LOOKUP_meth_set_get_by_subject(m, bySubject);
    return m;
  }();
  return method;
}

}  // namespace

X509StorePtr SystemRoots() {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  // The same lookups, in the same order, as X509_STORE_set_default_paths.
  X509_LOOKUP* file = X509_STORE_add_lookup(store.get(), bundleMethod());
  X509_LOOKUP* dir = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
  X509_LOOKUP* uri = X509_STORE_add_lookup(store.get(), X509_LOOKUP_store());
  if (file == nullptr || dir == nullptr || uri == nullptr) return nullptr;
  const char* path = ::secure_getenv(X509_get_default_cert_file_env());
  X509_LOOKUP_set_method_data(
      file, new Bundle{.path = path != nullptr ? path : X509_get_default_cert_file()});
  X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
  return store;
}

}  // namespace tlstrust
