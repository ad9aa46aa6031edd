// The JOSE pieces that federated sign-in needs: compact JWS parsing with a
// fixed algorithm allow-list (RS256, ES256, EdDSA), JSON Web Key Set
// decoding (RSA, EC P-256, OKP Ed25519) and signature verification with one
// key. Debian's packaged JOSE libraries lack Ed25519 keys and key sets, so
// this is written directly on OpenSSL.
//
// Standard library, Boost.JSON and OpenSSL only (no <expected>), so that the
// fuzz build can compile it with clang. Nothing here trusts a payload: a
// parsed JWS is only a claim until verify() says its signature holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace cv::jose {

enum class Alg { RS256, ES256, EdDSA };

std::string_view algName(Alg alg);
// Only the three names of the allow-list; "none", HS256 and the rest are nullopt.
std::optional<Alg> algFromName(std::string_view name);

// Unpadded base64url (RFC 7515 section 2); nullopt for padding, white space
// or any other byte outside the alphabet, and for non-zero trailing bits.
std::optional<std::string> base64urlDecode(std::string_view text);
std::string base64urlEncode(std::string_view bytes);

// A compact JWS: header.payload.signature, each part unpadded base64url.
struct JWS {
  Alg alg = Alg::RS256;
  std::string kid;           // empty when the header has none
  std::string payload;       // the decoded payload bytes, unverified
  std::string signature;     // the decoded signature bytes
  std::string signingInput;  // the first two parts as sent, with their dot
};

// Nullopt unless the text is exactly three base64url parts whose header is a
// JSON object with a text "alg" from the allow-list, an optional text "kid",
// and no "crit" (no extension is understood, so none may be required).
std::optional<JWS> parseCompact(std::string_view token);

// One verification key of a set.
struct Key {
  std::string kid;  // empty when the key has none
  std::string kty;  // "RSA", "EC" or "OKP"
  std::string alg;  // the key's own "alg", empty when absent
  std::shared_ptr<EVP_PKEY> pkey;
};

struct KeySet {
  std::vector<Key> keys;  // in the set's order
};

// A JWK Set: a JSON object whose "keys" is an array of objects. Keys of a
// type or curve this piece does not verify with (oct, X25519, P-384, ...)
// and keys whose "use" is not "sig" are skipped; a supported key with a
// malformed member makes the whole set unreadable. On failure `why` (when
// given) says what was wrong.
std::optional<KeySet> parseKeySet(std::string_view json, std::string* why = nullptr);

// True when `key` fits the algorithm (RSA of at least 2048 bits for RS256,
// EC P-256 for ES256, Ed25519 for EdDSA; a key "alg" that names another
// algorithm does not fit) and the signature verifies over the signing input.
bool verify(const JWS& jws, const Key& key);

}  // namespace cv::jose
