// Speed of the cryptographic core, each figure beside the OpenSSL or
// libsodium operation it is measured against in the same run. The table at
// the end gives the ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/allocator.h"
#include "crypto/crypto.h"
#include "crypto/mldsa65.h"
#include "crypto/mlkem768.h"
#include "crypto/random.h"

namespace {

using namespace cv;
using namespace cv::crypto;

// ---- baselines -----------------------------------------------------------

EVP_PKEY* generate(int type) {
  // EVP_PKEY_keygen allocates the key itself because the pointer starts null. The caller owns the
  // result and must release it with EVP_PKEY_free.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// The peer key is made once, outside the timed loop. Each round then makes a fresh key pair and
// derives one shared secret, so the figure is one key generation plus one derivation. The three
// ML-KEM-768 ratios in main all divide by it.
void BM_OpenSSL_X25519_KeygenDerive(benchmark::State& state) {
  EVP_PKEY* peer = generate(EVP_PKEY_X25519);
  uint8_t shared[32];
  for (auto _ : state) {
    EVP_PKEY* key = generate(EVP_PKEY_X25519);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_derive reads the buffer's size from len and writes back the length it produced, so
    // len is set again each round.
    std::size_t len = sizeof shared;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, shared, &len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(shared);
  }
  EVP_PKEY_free(peer);
}
BENCHMARK(BM_OpenSSL_X25519_KeygenDerive);

void BM_OpenSSL_Ed25519_Sign(benchmark::State& state) {
  EVP_PKEY* key = generate(EVP_PKEY_ED25519);
  uint8_t msg[32] = {1}, sig[64];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = sizeof sig;
    // Ed25519 does its own hashing, so the digest argument has to be null. Context creation and
    // set-up sit inside the loop and count towards the baseline.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, msg, sizeof msg);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSSL_Ed25519_Sign);

void BM_OpenSSL_Ed25519_Verify(benchmark::State& state) {
  EVP_PKEY* key = generate(EVP_PKEY_ED25519);
  uint8_t msg[32] = {1}, sig[64];
  // One signature is made before the loop, so only verification is timed, and it takes the path of
  // a valid signature.
  std::size_t len = sizeof sig;
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(sctx, sig, &len, msg, sizeof msg);
  EVP_MD_CTX_free(sctx);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig, sizeof sig, msg, sizeof msg));
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSSL_Ed25519_Verify);

// libsodium's raw AEAD with a nonce drawn from the same OS source, into
// buffers allocated once.
void BM_Sodium_XChaCha20Poly1305_SealOpen(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // The sealed buffer has 16 bytes more than the plain text for the Poly1305 tag: 1,024 bytes of
  // input need 1,040.
  std::vector<uint8_t> key(32, 9), plain(n, 5), sealed(n + 16), opened(n);
  uint8_t nonce[24];
  static const uint8_t label[] = "cindervale/secret/v1";
  for (auto _ : state) {
    randomFill(nonce);
    unsigned long long len = 0;
    // sizeof label counts the terminating zero byte, so the associated data is 21 bytes for a text
    // of 20 characters. Decryption has to be given the same 21 bytes, or the tag does not match.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, label, sizeof label,
                                               nullptr, nonce, key.data());
    benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
        opened.data(), &len, nullptr, sealed.data(), sealed.size(), label, sizeof label, nonce, key.data()));
  }
  // The plain text counts once per round, although it is both sealed and opened, so the throughput
  // shown is that of the round trip.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
// The library adds the argument to the benchmark's name, as in "/1024" and "/1048576". main looks
// the results up under those full names, so a size changed here must change there too.
BENCHMARK(BM_Sodium_XChaCha20Poly1305_SealOpen)->Arg(1024)->Arg(1 << 20);

// ---- ours ------------------------------------------------------------------

void BM_MlKem768_KeyGen(benchmark::State& state) {
  std::array<uint8_t, 32> d{}, z{};
  std::vector<uint8_t> ek(mlkem768::kEncapsulationKeySize), dk(mlkem768::kDecapsulationKeySize);
  for (auto _ : state) {
    // A new d each round gives a new key pair; z stays the same. The cost of the random draw is
    // part of the figure.
    randomFill(d);
    mlkem768::keyGenInternal(d, z, std::span<uint8_t, mlkem768::kEncapsulationKeySize>(ek),
                             std::span<uint8_t, mlkem768::kDecapsulationKeySize>(dk));
    benchmark::DoNotOptimize(dk.data());
  }
}
BENCHMARK(BM_MlKem768_KeyGen);

