/*
 * Decodes compact tokens and key sets into plain structs, then checks a token's signature with one
 * key through OpenSSL's EVP interface. parseCompact splits and decodes a token, keeping the signed
 * text as sent, while parseKeySet passes the members of a set to readKey, which builds an EVP_PKEY
 * for the types it supports. verify joins the two results and matches algorithm against key type
 * before any signature work. Malformed input surfaces as nullopt, null or false, and no mutable
 * state outlives a call.
 */
#include "jose/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <boost/json.hpp>

namespace cv::jose {
namespace {

namespace bj = boost::json;

// Signed input and key material beyond these sizes is refused before any
// work is done on it.
constexpr std::size_t kMaxToken = 64 * 1024;
constexpr std::size_t kMaxSet = 1 << 20;
// Applied in verify(), not while parsing: a set holding a 1024-bit RSA key still loads, but that
// key verifies nothing.
constexpr int kMinRSABits = 2048;
constexpr int kMaxRSABits = 16384;

// Indexed by 6-bit value, so its order must agree with sextet(): 'A' is 0, 'a' is 26, '0' is 52,
// '-' is 62 and '_' is 63.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of one base64url character, or -1 outside the alphabet, which includes '=', '+', '/' and
// white space.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// These deleters let smart pointers own OpenSSL objects, so the early returns below release
// whatever was already built.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// Nullopt for a syntax error, for text left over after the value, and for valid JSON that is not
// an object.
std::optional<bj::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A member that must be a text when present: nullopt for another type,
// "" when absent.
std::optional<std::string> optionalText(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(bj::string_view(key.data(), key.size()));
  if (v == nullptr) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Missing, non-text and undecodable members all give nullopt. An empty text decodes to an empty
// string, which the key builders then refuse by its size.
std::optional<std::string> requiredBytes(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(bj::string_view(key.data(), key.size()));
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return base64urlDecode(std::string_view(v->as_string()));
}

// Takes over the caller's reference, so the pointer must not be freed elsewhere.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, PkeyFree{}); }

// Builds a public key of the named type, or null on failure. The params are only borrowed, and the
// buffers they point to must stay alive until this returns.
std::shared_ptr<EVP_PKEY> fromParams(const char* type, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return share(out);
}

// RSA from "n" and "e" (unsigned big-endian).
std::shared_ptr<EVP_PKEY> rsaKey(const std::string& n, const std::string& e) {
  // The modulus may take 2049 bytes, one more than 16384 bits need, so a leading zero byte still
  // fits. The exponent is held to 64 bits. Both bounds keep the cost of a later verification in
  // check.
  if (n.empty() || e.empty() || e.size() > 8 || n.size() > kMaxRSABits / 8 + 1) return nullptr;
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  if (!bn || !be || BN_is_zero(be.get()) || !BN_is_odd(bn.get())) return nullptr;
  // The builder refers to the two BIGNUMs until OSSL_PARAM_BLD_to_param copies them out, so they
  // must outlive that call.
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  return fromParams("RSA", params.get());
}

// P-256 from "x" and "y" (32 bytes each), checked to lie on the curve.
std::shared_ptr<EVP_PKEY> p256Key(const std::string& x, const std::string& y) {
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // The byte 4 marks an uncompressed point, giving 65 bytes: the marker, then x, then y. The fixed
  // 32-byte sizes checked above keep the boundary between x and y unambiguous.
  std::string point = "\x04" + x + y;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  std::shared_ptr<EVP_PKEY> key = fromParams("EC", params);
  if (!key) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

std::shared_ptr<EVP_PKEY> ed25519Key(const std::string& x) {
  if (x.size() != 32) return nullptr;
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(x.data()), x.size());
  return p ? share(p) : nullptr;
}

// Skipping drops one key and goes on with the set; bad refuses the whole set.
enum class Read { key, skip, bad };

// One member of "keys": a key, one to skip, or a malformed one.
Read readKey(const bj::value& v, Key& out, std::string& why) {
  if (!v.is_object()) {
    why = "a key is not a JSON object";
    return Read::bad;
  }
  const bj::object& o = v.as_object();
  const auto kty = optionalText(o, "kty");
  const auto kid = optionalText(o, "kid");
  const auto use = optionalText(o, "use");
  const auto alg = optionalText(o, "alg");
  if (!kty || !kid || !use || !alg) {
    why = "a key has a member of the wrong type";
    return Read::bad;
  }
  // Comes before the key material is read, so a broken key meant for encryption does not spoil the
  // set. An absent "use" counts as usable.
  if (!use->empty() && *use != "sig") return Read::skip;
  out.kid = *kid;
  out.kty = *kty;
  out.alg = *alg;
  if (*kty == "RSA") {
    const auto n = requiredBytes(o, "n");
    const auto e = requiredBytes(o, "e");
    if (n && e) out.pkey = rsaKey(*n, *e);
  } else if (*kty == "EC") {
    const auto crv = optionalText(o, "crv");
    if (!crv) {
      why = "a key has a member of the wrong type";
      return Read::bad;
    }
    // An absent "crv" reads as "" and is skipped here too, rather than reported as malformed.
    if (*crv != "P-256") return Read::skip;
    const auto x = requiredBytes(o, "x");
    const auto y = requiredBytes(o, "y");
    if (x && y) out.pkey = p256Key(*x, *y);
  } else if (*kty == "OKP") {
    const auto crv = optionalText(o, "crv");
    if (!crv) {
      why = "a key has a member of the wrong type";
      return Read::bad;
    }
    if (*crv != "Ed25519") return Read::skip;
    if (const auto x = requiredBytes(o, "x")) out.pkey = ed25519Key(*x);
  } else {
    return Read::skip;
  }
  if (!out.pkey) {
    why = "key " + (kid->empty() ? std::string("without kid") : "\"" + *kid + "\"") + " is malformed";
    return Read::bad;
  }
  return Read::key;
}

// One-shot verification, which Ed25519 requires, as it cannot take the message piecemeal. `md` is
// null for Ed25519, which does its own hashing. A mismatch and an OpenSSL error both give false.
bool digestVerify(EVP_PKEY* pkey, const EVP_MD* md, std::string_view message, const unsigned char* sig,
                  std::size_t sigLen) {
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The raw r||s of a JWS ES256 signature as the DER form OpenSSL verifies.
std::optional<std::string> ecdsaDER(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(p, 32, nullptr);
  BIGNUM* s = BN_bin2bn(p + 32, 32, nullptr);
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  // On success ECDSA_SIG_set0 hands r and s over to `sig`, so they are freed by hand only on this
  // failure path; BN_free accepts null.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string_view algName(Alg alg) {
  switch (alg) {
    case Alg::RS256: return "RS256";
    case Alg::ES256: return "ES256";
    case Alg::EdDSA: return "EdDSA";
  }
  return "";
}

std::optional<Alg> algFromName(std::string_view name) {
  if (name == "RS256") return Alg::RS256;
  if (name == "ES256") return Alg::ES256;
  if (name == "EdDSA") return Alg::EdDSA;
  return std::nullopt;
}

std::optional<std::string> base64urlDecode(std::string_view text) {
  // A single character left after groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // High bits shifted out of `acc` were already written, so only the low `bits` bits matter. For
    // "QQ", 16 and 16 make 1040 with 12 bits; 1040 >> 4 is 65, 'A', and the 4 bits left are zero.
    // "QR" makes 1041, leaves a 1 and is refused below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The leftover bits of the last character must be zero (one text per value).
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64urlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : bytes) {
    // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending over the bits
    // already gathered.
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Pads the last bits with zeros on the right, as the decoder demands: 'A' (65) first gives 65 >>
  // 2 = 16, then its 2 spare bits give 16 again, so "QQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

std::optional<JWS> parseCompact(std::string_view token) {
  if (token.size() > kMaxToken) return std::nullopt;
  const std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const std::size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;

  const auto header = base64urlDecode(token.substr(0, dot1));
  const auto payload = base64urlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto signature = base64urlDecode(token.substr(dot2 + 1));
  // An empty payload is accepted, an empty signature is not.
  if (!header || !payload || !signature || signature->empty()) return std::nullopt;
  const auto fields = parseObject(*header);
  if (!fields) return std::nullopt;
  const bj::value* alg = fields->if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return std::nullopt;
  const auto known = algFromName(std::string_view(alg->as_string()));
  if (!known || fields->contains("crit")) return std::nullopt;
  const auto kid = optionalText(*fields, "kid");
  if (!kid) return std::nullopt;

  JWS out;
  out.alg = *known;
  out.kid = *kid;
  out.payload = std::move(*payload);
  out.signature = std::move(*signature);
  // The signature covers the encoded text, so it is kept exactly as received instead of being
  // encoded again. In "aa.bb.cc" dot2 is 5 and this is "aa.bb".
  out.signingInput = std::string(token.substr(0, dot2));
  return out;
}

// An empty "keys" array, or one whose keys are all skipped, gives an empty set, not a failure.
// Keys sharing a kid are all kept, and `why` is written only on refusal.
std::optional<KeySet> parseKeySet(std::string_view json, std::string* why) {
  std::string reason;
  auto refuse = [&](std::string text) -> std::optional<KeySet> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  if (json.size() > kMaxSet) return refuse("the key set is too large");
  const auto doc = parseObject(json);
  if (!doc) return refuse("the key set is not a JSON object");
  const bj::value* keys = doc->if_contains("keys");
  if (keys == nullptr || !keys->is_array()) return refuse("the key set has no \"keys\" array");
  KeySet set;
  for (const bj::value& v : keys->as_array()) {
    Key key;
    switch (readKey(v, key, reason)) {
      case Read::key: set.keys.push_back(std::move(key)); break;
      case Read::skip: break;
      case Read::bad: return refuse(reason);
    }
  }
  return set;
}

// The kids are not compared here, so picking the right key is up to the caller.
bool verify(const JWS& jws, const Key& key) {
  if (!key.pkey) return false;
  if (!key.alg.empty() && key.alg != algName(jws.alg)) return false;
  EVP_PKEY* pkey = key.pkey.get();
  const auto* sig = reinterpret_cast<const unsigned char*>(jws.signature.data());
  switch (jws.alg) {
    case Alg::RS256: {
      // The declared kty and the type OpenSSL reports must both fit, so the token's "alg" cannot
      // steer a key into another algorithm. With no padding set, OpenSSL uses PKCS#1 v1.5 for RSA,
      // which RS256 calls for.
      if (key.kty != "RSA" || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return false;
      if (EVP_PKEY_get_bits(pkey) < kMinRSABits) return false;
      return digestVerify(pkey, EVP_sha256(), jws.signingInput, sig, jws.signature.size());
    }
    case Alg::ES256: {
      // The curve is not examined here; readKey admits P-256 alone.
      if (key.kty != "EC" || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
      const auto der = ecdsaDER(jws.signature);
      if (!der) return false;
      return digestVerify(pkey, EVP_sha256(), jws.signingInput, reinterpret_cast<const unsigned char*>(der->data()),
                          der->size());
    }
    case Alg::EdDSA: {
      if (key.kty != "OKP" || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) return false;
      return digestVerify(pkey, nullptr, jws.signingInput, sig, jws.signature.size());
    }
  }
  return false;
}

}  // namespace cv::jose
