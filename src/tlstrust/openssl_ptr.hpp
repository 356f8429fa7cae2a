#pragma once

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace tlstrust {

// Owning handles for the OpenSSL objects the trust layer makes and frees within one call.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
// Holds borrowed certificates: frees the stack, not its elements.
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

}  // namespace tlstrust
