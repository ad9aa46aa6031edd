#include "tls/provider.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/prov_ssl.h>

#include <sodium.h>

#include "common/bytes.h"
#include "crypto/mlkem768.h"
#include "crypto/random.h"

namespace cv::tls::provider {
namespace {

namespace mlkem = cv::crypto::mlkem768;

constexpr std::size_t kEkSize = mlkem::kEncapsulationKeySize;
constexpr std::size_t kCtSize = mlkem::kCiphertextSize;
constexpr std::size_t kX25519Size = 32;
static_assert(kClientShareSize == kEkSize + kX25519Size);
static_assert(kServerShareSize == kCtSize + kX25519Size);
static_assert(kSharedSecretSize == mlkem::kSharedSecretSize + kX25519Size);

// X25519 straight through libsodium: one scalar multiplication per step.
// The EVP route would add a fetch and a base-point multiplication (the
// private key's public half) to every call, about doubling the X25519 cost
// of a handshake.
bool x25519Base(std::span<const uint8_t, kX25519Size> scalar, std::span<uint8_t, kX25519Size> pub) {
  return crypto_scalarmult_curve25519_base(pub.data(), scalar.data()) == 0;
}

// Fails on an all-zero shared secret (a small-order peer value).
bool x25519(std::span<const uint8_t, kX25519Size> scalar, std::span<const uint8_t, kX25519Size> peer,
            std::span<uint8_t, kX25519Size> shared) {
  return crypto_scalarmult_curve25519(shared.data(), scalar.data(), peer.data()) == 0;
}

constexpr int kSecurityBits = 192;  // the ML-KEM-768 level
constexpr int kBits = 8 * static_cast<int>(kClientShareSize);

// The private half of a key pair.
struct PrivateHalf {
  SecretArray<mlkem::kDecapsulationKeySize> dk;
  SecretArray<kX25519Size> x25519;
};

// A key object. The client's own key has both halves; the server's view of
// the client's key has the public share only; a freshly generated server
// key (parameter generation) has neither until the share is set. The
// private half is allocated only for a key pair: libssl keeps the server's
// view of the client's key for the life of each connection.
struct HybridKey {
  bool hasPublic = false;
  bool hasPrivate = false;
  uint8_t share[kClientShareSize] = {};  // ek || X25519 public
  std::unique_ptr<PrivateHalf> secret;    // when hasPrivate

  std::span<const uint8_t, kEkSize> ek() const { return std::span(share).first<kEkSize>(); }
  std::span<const uint8_t, kX25519Size> x25519Public() const {
    return std::span(share).last<kX25519Size>();
  }
};

// ---- key management ----

OSSL_FUNC_keymgmt_new_fn keyNew;
OSSL_FUNC_keymgmt_free_fn keyFree;
OSSL_FUNC_keymgmt_has_fn keyHas;
OSSL_FUNC_keymgmt_gen_init_fn genInit;
OSSL_FUNC_keymgmt_gen_set_params_fn genSetParams;
OSSL_FUNC_keymgmt_gen_settable_params_fn genSettableParams;
OSSL_FUNC_keymgmt_gen_fn gen;
OSSL_FUNC_keymgmt_gen_cleanup_fn genCleanup;
OSSL_FUNC_keymgmt_get_params_fn keyGetParams;
OSSL_FUNC_keymgmt_gettable_params_fn keyGettableParams;
OSSL_FUNC_keymgmt_set_params_fn keySetParams;
OSSL_FUNC_keymgmt_settable_params_fn keySettableParams;

void* keyNew(void*) { return new (std::nothrow) HybridKey; }

void keyFree(void* keydata) { delete static_cast<HybridKey*>(keydata); }

int keyHas(const void* keydata, int selection) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (!key) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && !key->hasPublic) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !key->hasPrivate) return 0;
  return 1;  // the group has no domain parameters
}

// A new key pair: ML-KEM-768 from fresh seeds d and z, X25519 from a fresh
// scalar.
bool generateKeyPair(HybridKey& key) {
  SecretArray<32> d, z;
  crypto::randomFill(d);
  crypto::randomFill(z);
  key.secret.reset(new (std::nothrow) PrivateHalf);
  if (!key.secret) return false;
  mlkem::keyGenInternal(d, z, std::span(key.share).first<kEkSize>(), key.secret->dk);
  crypto::randomFill(key.secret->x25519);
  if (!x25519Base(key.secret->x25519, std::span(key.share).last<kX25519Size>())) return false;
  key.hasPublic = key.hasPrivate = true;
  return true;
}

