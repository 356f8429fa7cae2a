// The server's TLS engine against a real OpenSSL client, both in one process over memory.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tls_pair.hpp"

namespace server::conn {
namespace {

TestPki& pki() {
  static TestPki p;
  return p;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Exchange {
  int version;
  std::size_t bytes;     // each way
  std::size_t out_size;  // the plaintext buffer the engine writes into
};

class TlsEngineExchange : public testing::TestWithParam<Exchange> {};

// Data both ways, from one byte to 1 MiB; a plaintext buffer smaller than a record makes
// the engine hold what did not fit and say so.
TEST_P(TlsEngineExchange, DataArrivesWholeBothWays) {
  const Exchange& x = GetParam();
  MemoryClient client(pki().ClientContext(x.version));
  TlsEngine engine(pki().server.get());
  Handshake(client, engine);
  ASSERT_EQ(engine.Phase(), TlsPhase::kOpen);
  EXPECT_EQ(engine.Protocol(), x.version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);

  const std::string up = pattern(x.bytes, 1);
  client.Write(up);
  TlsStatus status = TlsStatus::kFailed;
  EXPECT_EQ(FeedAll(engine, client.Take(), x.out_size, &status), up);
  EXPECT_EQ(status, TlsStatus::kOk);

  const std::string down = pattern(x.bytes, 2);
  ASSERT_EQ(engine.Write(down), TlsStatus::kOk);
  client.Give(Drain(engine));
  EXPECT_EQ(client.Read(), down);
  EXPECT_EQ(engine.OutputCapacity(), 0u) << "a drained output keeps no memory";
}

INSTANTIATE_TEST_SUITE_P(Sizes, TlsEngineExchange,
                         testing::Values(Exchange{TLS1_3_VERSION, 1, 4096},
                                         Exchange{TLS1_2_VERSION, 1, 4096},
                                         Exchange{TLS1_3_VERSION, 1 << 20, 65536},
                                         Exchange{TLS1_2_VERSION, 1 << 20, 65536},
                                         Exchange{TLS1_3_VERSION, 1 << 20, 1000},
                                         Exchange{TLS1_3_VERSION, 40000, 1}));

// The socket hands over whatever it has: every flight of the client, cut at every byte,
// gives the same result as whole.
TEST(TlsEngine, FlightsCutAtEveryByte) {
  const std::string request = "GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    // The first flight of a reference run, to know its length.
    std::size_t hello_size = 0;
    {
      MemoryClient client(pki().ClientContext(version));
      client.Step();
      hello_size = client.Take().size();
    }
    ASSERT_GT(hello_size, 100u);
    for (std::size_t cut = 1; cut < hello_size; ++cut) {
      MemoryClient client(pki().ClientContext(version));
      TlsEngine engine(pki().server.get());
      client.Step();
      const std::string hello = client.Take();
      ASSERT_EQ(hello.size(), hello_size);
      FeedAll(engine, std::string_view(hello).substr(0, cut), 64);
      EXPECT_TRUE(engine.Output().empty()) << "answered half a ClientHello at " << cut;
      FeedAll(engine, std::string_view(hello).substr(cut), 64);
      ASSERT_FALSE(engine.Output().empty()) << cut;
      client.Give(Drain(engine));
      // The client's last flight, with its first data when TLS 1.3 allows, cut here too.
      const bool done = client.Step();
      if (done) client.Write(request);
      const std::string last = client.Take();
      const std::size_t cut2 = cut % last.size();
      std::string plain = FeedAll(engine, std::string_view(last).substr(0, cut2), 4096);
      plain += FeedAll(engine, std::string_view(last).substr(cut2), 4096);
      ASSERT_EQ(engine.Phase(), TlsPhase::kOpen) << engine.ErrorText() << " at " << cut;
      if (!done) {
        client.Give(Drain(engine));
        ASSERT_TRUE(client.Step());
        client.Write(request);
        plain = FeedAll(engine, client.Take(), 4096);
      }
      EXPECT_EQ(plain, request) << cut;
    }
  }
}

TEST(TlsEngine, RecordsCutAtEveryByteAndFedByteByByte) {
  MemoryClient client(pki().ClientContext());
  TlsEngine engine(pki().server.get());
  Handshake(client, engine);
  const std::string text = pattern(300, 3);
  client.Write(text);
  const std::string first = client.Take();
  ASSERT_EQ(FeedAll(engine, first, 4096), text);
  const std::size_t record_size = first.size();
  for (std::size_t cut = 0; cut <= record_size; ++cut) {
    client.Write(text);
    const std::string record = client.Take();
    ASSERT_EQ(record.size(), record_size);
    std::string plain = FeedAll(engine, std::string_view(record).substr(0, cut), 4096);
    plain += FeedAll(engine, std::string_view(record).substr(cut), 4096);
    ASSERT_EQ(plain, text) << cut;
  }
  // Three records, one byte per read.
  client.Write(text);
  client.Write(text);
  client.Write(text);
  std::string plain;
  for (const char c : client.Take()) plain += FeedAll(engine, std::string_view(&c, 1), 4096);
  EXPECT_EQ(plain, text + text + text);
}

// Each side's close_notify reaches the other; after its own, the engine writes no more.
TEST(TlsEngine, CloseNotifyBothWays) {
  {
    MemoryClient client(pki().ClientContext());
    TlsEngine engine(pki().server.get());
    Handshake(client, engine);
    client.Write("last words");
    SSL_shutdown(client.get());
    TlsStatus status = TlsStatus::kOk;
    EXPECT_EQ(FeedAll(engine, client.Take(), 4096, &status), "last words");
    EXPECT_EQ(status, TlsStatus::kClosed);
    EXPECT_EQ(engine.Phase(), TlsPhase::kClosed);
    EXPECT_EQ(engine.Feed("\x17\x03\x03", {}).status, TlsStatus::kClosed);
    // The answer to a close_notify.
    engine.Close();
    client.Give(Drain(engine));
    EXPECT_EQ(SSL_shutdown(client.get()), 1);
  }
  {
    MemoryClient client(pki().ClientContext());
    TlsEngine engine(pki().server.get());
    Handshake(client, engine);
    ASSERT_EQ(engine.Write("bye"), TlsStatus::kOk);
    engine.Close();
    EXPECT_EQ(engine.Write("more"), TlsStatus::kFailed);
    client.Give(Drain(engine));
    bool closed = false;
    EXPECT_EQ(client.Read(&closed), "bye");
    EXPECT_TRUE(closed);
    // The client may still speak before it answers.
    client.Write("late");
    SSL_shutdown(client.get());
    TlsStatus status = TlsStatus::kOk;
    EXPECT_EQ(FeedAll(engine, client.Take(), 4096, &status), "late");
    EXPECT_EQ(status, TlsStatus::kClosed);
    EXPECT_TRUE(engine.Output().empty());
  }
}

// A plain-HTTP client on the TLS port is told apart by its first byte, before any TLS state
// is made, so that the server can answer it in plain text.
TEST(TlsEngine, PlainHttpIsNotTls) {
  TlsEngine engine(pki().server.get());
  EXPECT_EQ(engine.Feed({}, {}).status, TlsStatus::kOk);
  EXPECT_EQ(engine.Phase(), TlsPhase::kWaiting);
  const TlsFeed r = engine.Feed("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", {});
  EXPECT_EQ(r.status, TlsStatus::kNotTls);
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_TRUE(engine.Output().empty());
  EXPECT_EQ(engine.Feed("\x16\x03\x01", {}).status, TlsStatus::kNotTls);
  EXPECT_FALSE(engine.ErrorText().empty());
  EXPECT_FALSE(TlsEngine::LooksLikeTls('G'));
  EXPECT_TRUE(TlsEngine::LooksLikeTls('\x16'));
}

// What a hostile or broken peer sends ends its session with an error and an alert for it;
// nothing of it comes out as plaintext.
TEST(TlsEngine, GarbageFailsTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
    bool after_handshake;
    // An alert in clear comes back (after the handshake it comes encrypted); a record of
    // an unknown protocol version gets none.
    bool alert;
  };
  const Case cases[] = {
      {"handshake record of nonsense", std::string("\x16\x03\x01\x00\x05hello", 10), false, true},
      {"record longer than allowed", std::string("\x16\x03\x03\xff\xff", 5) + pattern(64, 4), false,
       true},
      {"wrong version in the record",
       std::string("\x16\x09\x09\x00\x04"
                   "abcd",
                   9),
       false, false},
      {"forged data record", std::string("\x17\x03\x03\x00\x20", 5) + pattern(32, 5), true, false},
      {"alert of nonsense", std::string("\x15\x03\x03\x00\x02\xff\xff", 7), true, false},
      {"handshake record in clear", std::string("\x16\x03\x03\x00\x04\x01\x00\x00\x00", 9), true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryClient client(pki().ClientContext());
    TlsEngine engine(pki().server.get());
    if (c.after_handshake) Handshake(client, engine);
    TlsStatus status = TlsStatus::kOk;
    EXPECT_EQ(FeedAll(engine, c.bytes, 4096, &status), "");
    EXPECT_EQ(status, TlsStatus::kFailed);
    EXPECT_EQ(engine.Phase(), TlsPhase::kFailed);
    EXPECT_NE(engine.ErrorText().find("tls: "), std::string::npos) << engine.ErrorText();
    EXPECT_EQ(engine.Feed("\x17\x03\x03", {}).status, TlsStatus::kFailed);
    EXPECT_EQ(engine.Write("x"), TlsStatus::kFailed);
    if (c.alert) {
      EXPECT_EQ(engine.Output().substr(0, 1), "\x15") << "an alert";
    } else if (c.after_handshake) {
      EXPECT_FALSE(engine.Output().empty()) << "an encrypted alert";
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "the thread's error queue is left clean";
  }
}

TEST(TlsEngine, OldProtocolIsRefused) {
  MemoryClient client(pki().ClientContext(TLS1_1_VERSION, TLS1_VERSION));
  TlsEngine engine(pki().server.get());
  client.Step();
  TlsStatus status = TlsStatus::kOk;
  FeedAll(engine, client.Take(), 4096, &status);
  EXPECT_EQ(status, TlsStatus::kFailed);
  EXPECT_NE(engine.ErrorText().find("protocol"), std::string::npos) << engine.ErrorText();
  client.Give(Drain(engine));
  EXPECT_FALSE(client.Step());
  EXPECT_EQ(SSL_get_error(client.get(), -1), SSL_ERROR_SSL);
}

// Random bytes behind a handshake record type, in random cuts: never a crash, never
// plaintext, and the engine ends failed or still waiting for a record.
TEST(TlsEngine, RandomInputNeverCrashes) {
  std::mt19937 rng(26);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes = pattern(1 + rng() % 600, static_cast<unsigned>(i));
    bytes[0] = '\x16';
    if (i % 2 == 0) bytes.replace(1, std::min<std::size_t>(2, bytes.size() - 1), "\x03\x01");
    TlsEngine engine(pki().server.get());
    std::string_view rest = bytes;
    char out[512];
    while (!rest.empty()) {
      const std::size_t n = std::min<std::size_t>(rest.size(), 1 + rng() % 200);
      const TlsFeed r = engine.Feed(rest.substr(0, n), out);
      ASSERT_EQ(r.produced, 0u);
      if (r.status != TlsStatus::kOk) break;
      ASSERT_EQ(r.consumed, n);
      rest.remove_prefix(n);
    }
    ASSERT_NE(engine.Phase(), TlsPhase::kOpen);
  }
}

}  // namespace
}  // namespace server::conn
