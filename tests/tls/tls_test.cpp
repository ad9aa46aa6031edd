// TLS 1.3 with X25519MLKEM768: handshakes between contexts built by the
// helpers, the provider's KEM driven through EVP exactly as libssl drives it
// (and checked against ML-KEM and X25519 run by hand), the context errors,
// and headless Chromium as an independent client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "crypto/classical.h"
#include "crypto/mlkem768.h"
#include "support/testdata.h"
#include "tls/provider.h"
#include "tls/tls.h"

// POSIX leaves it to the program to declare this. The Chromium test copies it to build the
// browser's environment.
extern char** environ;

namespace cv::tls {
namespace {

namespace fs = std::filesystem;
namespace mlkem = cv::crypto::mlkem768;

// ---- fixtures: a scratch folder with a throwaway certificate ----

std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so the Chromium test can still print
  // its report when the browser wrote nothing.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file when
  // the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

// Empties the calling thread's OpenSSL error queue into one line, oldest first, joined by "; ".
// Taking the entries out matters, because leftovers would be blamed on a later call. The queue is
// per thread, so this must run on the thread that failed.
std::string sslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += std::string(text.empty() ? "" : "; ") + buf;
  }
  return text;
}

// A self-signed ECDSA P-256 certificate for localhost and 127.0.0.1, its
// key, an unrelated key and a file that is not PEM, made once per process
// in a folder removed at exit.
struct TestFiles {
  fs::path dir, cert, key, otherKey, garbage;
  std::string spkiHash;  // base64(SHA-256(SubjectPublicKeyInfo)), for Chromium