struct GenContext {
  int selection = 0;
};

int genSetParams(void*, const OSSL_PARAM params[]) {
  // libssl names the group it wants; this KEYMGMT serves one group only.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || std::strcmp(name, kGroupName) != 0) return 0;
  }
  return 1;
}

void* genInit(void*, int selection, const OSSL_PARAM params[]) {
  auto* ctx = new (std::nothrow) GenContext{selection};
  if (ctx && !genSetParams(ctx, params)) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

const OSSL_PARAM* genSettableParams(void*, void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_END,
  };
  return settable;
}

// With key bits in the selection (the client) a key pair; with parameter
// bits only (the server, before it sees the client's share) an empty key.
void* gen(void* genctx, OSSL_CALLBACK*, void*) {
  const auto* ctx = static_cast<const GenContext*>(genctx);
  auto* key = new (std::nothrow) HybridKey;
  if (!key) return nullptr;
  if ((ctx->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) && !generateKeyPair(*key)) {
    delete key;
    return nullptr;
  }
  return key;
}

void genCleanup(void* genctx) { delete static_cast<GenContext*>(genctx); }

int keyGetParams(void* keydata, OSSL_PARAM params[]) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, kBits))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) &&
      !OSSL_PARAM_set_int(p, kSecurityBits))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) &&
      !OSSL_PARAM_set_int(p, static_cast<int>(kServerShareSize)))
    return 0;
  // A NULL buffer asks for the size; OSSL_PARAM_set_octet_string answers it.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) &&
      (!key->hasPublic || !OSSL_PARAM_set_octet_string(p, key->share, sizeof key->share)))
    return 0;
  return 1;
}

const OSSL_PARAM* keyGettableParams(void*) {
  static const OSSL_PARAM gettable[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return gettable;
}

// The server receives the client's share here. A refusal makes libssl abort
// the handshake with illegal_parameter.
int keySetParams(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (!p) return 1;
  const void* data = nullptr;
  std::size_t len = 0;
  if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &len) || len != kClientShareSize) return 0;
  std::span<const uint8_t, kClientShareSize> share(static_cast<const uint8_t*>(data), len);
  if (!mlkem::encapsulationKeyValid(share.first<kEkSize>())) return 0;
  // A public share replaces the whole key: any private half is dropped.
  key->secret.reset();
  key->hasPrivate = false;
  std::memcpy(key->share, share.data(), share.size());
  key->hasPublic = true;
  return 1;
}

const OSSL_PARAM* keySettableParams(void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return settable;
}

// ---- KEM ----

OSSL_FUNC_kem_newctx_fn kemNew;
OSSL_FUNC_kem_freectx_fn kemFree;
OSSL_FUNC_kem_encapsulate_init_fn encapsulateInit;
OSSL_FUNC_kem_encapsulate_fn encapsulate;
OSSL_FUNC_kem_decapsulate_init_fn decapsulateInit;
OSSL_FUNC_kem_decapsulate_fn decapsulate;

struct KemContext {
  const HybridKey* key = nullptr;
};

void* kemNew(void*) { return new (std::nothrow) KemContext; }

void kemFree(void* ctx) { delete static_cast<KemContext*>(ctx); }

