// TLS 1.3 with the X25519MLKEM768 hybrid key exchange, for the server and
// the client alike.
//
// Both sides speak TLS 1.3 only and offer exactly the group X25519MLKEM768,
// or X25519MLKEM768 then X25519 when classical key exchange is allowed. On an
// OpenSSL without the group (3.0 to 3.4) it comes from this library's own
// in-process provider (tls/provider.h); on 3.5 and later OpenSSL's own is used.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "common/error.h"

namespace cv::tls {

inline constexpr const char* kHybridGroup = "X25519MLKEM768";
inline constexpr const char* kClassicalGroup = "X25519";

// Makes X25519MLKEM768 available to every SSL_CTX created afterwards: adds
// and loads the provider (unless OpenSSL has the group itself) and loads
// OpenSSL's "default" provider beside it. libssl reads the groups once, when
// an SSL_CTX is created, so this must run before the first SSL_CTX of the
// process exists (including one inside a Boost.Asio ssl::context or made by
// libcurl); in a libcurl program, call it after curl_global_init. Safe to
// call again and from several threads; only the first call acts.
void registerHybridGroup();

// "X25519MLKEM768", or "X25519MLKEM768:X25519" when classical is allowed.
std::string groupList(bool allowClassical);

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

// A server context: TLS 1.3 only, the group list above, the certificate
// chain (PEM, leaf first) and its private key (PEM). Calls
// registerHybridGroup first. Errors name the file and the reason: absent or
// unreadable, not PEM of the right kind, or a key that does not belong to
// the certificate.
Result<Context> serverContext(const std::string& certFile, const std::string& keyFile,
                              bool allowClassical);

// Applies the same version and group rules to a client context, for
// instance from libcurl's CURLOPT_SSL_CTX_FUNCTION callback. Trust roots and
// peer verification stay the caller's. Fails when the group is unknown to
// `ctx`, which happens when the context was created before
// registerHybridGroup ran.
Result<void> configureClient(SSL_CTX* ctx, bool allowClassical);

// The key-exchange group negotiated on `ssl`: "X25519MLKEM768", "X25519",
// OpenSSL's name of another group, or "" before a handshake. Works on both
// sides, also for resumed sessions.
std::string negotiatedGroup(SSL* ssl);

}  // namespace cv::tls