  TestFiles() {
    std::string tmpl = (fs::temp_directory_path() / "cv-tls-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real path
    // afterwards. The folder is open to its owner only, which suits the private keys.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    otherKey = dir / "other-key.pem";
    garbage = dir / "garbage.pem";

    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    EVP_PKEY* other = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the first version that may carry
    // extensions such as the one added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago, so that a small clock difference does no harm, to seven days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name and the certificate is signed with its own key, which
    // makes it self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // Comes after every field is set, since the signature covers them all; a later change would
    // make it invalid. X509_sign returns the signature's length, and 0 on failure.
    if (X509_sign(x, pkey, EVP_sha256()) == 0) throw std::runtime_error("signing: " + sslErrors());

    auto writePem = [](const fs::path& p, auto write) {
      FILE* f = std::fopen(p.c_str(), "w");
      write(f);
      std::fclose(f);
    };
    writePem(cert, [&](FILE* f) { PEM_write_X509(f, x); });
    // No cipher and no passphrase, so the key is written in the clear and can be loaded without a
    // prompt.
    writePem(key, [&](FILE* f) { PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
    writePem(otherKey,
             [&](FILE* f) { PEM_write_PrivateKey(f, other, nullptr, nullptr, 0, nullptr, nullptr); });
    writeFile(garbage, "this is not PEM\n");

    // With a null pointer i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
    unsigned char* der = nullptr;
    int derLen = i2d_PUBKEY(pkey, &der);
    unsigned char digest[32];
    EVP_Digest(der, derLen, digest, nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    unsigned char b64[64];
    // 32 bytes become 44 base64 characters and a closing NUL, which fits in 64. The returned
    // length leaves the NUL out.
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    spkiHash.assign(reinterpret_cast<char*>(b64), n);

    X509_free(x);
    EVP_PKEY_free(pkey);
    EVP_PKEY_free(other);
  }
  ~TestFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The files are made on the first call and shared by all later ones, also across threads, because
// a local static is initialized just once. Registration is asked for on every call, so it has to
// bear repetition.
const TestFiles& files() {
  registerHybridGroup();  // before any SSL_CTX of the process
  static const TestFiles f;
  return f;
}

Context hybridServer(bool allowClassical) {
  auto ctx = serverContext(files().cert, files().key, allowClassical);
  if (!ctx) ADD_FAILURE() << ctx.error().message;
  // A failure is reported here and gives a null context. ServerFileErrors, which expects failures,
  // calls serverContext itself for that reason.
  return ctx ? std::move(*ctx) : nullptr;
}

// ---- handshakes over an in-memory BIO pair ----

Context client(const std::function<void(SSL_CTX*)>& setUp) {
  // Called for its side effect: the hybrid group must be registered before SSL_CTX_new, or a
  // client could not name it in its group list.
  files();
  Context ctx(SSL_CTX_new(TLS_client_method()));
  setUp(ctx.get());
  return ctx;
}

Context ourClient(bool allowClassical) {
  // ASSERT_TRUE works only in a function that returns void, which the setUp callback does;
  // ourClient itself returns a Context.
  return client([&](SSL_CTX* c) { ASSERT_TRUE(configureClient(c, allowClassical)); });
}

// An OpenSSL client with its own rules, not built by configureClient.
Context plainClient(int maxVersion, const char* groups) {
  // Only the upper version is limited. A null group list leaves OpenSSL's defaults in place, so
  // the server meets a client that knows nothing of this project's rules.
  return client([&](SSL_CTX* c) {
    SSL_CTX_set_max_proto_version(c, maxVersion);
    if (groups) {
      ASSERT_EQ(SSL_CTX_set1_groups_list(c, groups), 1) << groups;
    }
  });
}

struct Outcome {
  bool ok = false;
  bool resumed = false;
  int version = 0;
  std::string serverGroup, clientGroup;
  std::string serverError, clientError;
  // Holds a reference of its own, which the caller releases with SSL_SESSION_free.
  SSL_SESSION* session = nullptr;  // the client's ticket, when asked for
};

// Runs one handshake. With `resume`, offers that session; with
// `wantSession`, reads the server's ticket afterwards and returns it.
Outcome handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx, SSL_SESSION* resume = nullptr,
                  bool wantSession = false) {
  // Both ends live on this thread, joined by two memory buffers, and are stepped in turn until
  // both finish. No socket is involved, so nothing blocks: an end that lacks data returns and
  // waits for its next turn.
  Outcome out;
  SSL* server = SSL_new(serverCtx);
  SSL* cli = SSL_new(clientCtx);
  BIO *a = nullptr, *b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  // The same BIO serves for reading and writing. SSL_set_bio takes over the one reference, so
  // SSL_free releases it at the end.
  SSL_set_bio(server, a, a);
  SSL_set_bio(cli, b, b);
  SSL_set_accept_state(server);
  SSL_set_connect_state(cli);
  // Must come before the handshake starts, because the session is offered in the client's first
  // message.
  if (resume) SSL_set_session(cli, resume);

  // Moves one side as far as it can go without the other. A side that has finished or failed is
  // left alone, so its first error is kept.
  auto step = [](SSL* ssl, bool& done, std::string& error) {
    if (done || !error.empty()) return;
    // SSL_get_error also looks at the thread's error queue, so an entry left by the other side
    // would turn a plain wait into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      done = true;
      return;
    }
    int e = SSL_get_error(ssl, r);
    // Wanting to read or write only means that it is the peer's turn; anything else ends this
    // side.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      error = "SSL error " + std::to_string(e) + ": " + sslErrors();
  };
  bool serverDone = false, clientDone = false;
  // Twenty rounds bound the loop in case neither side gets on. When one side fails, the other
  // keeps its turns so that it can read the alert and record its own error; the loop breaks early
  // once both have failed.
  for (int round = 0; round < 20 && !(serverDone && clientDone); ++round) {
    step(cli, clientDone, out.clientError);
    step(server, serverDone, out.serverError);
    if (!out.clientError.empty() && !out.serverError.empty()) break;
  }
  out.ok = serverDone && clientDone;
  if (out.ok) {
    out.version = SSL_version(cli);
    out.resumed = SSL_session_reused(cli) == 1;
    out.serverGroup = negotiatedGroup(server);
    out.clientGroup = negotiatedGroup(cli);
    if (wantSession) {
      char byte;
      SSL_read(cli, &byte, 1);  // takes in the NewSessionTicket, then wants more
      // Taken after the read, because in TLS 1.3 the ticket arrives only after the handshake. The
      // get1 form adds a reference, so the session outlives SSL_free below.
      out.session = SSL_get1_session(cli);
    }
    // A connection freed without a close is not resumable: mark both closed.
    SSL_set_shutdown(server, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_set_shutdown(cli, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  SSL_free(server);
  SSL_free(cli);
  return out;
}

TEST(TlsHandshake, GroupsAndVersions) {
  struct Case {
    const char* name;
    bool serverAllowsClassical;
    std::function<Context()> makeClient;
    const char* group;        // the negotiated group, or nullptr when refused
    const char* serverError;  // part of the server's error when refused
  };
  // The retry case lists X25519 first, so its first message carries a share for that group alone.
  // The server finds the hybrid in the list and asks for a share of it. The client that offers
  // X25519 only has nothing to retry with and is refused. The TLS 1.2 clients fail on the version,
  // whatever groups they list.
  const Case cases[] = {
      {"our client, hybrid-only server", false, [] { return ourClient(false); }, "X25519MLKEM768"},
      {"our client allowing classical, hybrid-only server", false, [] { return ourClient(true); },
       "X25519MLKEM768"},
      {"our client, server allowing classical", true, [] { return ourClient(false); },
       "X25519MLKEM768"},
      {"both allowing classical: the hybrid comes first", true, [] { return ourClient(true); },
       "X25519MLKEM768"},
      {"X25519-only client, hybrid-only server", false,
       [] { return plainClient(TLS1_3_VERSION, "X25519"); }, nullptr, "no suitable key share"},
      {"X25519-only client, server allowing classical", true,
       [] { return plainClient(TLS1_3_VERSION, "X25519"); }, "X25519"},
      {"OpenSSL's default groups, server allowing classical", true,
       [] { return plainClient(TLS1_3_VERSION, nullptr); }, "X25519"},
      {"client preferring X25519, hybrid-only server (retry request)", false,
       [] { return plainClient(TLS1_3_VERSION, "X25519:X25519MLKEM768"); }, "X25519MLKEM768"},
      {"TLS 1.2 client, server allowing classical", true,
       [] { return plainClient(TLS1_2_VERSION, nullptr); }, nullptr, "unsupported protocol"},
      {"TLS 1.2 client offering the hybrid, hybrid-only server", false,
       [] { return plainClient(TLS1_2_VERSION, "X25519MLKEM768:X25519"); }, nullptr,
       "unsupported protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context server = hybridServer(c.serverAllowsClassical);
    Context cli = c.makeClient();
    ASSERT_TRUE(server && cli);
    Outcome out = handshake(server.get(), cli.get());
    if (c.group) {
      ASSERT_TRUE(out.ok) << "server: " << out.serverError << " client: " << out.clientError;
      EXPECT_EQ(out.version, TLS1_3_VERSION);
      // Both ends are asked, so a mismatch in what they report would show.
      EXPECT_EQ(out.serverGroup, c.group);
      EXPECT_EQ(out.clientGroup, c.group);
    } else {
      EXPECT_FALSE(out.ok);
      // The reason is looked for at the server, where the rule is enforced; the client learns of
      // it only through an alert.
      EXPECT_NE(out.serverError.find(c.serverError), std::string::npos) << out.serverError;
    }
  }
}

// A resumed session (PSK with a fresh key exchange) runs the hybrid KEM again.
TEST(TlsHandshake, ResumptionKeepsHybrid) {
  Context server = hybridServer(false);
  Context cli = ourClient(false);
  // The last argument asks for the ticket. Without it, session stays null and there is nothing to
  // offer in the second handshake.
  Outcome first = handshake(server.get(), cli.get(), nullptr, true);
  ASSERT_TRUE(first.ok) << first.serverError << first.clientError;
  ASSERT_NE(first.session, nullptr);
  Outcome second = handshake(server.get(), cli.get(), first.session);
  // Freed before the assertions, so that a failing one does not leak it. The second connection
  // held its own reference while it ran.
  SSL_SESSION_free(first.session);
  ASSERT_TRUE(second.ok) << second.serverError << second.clientError;
  EXPECT_TRUE(second.resumed);
  // Being resumed does not prove a fresh key exchange, since TLS 1.3 also has a PSK mode without
  // one. The group names show that the hybrid took part again.
  EXPECT_EQ(second.serverGroup, "X25519MLKEM768");
  EXPECT_EQ(second.clientGroup, "X25519MLKEM768");
}

// The HTTP server shares one context across worker threads; the provider
// keeps no shared state, so parallel handshakes all succeed.
TEST(TlsHandshake, ParallelHandshakesShareOneContext) {
  Context server = hybridServer(false);
  Context cli = ourClient(false);
  // The workers only count full successes and leave the judging to the main thread: 8 threads with
  // 16 handshakes each must reach 128, so a single failure or another group shows up as a lower
  // number.
  std::atomic<int> hybrid{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 16; ++i)
        if (Outcome out = handshake(server.get(), cli.get());
            out.ok && out.serverGroup == "X25519MLKEM768" && out.clientGroup == "X25519MLKEM768")
          ++hybrid;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hybrid, 8 * 16);
}

// ---- contexts ----

TEST(TlsContext, ServerRules) {
  // Allowing the classical group loosens the key exchange only; TLS 1.3 is both the lowest and the
  // highest version either way.
  for (bool classical : {false, true}) {
    Context ctx = hybridServer(classical);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_3_VERSION);
  }
  EXPECT_EQ(groupList(false), "X25519MLKEM768");
  // The order is the preference: the hybrid stands first, and X25519 is a fallback for clients
  // without it.
  EXPECT_EQ(groupList(true), "X25519MLKEM768:X25519");
}

TEST(TlsContext, ServerFileErrors) {
  const TestFiles& f = files();
  // Never created, so opening it fails with the system's "No such file" text.
  const fs::path missing = f.dir / "missing.pem";
  struct Case {
    const char* name;
    fs::path cert, key;
    std::string want;
  };
  // A key given as the certificate is valid PEM but holds no certificate, so it gets the same
  // message as garbage. The last case uses two well-formed files, so only comparing the key with
  // the certificate can catch it.
  const Case cases[] = {
      {"absent certificate", missing, f.key, "reading the TLS certificate " + missing.string() + ": No such file"},
      {"certificate not PEM", f.garbage, f.key,
       "the TLS certificate " + f.garbage.string() + " is not a PEM certificate chain"},
      {"a key given as certificate", f.key, f.key,
       "the TLS certificate " + f.key.string() + " is not a PEM certificate chain"},
      {"absent key", f.cert, missing, "reading the TLS private key " + missing.string() + ": No such file"},
      {"key not PEM", f.cert, f.garbage, "the TLS private key " + f.garbage.string() + " is not a PEM private key"},
      {"key of another certificate", f.cert, f.otherKey,
       "the TLS private key " + f.otherKey.string() + " does not belong to the certificate " + f.cert.string()},
  };
  for (const Case& c : cases) {
    auto ctx = serverContext(c.cert, c.key, false);
    ASSERT_FALSE(ctx) << c.name;
    // Searches for a part of the message, because the system's error text goes on after "No such
    // file".
    EXPECT_NE(ctx.error().message.find(c.want), std::string::npos) << c.name << ": " << ctx.error().message;
    // An entry left behind could be taken for the failure of a later TLS call on this thread.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": the error queue is left clean";
  }
  // A null context must be reported as a failure, not used.
  EXPECT_FALSE(configureClient(nullptr, false));
}

// ---- the provider's KEM, driven through EVP as libssl drives it ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The client's side: a key pair of the group.
Pkey generateClientKey() {
  files();
  // The provider offers the group under one name, which serves both as the key type here and as
  // the group set on the context below.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, provider::kGroupName, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), provider::kGroupName) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1)
    ADD_FAILURE() << "key generation: " << sslErrors();
  // Null after a failure, which has been reported above; the tests check the key before they use
  // it.
  return Pkey(key);
}

Bytes encodedPublic(EVP_PKEY* key) {
  unsigned char* p = nullptr;
  // OpenSSL allocates the buffer and we free it. On failure the length is 0 and the result is
  // empty.
  std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// The server's side: an empty key from parameter generation, then the
// client's share set on it. Null when the share is refused.
Pkey peerKey(ByteView share) {
  files();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, provider::kGroupName, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), provider::kGroupName) != 1 ||
      EVP_PKEY_paramgen(ctx.get(), &key) != 1) {
    // Failing to make the empty key is an error of the test run and is reported. A refused share
    // below returns null quietly, because several tests expect it.
    ADD_FAILURE() << "parameter generation: " << sslErrors();
    return nullptr;
  }
  // Owned from here on, so the early return below frees the key.
  Pkey owned(key);
  // The provider checks the share's length and its ML-KEM part at this point. An X25519 value that
  // leads to a zero secret passes here and fails later, in encapsulate.
  if (EVP_PKEY_set1_encoded_public_key(key, share.data(), share.size()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return owned;
}

// What the server gets from one encapsulation: the share goes back to the client, the secret stays
// on the server.
struct Encapsulation {
  Bytes share;
  SecretBytes secret;
};

std::optional<Encapsulation> encapsulate(EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr));
  std::size_t shareLen = 0, secretLen = 0;
  // The first call passes no buffers and only asks for the sizes; the second fills buffers of
  // those sizes.
  if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1 ||
      EVP_PKEY_encapsulate(ctx.get(), nullptr, &shareLen, nullptr, &secretLen) != 1)
    return std::nullopt;
  Encapsulation e{Bytes(shareLen), SecretBytes(secretLen)};
  if (EVP_PKEY_encapsulate(ctx.get(), e.share.data(), &shareLen, e.secret.data(), &secretLen) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The lengths are updated by the second call, so the buffers are cut to what was really written.
  e.share.resize(shareLen);
  e.secret.resize(secretLen);
  return e;
}

// Gives nullopt whether the share is refused at the size query or at the decapsulation proper;
// callers cannot tell the two apart.
std::optional<SecretBytes> decapsulate(EVP_PKEY* own, ByteView share) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1 ||
      EVP_PKEY_decapsulate(ctx.get(), nullptr, &len, share.data(), share.size()) != 1)
    return std::nullopt;
  SecretBytes secret(len);
  if (EVP_PKEY_decapsulate(ctx.get(), secret.data(), &len, share.data(), share.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  secret.resize(len);
  return secret;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  append(out, b);
  return out;
}

template <std::size_t N>
std::array<uint8_t, N> filled(uint8_t seed) {
  std::array<uint8_t, N> a;
  // Repeatable bytes that differ by seed: each is seed + 7 * i, cut to 8 bits, so seed 1 starts 1,
  // 8, 15. At i = 37 the sum is 260, which becomes 4.
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(seed + 7 * i);
  return a;
}

TEST(HybridKem, RoundTripAndSizes) {
  Pkey own = generateClientKey();
  ASSERT_TRUE(own);
  // ML-KEM-768 is rated at the strength of AES-192, and the group reports that figure.
  EXPECT_EQ(EVP_PKEY_get_security_bits(own.get()), 192);
  Bytes share = encodedPublic(own.get());
  // An ML-KEM-768 encapsulation key of 1184 bytes and an X25519 public value of 32 make 1216. The
  // server's share below is a ciphertext of 1088 bytes plus 32, which is 1120, and the secret is
  // 32 + 32.
  ASSERT_EQ(share.size(), provider::kClientShareSize);
  Pkey peer = peerKey(share);
  ASSERT_TRUE(peer);
  auto enc = encapsulate(peer.get());
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->share.size(), provider::kServerShareSize);
  EXPECT_EQ(enc->secret.size(), provider::kSharedSecretSize);
  auto dec = decapsulate(own.get(), enc->share);
  ASSERT_TRUE(dec);
  // Compared as hex, so a failure prints readable bytes.
  EXPECT_EQ(test::hex(*dec), test::hex(enc->secret));
  // Two key pairs never share a public key; two encapsulations never a secret.
  EXPECT_NE(test::hex(encodedPublic(generateClientKey().get())), test::hex(share));
  EXPECT_NE(test::hex(encapsulate(peer.get())->secret), test::hex(enc->secret));
}

// The client's half by hand: a share built from ML-KEM-768 and X25519 keys
// made here; the provider's encapsulation must match ML-KEM.Decaps and
// X25519 on them, in the order ML-KEM secret || X25519 secret.
TEST(HybridKem, ServerHalfMatchesTheParts) {
  std::array<uint8_t, mlkem::kEncapsulationKeySize> ek;
  std::array<uint8_t, mlkem::kDecapsulationKeySize> dk;
  // Fixed seeds instead of random ones, so the test runs on the same client key each time.
  mlkem::keyGenInternal(filled<32>(1), filled<32>(2), ek, dk);
  const auto scalar = filled<32>(3);
  std::array<uint8_t, 32> xPublic;
  ASSERT_TRUE(crypto::x25519Public(scalar, xPublic));

  // The client's share is the encapsulation key followed by the X25519 value; peerKey takes it
  // just as it would arrive from the network.
  Pkey peer = peerKey(concat(ek, xPublic));
  ASSERT_TRUE(peer);
  auto enc = encapsulate(peer.get());
  ASSERT_TRUE(enc);
  std::span<const uint8_t> share(enc->share);
  std::array<uint8_t, 32> kemSecret, dhSecret;
  // The server's share is cut at the ciphertext's size: what comes before goes to ML-KEM with dk,
  // and the 32 bytes after it are the server's X25519 value, used with our scalar.
  mlkem::decaps(dk, share.first<mlkem::kCiphertextSize>(), kemSecret);
  ASSERT_TRUE(crypto::x25519(scalar, share.subspan<mlkem::kCiphertextSize, 32>(), dhSecret));
  // Joining the two hex texts equals the hex of the joined bytes, so this checks the order as well
  // as both values. Swapped halves would fail.
  EXPECT_EQ(test::hex(enc->secret), test::hex(kemSecret) + test::hex(dhSecret));
}

// The server's half by hand: ML-KEM.Encaps_internal and X25519 to the
// provider's client share; its decapsulation must give the same 64 bytes.
TEST(HybridKem, ClientHalfMatchesTheParts) {
  Pkey own = generateClientKey();
  ASSERT_TRUE(own);
  Bytes share = encodedPublic(own.get());
  ASSERT_EQ(share.size(), provider::kClientShareSize);
  std::span<const uint8_t> s(share);

  std::array<uint8_t, 32> kemSecret, dhSecret, ephemeralPublic;
  std::array<uint8_t, mlkem::kCiphertextSize> ct;
  // The first part of the provider's share is its encapsulation key. With a fixed message in place
  // of a random one, the ciphertext depends on that key alone.
  mlkem::encapsInternal(s.first<mlkem::kEncapsulationKeySize>(), filled<32>(4), kemSecret, ct);
  const auto ephemeral = filled<32>(5);
  ASSERT_TRUE(crypto::x25519Public(ephemeral, ephemeralPublic));
  // The X25519 value sits right behind the encapsulation key. This is the server's side of the
  // exchange, with the ephemeral scalar made above.
  ASSERT_TRUE(crypto::x25519(ephemeral, s.subspan<mlkem::kEncapsulationKeySize, 32>(), dhSecret));

  auto dec = decapsulate(own.get(), concat(ct, ephemeralPublic));
  ASSERT_TRUE(dec);
  EXPECT_EQ(test::hex(*dec), test::hex(kemSecret) + test::hex(dhSecret));
}

// X25519 public values whose shared secret is all zeros for every scalar.
const std::vector<std::pair<const char*, Bytes>>& zeroPoints() {
  // X25519 clears the low three bits of its scalar, so each scalar is a multiple of 8. That takes
  // these points of small order to the neutral element, whose encoding is all zeros.
  static const std::vector<std::pair<const char*, Bytes>> points = {
      {"u = 0", Bytes(32, 0)},
      {"u = 1", test::unhex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"u = p (0 in non-canonical form)",
       test::unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
  };
  return points;
}

// The server refuses a malformed client share when it is set (libssl then
// sends illegal_parameter), and fails the encapsulation to a share whose
// X25519 value gives an all-zero secret.
TEST(HybridKem, ServerRefusesMalformedClientShares) {
  Pkey own = generateClientKey();
  ASSERT_TRUE(own);
  const Bytes good = encodedPublic(own.get());
  // The unchanged share must pass first; otherwise the refusals below would prove nothing about
  // the changes made to it.
  ASSERT_TRUE(peerKey(good));

  // A coefficient of 4095 >= q in the first 12-bit slot fails the FIPS 203
  // section 7.2 modulus check; so does one in the last slot before rho.
  Bytes highFirst = good, highLast = good;
  // Coefficients are packed in 12 bits, low bits first. The first one is byte 0 with the low half
  // of byte 1, so setting those gives 0xfff = 4095, above q = 3329.
  highFirst[0] = 0xff;
  highFirst[1] |= 0x0f;
  // 768 coefficients of 12 bits fill bytes 0 to 1151, and rho takes the 32 after them. The last
  // coefficient is the high half of byte 1150 with byte 1151, so this too gives 4095.
  highLast[1150] |= 0xf0;
  highLast[1151] = 0xff;
  // The swapped order has the right length, so only the modulus check can stop it. A shift by 32
  // bytes, not a multiple of 3, breaks up the 12-bit slots, and among 768 such values some reach
  // 3329 or more except with negligible chance.
  const std::pair<const char*, Bytes> refused[] = {
      {"empty", {}},
      {"X25519 only", Bytes(good.end() - 32, good.end())},
      {"encapsulation key only", Bytes(good.begin(), good.begin() + mlkem::kEncapsulationKeySize)},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte long", concat(good, Bytes{0})},
      {"X25519 first (the NIST-curve order)", concat(Bytes(good.end() - 32, good.end()),
                                                     Bytes(good.begin(), good.end() - 32))},
      {"coefficient >= q at the start", highFirst},
      {"coefficient >= q at the end", highLast},
  };
  for (const auto& [name, share] : refused) EXPECT_FALSE(peerKey(share)) << name;

  const Bytes ek(good.begin(), good.begin() + mlkem::kEncapsulationKeySize);
  for (const auto& [name, point] : zeroPoints()) {
    Pkey peer = peerKey(concat(ek, point));
    // Setting must succeed here: the encapsulation key is good, and the zero secret only appears
    // once the exchange is computed.
    ASSERT_TRUE(peer) << name << ": set, refused at encapsulation";
    EXPECT_FALSE(encapsulate(peer.get())) << name;
  }
}

TEST(HybridKem, ClientRefusesMalformedServerShares) {
  Pkey own = generateClientKey();
  ASSERT_TRUE(own);
  Pkey peer = peerKey(encodedPublic(own.get()));
  ASSERT_TRUE(peer);
  auto enc = encapsulate(peer.get());
  ASSERT_TRUE(enc);
  const Bytes& good = enc->share;
  const Bytes ct(good.begin(), good.begin() + mlkem::kCiphertextSize);

  // The last entry adds 96 bytes to the 1120 of a server share, which makes the 1216 of a client
  // share. A damaged ciphertext of the right length is not listed, because ML-KEM answers it with
  // an unrelated secret and not with an error.
  std::vector<std::pair<std::string, Bytes>> refused = {
      {"empty", {}},
      {"ciphertext only", ct},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte long", concat(good, Bytes{0})},
      {"a client-sized share", concat(good, Bytes(96, 1))},
  };
  // The ciphertext in front is the good one, so a refusal can only come from the X25519 part.
  for (const auto& [name, point] : zeroPoints())
    refused.emplace_back(std::string("X25519 ") + name, concat(ct, point));
  for (const auto& [name, share] : refused) EXPECT_FALSE(decapsulate(own.get(), share)) << name;

  // A key that holds only the peer's share cannot decapsulate.
  EXPECT_FALSE(decapsulate(peer.get(), good));
  // The same key still accepts the good share after all the refusals, so none of them spoiled it.
  EXPECT_TRUE(decapsulate(own.get(), good));
}

// ---- headless Chromium as an independent client ----

std::optional<std::string> findChromium() {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to the usual folders. The first executable found wins, in PATH order,
  // with "chromium" tried before "chromium-browser" in each folder.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      fs::path p = fs::path(dir) / name;
      if (access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return std::nullopt;
}

// A tiny HTTPS server: every connection on its own thread, one response
// that names the negotiated group, then close. Records what it saw.
class PageServer {
 public:
  explicit PageServer(SSL_CTX* ctx) : ctx_(ctx) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one and getsockname below reads it back.
    // Parallel test runs therefore do not collide.
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listening on 127.0.0.1 failed");
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the port is known. A connection that comes
    // earlier waits in the backlog.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~PageServer() {
    // The order matters: the acceptor must be gone before connections_ is walked, since it adds to
    // that list, and the connection threads use ctx_ and the mutex until they are joined.
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::vector<std::string> groups() {
    // Returns a copy under the lock, because connection threads may still be adding entries.
    std::lock_guard lock(mutex_);
    return groups_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // Wakes up every 100 ms even without a connection, so stop_ is noticed soon and the
      // destructor's join returns.
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // Limits each read and write to five seconds. Otherwise a connection that the browser opens
      // and leaves idle would hold up the destructor's join.
      timeval timeout{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // Recorded before the request is read, so a connection that completes the handshake and asks
      // for nothing is checked as well.
      const std::string group = negotiatedGroup(ssl);
      {
        std::lock_guard lock(mutex_);
        groups_.push_back(group);
      }
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers, in as many pieces as it takes, and gives
      // up once 64 KiB have come without it.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, n);
      }
      if (request.find("\r\n\r\n") != std::string::npos) {
        const std::string body = "<html><body><p>negotiated " + group + "</p></body></html>";
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      }
      SSL_shutdown(ssl);
    } else {
      std::lock_guard lock(mutex_);
      // Must be collected on this thread, as OpenSSL keeps a separate error queue for each.
      errors_.push_back(sslErrors());
    }
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open.
    close(fd);
  }

  // Borrowed, not owned: the context has to outlive the server. The test declares it first, so it
  // is destroyed last.
  SSL_CTX* ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it is joined
  std::mutex mutex_;
  std::vector<std::string> groups_, errors_;
};

// Runs `argv` in its own process group with stdout and stderr to files and
// the environment `env`; kills the group after `limit`. Returns the exit
// status, or -1 when it had to be killed.
int runBounded(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const fs::path& out, const fs::path& err, std::chrono::seconds limit) {
  // The pointers lead into the strings of argv and env, which stay alive until posix_spawn has
  // returned. The casts only fit its signature. Both lists need a closing null pointer.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so the program cannot wait for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid. That is what lets kill(-pid) below
  // reach the child and its helpers without hitting the test itself.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Sets a program that could not be started apart from one that was killed.
  if (rc != 0) return -2;

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns at once while the child runs, so the loop can watch the deadline; it looks
    // about ten times a second.
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(-pid, SIGKILL);  // the browser's own helper processes, and the browser if still there
  // Collects the killed child, so that no zombie is left. If it had exited by itself, the loop has
  // already done so.
  if (!exited) waitpid(pid, &status, 0);
  // Only a normal exit within the limit gives a status; a child that died by a signal of its own
  // also gives -1.
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Chromium, LoadsPageOverHybridOnlyServer) {
  const char* browserSetting = std::getenv("CINDERVALE_TEST_BROWSER");
  // A missing browser fails the test unless skipping was asked for by name, so the check cannot
  // drop out unnoticed.
  const bool mayskip = browserSetting && std::string(browserSetting) == "skip";
  auto chromium = findChromium();
  if (!chromium) {
    if (mayskip) GTEST_SKIP() << "chromium is not installed (CINDERVALE_TEST_BROWSER=skip)";
    FAIL() << "chromium is not installed: run scripts/install-deps (make deps), or set "
              "CINDERVALE_TEST_BROWSER=skip to skip this test";
  }
  Context ctx = hybridServer(false);
  ASSERT_TRUE(ctx);
  PageServer server(ctx.get());
  // Lies inside the scratch folder, so the profile and the logs go away with it at exit.
  const fs::path home = files().dir / "browser";
  fs::create_directories(home / "profile");
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  // The resolver rule makes every host but the local ones unknown, which keeps the browser off the
  // network. The hash list makes it accept our self-signed certificate by its key alone, and
  // Chromium honours that switch only together with a user data folder.
  std::vector<std::string> argv = {
      *chromium,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--no-pings",
      "--dns-prefetch-disable",
      "--disable-dev-shm-usage",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
      "--user-data-dir=" + (home / "profile").string(),
      "--ignore-certificate-errors-spki-list=" + files().spkiHash,
  };
  // Chromium refuses to start as root with its sandbox on, as happens in many containers.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  // Prints the page's final DOM to standard output, which runBounded sends to dom.html, and then
  // the browser ends.
  argv.push_back("--dump-dom");
  argv.push_back(url);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // The old entries are left out, not just followed by new ones: with a name present twice,
    // getenv commonly returns the first, and the browser would use the real home.
    if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_CACHE_HOME="))
      env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());

  const fs::path out = home / "dom.html", err = home / "stderr.txt";
  const int status = runBounded(argv, env, out, err, std::chrono::seconds(60));
  const std::string dom = slurp(out);
  const auto groups = server.groups();

  std::string serverErrors;
  for (const auto& e : server.errors()) serverErrors += "\n  " + e;
  std::string log = slurp(err);
  // Keeps the end of the log, where the cause of a failure tends to be.
  if (log.size() > 4000) log = "..." + log.substr(log.size() - 4000);

  // Not fatal, so the checks below still run and add what the server saw.
  EXPECT_EQ(status, 0) << "chromium did not finish within 60 s or failed; its stderr:\n" << log;
  ASSERT_FALSE(groups.empty()) << "no handshake completed; server errors:" << serverErrors
                               << "\nchromium stderr:\n" << log;
  // The browser may open more than one connection; each that completed has to be hybrid.
  for (const auto& g : groups) EXPECT_EQ(g, "X25519MLKEM768");
  // The text comes from the server's own view of the connection, so it proves both that the page
  // arrived and that the hybrid group carried it.
  EXPECT_NE(dom.find("negotiated X25519MLKEM768"), std::string::npos)
      << "page not loaded; dom:\n" << dom << "\nchromium stderr:\n" << log;
}

}  // namespace
}  // namespace cv::tls