int encapsulateInit(void* ctx, void* provkey, const OSSL_PARAM[]) {
  const auto* key = static_cast<const HybridKey*>(provkey);
  if (!key || !key->hasPublic) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

int decapsulateInit(void* ctx, void* provkey, const OSSL_PARAM[]) {
  const auto* key = static_cast<const HybridKey*>(provkey);
  if (!key || !key->hasPrivate) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

// The server's half: out = ct || ephemeral X25519 public,
// secret = ML-KEM shared secret || X25519(ephemeral, client's public).
// With out NULL it reports the two sizes.
int encapsulate(void* vctx, unsigned char* out, std::size_t* outlen, unsigned char* secret,
                std::size_t* secretlen) {
  const HybridKey* key = static_cast<KemContext*>(vctx)->key;
  if (!key || !outlen || !secretlen) return 0;
  if (!out) {
    *outlen = kServerShareSize;
    *secretlen = kSharedSecretSize;
    return 1;
  }
  if (!secret || *outlen < kServerShareSize || *secretlen < kSharedSecretSize) return 0;
  std::span<uint8_t, kServerShareSize> share(out, kServerShareSize);
  std::span<uint8_t, kSharedSecretSize> shared(secret, kSharedSecretSize);

  SecretArray<kX25519Size> ephemeral;
  crypto::randomFill(ephemeral);
  bool ok = mlkem::encaps(key->ek(), shared.first<mlkem::kSharedSecretSize>(),
                          share.first<kCtSize>()) &&
            x25519Base(ephemeral, share.last<kX25519Size>()) &&
            x25519(ephemeral, key->x25519Public(), shared.last<kX25519Size>());
  if (!ok) {
    wipe(shared.data(), shared.size());
    return 0;
  }
  *outlen = kServerShareSize;
  *secretlen = kSharedSecretSize;
  return 1;
}

// The client's half: secret = ML-KEM.Decaps(dk, ct) || X25519(own, server's
// public). With out NULL it reports the size.
int decapsulate(void* vctx, unsigned char* out, std::size_t* outlen, const unsigned char* in,
                std::size_t inlen) {
  const HybridKey* key = static_cast<KemContext*>(vctx)->key;
  if (!key || !outlen) return 0;
  if (!out) {
    *outlen = kSharedSecretSize;
    return 1;
  }
  if (!in || inlen != kServerShareSize || *outlen < kSharedSecretSize) return 0;
  std::span<const uint8_t, kServerShareSize> share(in, kServerShareSize);
  std::span<uint8_t, kSharedSecretSize> shared(out, kSharedSecretSize);

  if (!key->hasPrivate || !key->secret) return 0;
  mlkem::decaps(key->secret->dk, share.first<kCtSize>(), shared.first<mlkem::kSharedSecretSize>());
  if (!x25519(key->secret->x25519, share.last<kX25519Size>(), shared.last<kX25519Size>())) {
    wipe(shared.data(), shared.size());
    return 0;
  }
  *outlen = kSharedSecretSize;
  return 1;
}

// ---- the provider ----

template <class F>
void (*fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH keymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(keyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(keyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(keyHas)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(genInit)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(genSetParams)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(genSettableParams)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(genCleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(keyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(keyGettableParams)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(keySetParams)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(keySettableParams)},
    {0, nullptr},
};

const OSSL_DISPATCH kemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, fn(kemNew)},
    {OSSL_FUNC_KEM_FREECTX, fn(kemFree)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, fn(encapsulateInit)},
    {OSSL_FUNC_KEM_ENCAPSULATE, fn(encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, fn(decapsulateInit)},
    {OSSL_FUNC_KEM_DECAPSULATE, fn(decapsulate)},
    {0, nullptr},
};

// libssl fetches the KEM under the KEYMGMT's name, so both carry the group's.
constexpr const char* kProperties = "provider=cindervale-hybrid";  // provider=<kName>
const OSSL_ALGORITHM keymgmtAlgorithms[] = {
    {kGroupName, kProperties, keymgmtFunctions, "X25519MLKEM768 key shares"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kemAlgorithms[] = {
    {kGroupName, kProperties, kemFunctions, "X25519MLKEM768 hybrid KEM"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache) {
  *noCache = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT: return keymgmtAlgorithms;
    case OSSL_OP_KEM: return kemAlgorithms;
    default: return nullptr;
  }
}

// The TLS-GROUP capability. libssl requires every entry but is-kem, and a
// missing one makes every SSL_CTX_new in the process fail.
char groupName[] = "X25519MLKEM768";
unsigned int groupId = kGroupId;
unsigned int groupSecurityBits = kSecurityBits;
unsigned int groupIsKem = 1;
int groupMinTls = TLS1_3_VERSION;
int groupMaxTls = 0;    // no maximum
int groupMinDtls = -1;  // never in DTLS
int groupMaxDtls = -1;

const OSSL_PARAM groupParams[] = {
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, groupName, sizeof groupName),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, groupName, sizeof groupName),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, groupName, sizeof groupName),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &groupId),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &groupSecurityBits),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &groupIsKem),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &groupMinTls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &groupMaxTls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &groupMinDtls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &groupMaxDtls),
    OSSL_PARAM_END,
};

int getCapabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (std::strcmp(capability, "TLS-GROUP") == 0) return cb(groupParams, arg);
  return 1;  // nothing else to declare
}

void teardown(void*) {}

const OSSL_DISPATCH providerFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(queryOperation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, fn(getCapabilities)},
    {0, nullptr},
};

}  // namespace

// The provider keeps no state of its own, so its context is just a non-null
// marker.
int init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
         void** provctx) {
  if (sodium_init() < 0) return 0;  // picks libsodium's X25519 code; idempotent
  static int marker;
  *out = providerFunctions;
  *provctx = &marker;
  return 1;
}

}  // namespace cv::tls::provider
