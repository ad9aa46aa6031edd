#include "tls/tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include "tls/provider.h"

namespace cv::tls {
namespace {

// Drains this thread's OpenSSL error queue into "reason; reason".
std::string opensslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return text.empty() ? "unknown error" : text;
}

// An error whose text already holds what the queue said; the queue is
// cleared so that no stale entry confuses the thread's next OpenSSL call.
Error failure(std::string message) {
  ERR_clear_error();
  return Error::internal(std::move(message));
}

// OpenSSL 3.5 brought X25519MLKEM768 into its default provider; a second
// implementation under the same name would clash with it. The check is made
// at run time because a build against older headers may run on a newer
// library.
bool opensslHasHybridGroup() {
  return OPENSSL_version_major() > 3 || (OPENSSL_version_major() == 3 && OPENSSL_version_minor() >= 5);
}

// The providers stay loaded for the life of the process; their handles are
// kept here so that they remain reachable.
struct Registration {
  OSSL_PROVIDER* hybrid = nullptr;
  OSSL_PROVIDER* fallback = nullptr;
  std::string error;
};

Registration registerOnce() {
  Registration r;
  if (!opensslHasHybridGroup() &&
      (OSSL_PROVIDER_add_builtin(nullptr, provider::kName, provider::init) != 1 ||
       !(r.hybrid = OSSL_PROVIDER_load(nullptr, provider::kName)))) {
    r.error = "loading the " + std::string(kHybridGroup) + " provider: " + opensslErrors();
    return r;
  }
  // An explicit load turns off the implicit fallback to "default", which
  // supplies the ciphers, X25519 and the certificate algorithms.
  if (!(r.fallback = OSSL_PROVIDER_load(nullptr, "default")))
    r.error = "loading OpenSSL's default provider: " + opensslErrors();
  return r;
}

const Registration& registration() {
  static const Registration r = registerOnce();  // once, thread-safe
  return r;
}

Result<void> ready() {
  if (const auto& r = registration(); !r.error.empty()) return fail(Error::internal(r.error));
  return {};
}

Result<void> applyRules(SSL_CTX* ctx, bool allowClassical) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail(failure("restricting the TLS context to TLS 1.3: " + opensslErrors()));
  if (SSL_CTX_set1_groups_list(ctx, groupList(allowClassical).c_str()) != 1)
    return fail(failure("the TLS group " + std::string(kHybridGroup) +
                        " is unknown to this TLS context (registerHybridGroup must run before "
                        "the context is created): " +
                        opensslErrors()));
  return {};
}

Result<void> readable(const std::string& file, const char* what) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return fail(Error::internal("reading the TLS " + std::string(what) + " " + file + ": " +
                                      std::strerror(errno)));
  std::fclose(f);
  return {};
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> readPrivateKey(const std::string& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "rb"), BIO_free);
  if (!bio) return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyFree>(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

void registerHybridGroup() { registration(); }

std::string groupList(bool allowClassical) {
  std::string list = kHybridGroup;
  if (allowClassical) list += std::string(":") + kClassicalGroup;
  return list;
}

Result<Context> serverContext(const std::string& certFile, const std::string& keyFile,
                              bool allowClassical) {
  if (auto ok = ready(); !ok) return fail(ok.error());
  Context ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(failure("creating the TLS context: " + opensslErrors()));
  if (auto ok = applyRules(ctx.get(), allowClassical); !ok) return fail(ok.error());

  if (auto ok = readable(certFile, "certificate"); !ok) return fail(ok.error());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1)
    return fail(failure("the TLS certificate " + certFile + " is not a PEM certificate chain: " +
                        opensslErrors()));

  if (auto ok = readable(keyFile, "private key"); !ok) return fail(ok.error());
  auto key = readPrivateKey(keyFile);
  if (!key)
    return fail(failure("the TLS private key " + keyFile + " is not a PEM private key: " +
                        opensslErrors()));
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return fail(failure("the TLS private key " + keyFile + " does not belong to the certificate " +
                        certFile));
  return ctx;
}

Result<void> configureClient(SSL_CTX* ctx, bool allowClassical) {
  if (!ctx) return fail(Error::internal("configuring a TLS client: no context"));
  if (auto ok = ready(); !ok) return fail(ok.error());
  return applyRules(ctx, allowClassical);
}

std::string negotiatedGroup(SSL* ssl) {
  if (!ssl) return "";
  int nid = SSL_get_negotiated_group(ssl);
  if (nid == NID_undef) return "";
  // OpenSSL knows X25519 by a NID and a group without one (ours, or the
  // native hybrid on 3.5+) as TLSEXT_nid_unknown | codepoint.
  if (nid == NID_X25519) return kClassicalGroup;
  if (nid == static_cast<int>(TLSEXT_nid_unknown | provider::kGroupId)) return kHybridGroup;
  const char* name = SSL_group_to_name(ssl, nid);
  return name ? name : "";
}

}  // namespace cv::tls