// One key pair and a ciphertext made for it, from fixed seeds, so that every run works on the same
// keys. The constructor runs before the timed loops.
struct KemKeys {
  std::array<uint8_t, mlkem768::kEncapsulationKeySize> ek{};
  std::array<uint8_t, mlkem768::kDecapsulationKeySize> dk{};
  std::array<uint8_t, mlkem768::kCiphertextSize> ct{};
  KemKeys() {
    std::array<uint8_t, 32> d{3}, z{4}, ss{};
    mlkem768::keyGenInternal(d, z, ek, dk);
    mlkem768::encaps(ek, ss, ct);
  }
};

void BM_MlKem768_Encaps(benchmark::State& state) {
  KemKeys k;
  std::array<uint8_t, 32> ss{};
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768::encaps(k.ek, ss, k.ct));
}
BENCHMARK(BM_MlKem768_Encaps);

// The ciphertext was made for this very key, so the loop times decapsulation of a matching
// ciphertext, not of a rejected one.
void BM_MlKem768_Decaps(benchmark::State& state) {
  KemKeys k;
  std::array<uint8_t, 32> ss{};
  for (auto _ : state) {
    mlkem768::decaps(k.dk, k.ct, ss);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_MlKem768_Decaps);

// A key pair from a fixed seed and a signature over the initial msg. The signature holds only
// while msg and the context string stay as they are, which BM_MlDsa65_Verify relies on.
struct DsaKeys {
  std::array<uint8_t, mldsa65::kPublicKeySize> pk{};
  std::array<uint8_t, mldsa65::kSecretKeySize> sk{};
  std::array<uint8_t, mldsa65::kSignatureSize> sig{};
  std::array<uint8_t, 32> msg{1}, rnd{};
  DsaKeys() {
    std::array<uint8_t, 32> seed{5};
    mldsa65::keyGenInternal(seed, pk, sk);
    mldsa65::sign(sk, msg, view("audit-checkpoint"), rnd, sig);
  }
};

void BM_MlDsa65_Sign(benchmark::State& state) {
  DsaKeys k;
  for (auto _ : state) {
    randomFill(k.rnd);
    // The byte wraps from 255 to 0, so messages repeat after 256 rounds, but rnd is drawn anew for
    // each signature.
    ++k.msg[0];  // a new message each time, so the rejection loop's cost averages out
    mldsa65::sign(k.sk, k.msg, view("audit-checkpoint"), k.rnd, k.sig);
    benchmark::DoNotOptimize(k.sig);
  }
}
BENCHMARK(BM_MlDsa65_Sign);

void BM_MlDsa65_Verify(benchmark::State& state) {
  DsaKeys k;
  for (auto _ : state) benchmark::DoNotOptimize(mldsa65::verify(k.pk, k.msg, view("audit-checkpoint"), k.sig));
}
BENCHMARK(BM_MlDsa65_Verify);

// The counterpart of the libsodium benchmark, with the same sizes and label text. Seal and Open
// return new results each round, where the baseline reuses its buffers, so that cost shows up in
// the ratio.
void BM_SealOpen(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const SecretBytes key = NewKey();
  const Bytes plain(n, 5);
  static const uint8_t label[] = "cindervale/secret/v1";
  for (auto _ : state) {
    auto sealed = Seal(key, plain, label);
    benchmark::DoNotOptimize(Open(key, *sealed, label));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(1 << 20);

// Recipient and root key are made once; a round is one wrap to the public key and one unwrap with
// the seed. It has no baseline, so main prints its time alone.
void BM_WrapUnwrap32(benchmark::State& state) {
  auto r = GenerateRecipient();
  const SecretBytes rootKey = NewKey();
  for (auto _ : state) {
    auto wrapped = WrapTo(r->publicKey, rootKey, view("cindervale/root/v1"));
    benchmark::DoNotOptimize(Unwrap(r->seed, *wrapped, view("cindervale/root/v1")));
  }
}
BENCHMARK(BM_WrapUnwrap32);

void BM_SignVerifyCheckpoint(benchmark::State& state) {
  auto s = GenerateSigner();
  const std::string msg = "cindervale/audit-checkpoint/v1 seq=50 hash=" + std::string(64, 'a');
  for (auto _ : state) {
    auto sig = Sign(s->privateKey, "audit-checkpoint", view(msg));
    benchmark::DoNotOptimize(Verify(s->publicKey, "audit-checkpoint", view(msg), *sig));
  }
}
BENCHMARK(BM_SignVerifyCheckpoint);

// One checkpoint signature from the signer's 64-byte private key, as Sign
// makes it (the ML-DSA-65 key derived and expanded each time), and from a
// key prepared once, as the vault signs.
void BM_SignCheckpoint(benchmark::State& state) {
  auto s = GenerateSigner();
  std::array<uint8_t, 40> msg{};
  for (auto _ : state) {
    ++msg[0];
    benchmark::DoNotOptimize(Sign(s->privateKey, "audit-checkpoint", msg));
  }
}
BENCHMARK(BM_SignCheckpoint);

void BM_SignCheckpointPrepared(benchmark::State& state) {
  auto s = GenerateSigner();
  // Preparing the key happens before the loop, so the figure leaves it out. That is the difference
  // from BM_SignCheckpoint.
  const SigningKey key(s->privateKey);
  std::array<uint8_t, 40> msg{};
  for (auto _ : state) {
    ++msg[0];
    benchmark::DoNotOptimize(key.sign("audit-checkpoint", msg));
  }
}
BENCHMARK(BM_SignCheckpointPrepared);

// ---- ratios ----------------------------------------------------------------

class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> nsPerOp;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates such as means are skipped, and with repetitions the last run stays. The reported
    // time is in the run's own unit: 2 ms becomes 2 * 1e9 / 1e3 = 2,000,000 ns.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        nsPerOp[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e9 /
                                      benchmark::GetTimeUnitMultiplier(r.time_unit);
    // Without this call the usual console table would not appear, since this reporter takes the
    // place of the default one.
    ConsoleReporter::ReportRuns(runs);
  }
};

// Prints nothing when either figure is absent, for instance after a --benchmark_filter. With
// 30,000 ns against 40,000 ns it shows 30.00 us, 40.00 us and 0.75x, so below 1 means faster than
// the baseline. The target is only printed: missing it does not change the exit status.
void printRatio(const Recorder& rec, const char* what, const std::string& ours, const std::string& base,
                double target) {
  auto a = rec.nsPerOp.find(ours), b = rec.nsPerOp.find(base);
  if (a == rec.nsPerOp.end() || b == rec.nsPerOp.end()) return;
  const double ratio = a->second / b->second;
  std::printf("%-36s %9.2f us  vs %9.2f us  = %5.2fx (target <= %.1fx)\n", what, a->second / 1e3,
              b->second / 1e3, ratio, target);
}

}  // namespace

