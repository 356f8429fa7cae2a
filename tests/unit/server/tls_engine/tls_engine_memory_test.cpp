// What an idle TLS session holds, counted through OpenSSL's own allocation hooks: a binary of
// its own, as the hooks must be in place before the library allocates anything.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tls_pair.hpp"

namespace server::conn {
namespace {

constexpr std::size_t kHead = alignof(std::max_align_t);
long long live = 0;  // bytes OpenSSL holds; the tests are single-threaded

void* countedMalloc(std::size_t n, const char*, int) {
  auto* base = static_cast<unsigned char*>(std::malloc(n + kHead));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &n, sizeof n);
  live += static_cast<long long>(n);
  return base + kHead;
}

void countedFree(void* p, const char*, int) {
  if (p == nullptr) return;
  unsigned char* base = static_cast<unsigned char*>(p) - kHead;
  std::size_t n = 0;
  std::memcpy(&n, base, sizeof n);
  live -= static_cast<long long>(n);
  std::free(base);
}

void* countedRealloc(void* p, std::size_t n, const char* file, int line) {
  if (p == nullptr) return countedMalloc(n, file, line);
  if (n == 0) {
    countedFree(p, file, line);
    return nullptr;
  }
  void* fresh = countedMalloc(n, file, line);
  if (fresh == nullptr) return nullptr;
  std::size_t old = 0;
  std::memcpy(&old, static_cast<unsigned char*>(p) - kHead, sizeof old);
  std::memcpy(fresh, p, std::min(old, n));
  countedFree(p, file, line);
  return fresh;
}

const bool hooked = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

// An idle session of OpenSSL 3.0 holds about 14 KB: the SSL structure (7.6 KB), two AES-GCM
// contexts (1.9 KB), the session, the handshake hash and ephemeral keys. One record buffer
// alone would add 17 KB.
constexpr long long kIdleBound = 16 * 1024;

TEST(TlsEngineMemory, IdleSessionHoldsNoRecordBuffers) {
  ASSERT_TRUE(hooked) << "OpenSSL allocated before the hooks were set";
  TestPki pki;
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    const auto client_ctx = pki.ClientContext(version);
    {  // the first handshake fills the library's caches, once per process
      MemoryClient warm(client_ctx);
      TlsEngine engine(pki.server.get());
      Handshake(warm, engine);
    }
    const long long before = live;
    TlsEngine engine(pki.server.get());
    EXPECT_EQ(live, before) << "an engine that has seen nothing holds nothing";
    std::string record;
    {
      MemoryClient client(client_ctx);
      Handshake(client, engine);
      client.Write(std::string(5000, 'a'));
      EXPECT_EQ(FeedAll(engine, client.Take(), 65536).size(), 5000u);
      ASSERT_EQ(engine.Write(std::string(5000, 'b')), TlsStatus::kOk);
      client.Give(Drain(engine));
      EXPECT_EQ(client.Read().size(), 5000u);
      client.Write(std::string(100, 'c'));
      record = client.Take();
    }
    const long long idle = live - before;
    std::cout << "[          ] idle session: " << idle << " bytes held by OpenSSL\n";
    EXPECT_LT(idle, kIdleBound);

    // Half a record is held in a read buffer, which goes once the record is complete.
    FeedAll(engine, std::string_view(record).substr(0, 50), 65536);
    EXPECT_GT(live - before, idle + 16 * 1024) << "no read buffer while a record is open?";
    EXPECT_EQ(FeedAll(engine, std::string_view(record).substr(50), 65536), std::string(100, 'c'));
    EXPECT_LE(live - before, idle);
    // The write buffer goes with the write.
    ASSERT_EQ(engine.Write(std::string(70000, 'd')), TlsStatus::kOk);
    EXPECT_LE(live - before, idle);
    Drain(engine);
    EXPECT_EQ(engine.OutputCapacity(), 0u);
  }
}

}  // namespace
}  // namespace server::conn