int main(int argc, char** argv) {
  // libsodium picks its fastest implementations in sodium_init; the baseline
  // must run with the same ones as Seal and Open.
  if (sodium_init() < 0) return 1;
  cv::tuneAllocator();  // as the cindervale executable does
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  // Has to finish before the ratios are printed, as it fills rec.nsPerOp.
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\nRatios to the baseline measured in this run:\n");
  const std::string x25519 = "BM_OpenSSL_X25519_KeygenDerive";
  printRatio(rec, "ML-KEM-768 keygen / X25519", "BM_MlKem768_KeyGen", x25519, 1.0);
  printRatio(rec, "ML-KEM-768 encaps / X25519", "BM_MlKem768_Encaps", x25519, 1.0);
  printRatio(rec, "ML-KEM-768 decaps / X25519", "BM_MlKem768_Decaps", x25519, 1.0);
  printRatio(rec, "ML-DSA-65 sign / Ed25519 sign", "BM_MlDsa65_Sign", "BM_OpenSSL_Ed25519_Sign", 12.0);
  printRatio(rec, "ML-DSA-65 verify / Ed25519 verify", "BM_MlDsa65_Verify", "BM_OpenSSL_Ed25519_Verify", 3.0);
  printRatio(rec, "Seal+Open 1 KiB / libsodium", "BM_SealOpen/1024", "BM_Sodium_XChaCha20Poly1305_SealOpen/1024", 1.1);
  printRatio(rec, "Seal+Open 1 MiB / libsodium", "BM_SealOpen/1048576",
             "BM_Sodium_XChaCha20Poly1305_SealOpen/1048576", 1.1);
  // Here both sides are this project's own code: the target asks a prepared key to need at most
  // 80% of the time of signing from the 64-byte private key.
  printRatio(rec, "checkpoint sign prepared / from seed", "BM_SignCheckpointPrepared", "BM_SignCheckpoint", 0.8);
  // These two have no baseline. name + 3 drops the "BM_" prefix from the printed label.
  for (const char* name : {"BM_WrapUnwrap32", "BM_SignVerifyCheckpoint"})
    if (auto it = rec.nsPerOp.find(name); it != rec.nsPerOp.end())
      std::printf("%-36s %9.2f us\n", name + 3, it->second / 1e3);
  benchmark::Shutdown();
  return 0;
}
