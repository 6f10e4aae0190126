/*
 * Implements the USM primitives on OpenSSL 3, on top of one lazily built set of digests and
 * ciphers fetched from a private library context. Every public routine reaches that set through
 * Crypto(), so no call has to come first. LocalizedKey chains PasswordToKey and LocalizeKey and
 * stores both results in the process-wide key cache. AuthDigest, PrivEncrypt and PrivDecrypt take
 * keys that are already localised. Random values come from the context's generator, with
 * std::random_device as the fallback.
 */
#include "snmp/usm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>

namespace snmp {

namespace {

// Digests and ciphers fetched once from a private library context. They are
// never freed: they live as long as the process.
struct TCryptoSet {
  OSSL_LIB_CTX* Ctx = nullptr;
  EVP_MD* Md5 = nullptr;
  EVP_MD* Sha1 = nullptr;
  EVP_CIPHER* Des = nullptr;
  EVP_CIPHER* Aes = nullptr;
  std::string DesMissing;  // why DES is unavailable, empty when it is there
};

// A function-local static, so the lambda runs exactly once, even when several threads make the
// first call at the same moment. If OSSL_LIB_CTX_new fails, Ctx stays null and the fetches below
// use OpenSSL's default context, since a null context means the default one.
const TCryptoSet& Crypto() {
  static const TCryptoSet set = [] {
    TCryptoSet s;
    s.Ctx = OSSL_LIB_CTX_new();
    if (s.Ctx != nullptr) {
      OSSL_PROVIDER_load(s.Ctx, "default");
      // A failed legacy load sets the reason first, so the later null check keeps this more
      // specific text instead of the generic one.
      if (OSSL_PROVIDER_load(s.Ctx, "legacy") == nullptr)
        s.DesMissing = "DES unavailable: OpenSSL legacy provider not loaded";
    }
    s.Md5 = EVP_MD_fetch(s.Ctx, "MD5", nullptr);
    s.Sha1 = EVP_MD_fetch(s.Ctx, "SHA1", nullptr);
    s.Aes = EVP_CIPHER_fetch(s.Ctx, "AES-128-CFB", nullptr);
    s.Des = EVP_CIPHER_fetch(s.Ctx, "DES-CBC", nullptr);
    if (s.Des == nullptr && s.DesMissing.empty())
      s.DesMissing = "DES unavailable in OpenSSL";
    return s;
  }();
  return set;
}

// Any protocol other than Sha1 maps to MD5. The pointer is null when its fetch failed; Hash and
// PasswordToKey both check for that.
const EVP_MD* Digest(TAuthProtocol proto) {
  const TCryptoSet& c = Crypto();
  return proto == TAuthProtocol::Sha1 ? c.Sha1 : c.Md5;
}

// Fixed by the algorithms and independent of the fetch. AuthDigest uses these values to reject
// keys of the wrong size.
size_t DigestLength(TAuthProtocol proto) {
  return proto == TAuthProtocol::Sha1 ? 20 : 16;
}

struct TMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct TCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree>;

// Hashes the concatenation of parts without first joining them into one buffer. Each call runs
// only while ok is still true, so nothing follows a failed step, and out is left untouched on
// failure.
bool Hash(TAuthProtocol proto, std::initializer_list<std::string_view> parts,
          std::string& out, std::string& error) {
  const EVP_MD* md = Digest(proto);
  TMdCtx ctx(EVP_MD_CTX_new());
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = md != nullptr && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr);
  for (std::string_view p : parts)
    ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  ok = ok && EVP_DigestFinal_ex(ctx.get(), buf, &len);
  if (!ok) {
    error = "digest computation failed";
    return false;
  }
  out.assign(reinterpret_cast<char*>(buf), len);
  return true;
}

// Big-endian: 0x01020304 becomes the bytes 01 02 03 04.
void PutBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// One pass with padding switched off, so DES input must already be a whole number of 8-byte
// blocks; callers pad or check for this. out is sized with 16 bytes of headroom, then trimmed to
// what was actually written, and cleared on failure.
bool RunCipher(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key,
               const unsigned char* iv, std::string_view in, std::string& out,
               std::string& error) {
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  out.assign(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv,
                                     encrypt ? 1 : 0) &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
            EVP_CipherUpdate(ctx.get(), o, &n1,
                             reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) &&
            EVP_CipherFinal_ex(ctx.get(), o + n1, &n2);
  if (!ok) {
    error = encrypt ? "encryption failed" : "decryption failed";
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return true;
}

// Cache of computed keys. A computation takes 1 MB of hashing, so it runs
// outside the lock; two threads missing at once both compute the same value.
class TKeyCache {
 public:
  bool Find(const std::string& k, std::string& v) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return false;
    v = it->second;
    return true;
  }
  void Store(const std::string& k, const std::string& v) {
    std::lock_guard<std::mutex> lock(mu_);
    // Engine IDs and passwords of a fleet are few; a cache that keeps growing
    // means churn, and starting over is cheaper than tracking age.
    if (map_.size() >= kMaxEntries) map_.clear();
    map_[k] = v;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return map_.size();
  }

 private:
  static constexpr size_t kMaxEntries = 20000;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> map_;
};

TKeyCache& KeyCache() {
  static TKeyCache cache;
  return cache;
}

// Layout: kind byte ('L' localised, 'U' unlocalised), protocol byte, password length as 4
// big-endian bytes, password, engine ID; e.g. 'U', Sha1, "abc" gives 'U' 02 00 00 00 03 "abc". The
// length prefix keeps password "ab" with engine "c" apart from password "a" with engine "bc".
std::string CacheKey(char kind, TAuthProtocol proto, std::string_view password,
                     std::string_view engineId) {
  std::string k;
  k.reserve(6 + password.size() + engineId.size());
  k.push_back(kind);
  k.push_back(static_cast<char>(proto));
  unsigned char len[4];
  PutBe32(len, static_cast<uint32_t>(password.size()));
  k.append(reinterpret_cast<char*>(len), 4);
  k.append(password);
  k.append(engineId);
  return k;
}

}  // namespace

// Forces the set-up but reports only on DES; a missing MD5, SHA1 or AES shows up later as an error
// from the routine that needs it.
bool InitCrypto(std::string* why) {
  const TCryptoSet& c = Crypto();
  if (why != nullptr) *why = c.DesMissing;
  return c.DesMissing.empty();
}

bool PasswordToKey(TAuthProtocol proto, std::string_view password,
                   std::string& ku, std::string& error) {
  if (password.empty()) {
    error = "empty password";
    return false;
  }
  const EVP_MD* md = Digest(proto);
  TMdCtx ctx(EVP_MD_CTX_new());
  if (md == nullptr || !ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) {
    error = "digest unavailable";
    return false;
  }
  // Byte i of the 1 MB stream is password[i % length]. A chunk that holds a
  // whole number of passwords can be fed again and again.
  constexpr size_t kTotal = 1048576;
  const size_t len = password.size();
  // Short passwords are repeated until the chunk reaches at least 4096 bytes. For a 7-byte
  // password, reps = 4102/7 = 586 and the chunk is 4102 bytes, so 255 full feeds cover 1046010
  // bytes and a 2566-byte prefix covers the rest. Every feed starts at password[0], so even the
  // final partial prefix continues the cycle correctly.
  const size_t reps = len >= 4096 ? 1 : (4096 + len - 1) / len;
  std::string chunk;
  chunk.reserve(reps * len);
  for (size_t i = 0; i < reps; ++i) chunk.append(password);
  size_t left = kTotal;
  bool ok = true;
  while (ok && left > 0) {
    size_t n = left < chunk.size() ? left : chunk.size();
    ok = EVP_DigestUpdate(ctx.get(), chunk.data(), n);
    left -= n;
  }
  // Wipes the repeated password copies whether or not hashing succeeded.
  OPENSSL_cleanse(chunk.data(), chunk.size());
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  if (!ok || !EVP_DigestFinal_ex(ctx.get(), buf, &outLen)) {
    error = "digest computation failed";
    return false;
  }
  ku.assign(reinterpret_cast<char*>(buf), outLen);
  return true;
}

bool LocalizeKey(TAuthProtocol proto, std::string_view ku,
                 std::string_view engineId, std::string& kul,
                 std::string& error) {
  // The engine ID may be empty; it is hashed as given.
  return Hash(proto, {ku, engineId, ku}, kul, error);
}

bool LocalizedKey(TAuthProtocol proto, std::string_view password,
                  std::string_view engineId, std::string& kul,
                  std::string& error) {
  // Checked before the cache, so an empty password is never cached and never looked up.
  if (password.empty()) {
    error = "empty password";
    return false;
  }
  TKeyCache& cache = KeyCache();
  std::string localKey = CacheKey('L', proto, password, engineId);
  if (cache.Find(localKey, kul)) return true;
  // Devices of one fleet often share a password but each has its own engine
  // ID, so the expensive unlocalised key is worth keeping as well.
  std::string ku;
  // The unlocalised key is cached with an empty engine ID, so all engines share one entry per
  // protocol and password.
  std::string userKey = CacheKey('U', proto, password, {});
  if (!cache.Find(userKey, ku)) {
    // A failed derivation returns before anything is stored.
    if (!PasswordToKey(proto, password, ku, error)) return false;
    cache.Store(userKey, ku);
  }
  if (!LocalizeKey(proto, ku, engineId, kul, error)) return false;
  cache.Store(localKey, kul);
  return true;
}

size_t KeyCacheEntries() { return KeyCache().Size(); }

bool AuthDigest(TAuthProtocol proto, std::string_view authKey,
                std::string_view message, std::string& mac,
                std::string& error) {
  // HMAC (RFC 2104) over the 64-octet block of MD5 and SHA1.
  constexpr size_t kBlock = 64;
  // Requiring exactly the digest length means the key always fits inside the 64-octet block, and
  // the HMAC step of hashing an over-long key is never needed.
  if (authKey.size() != DigestLength(proto)) {
    error = "authentication key has the wrong length";
    return false;
  }
  unsigned char ipad[kBlock], opad[kBlock];
  std::memset(ipad, 0x36, kBlock);
  std::memset(opad, 0x5C, kBlock);
  for (size_t i = 0; i < authKey.size(); ++i) {
    ipad[i] ^= static_cast<unsigned char>(authKey[i]);
    opad[i] ^= static_cast<unsigned char>(authKey[i]);
  }
  std::string inner, outer;
  bool ok =
      Hash(proto,
           {std::string_view(reinterpret_cast<char*>(ipad), kBlock), message},
           inner, error) &&
      Hash(proto,
           {std::string_view(reinterpret_cast<char*>(opad), kBlock), inner},
           outer, error);
  OPENSSL_cleanse(ipad, kBlock);
  OPENSSL_cleanse(opad, kBlock);
  if (!ok) return false;
  // The first 12 of the 16 or 20 digest octets.
  mac = outer.substr(0, kAuthParamsLength);
  return true;
}

bool PrivEncrypt(TPrivProtocol proto, std::string_view privKey, int32_t boots,
                 int32_t engineTime, uint64_t salt, std::string_view plain,
                 std::string& cipher, std::string& privParams,
                 std::string& error) {
  const TCryptoSet& c = Crypto();
  // DES uses key bytes 0–7 as its key and bytes 8–15 for the IV; AES-128 uses bytes 0–15. Both
  // therefore need at least 16 bytes.
  if (privKey.size() < 16) {
    error = "privacy key too short";
    return false;
  }
  const auto* key = reinterpret_cast<const unsigned char*>(privKey.data());
  unsigned char saltBytes[8];
  if (proto == TPrivProtocol::Des) {
    if (c.Des == nullptr) {
      error = c.DesMissing;
      return false;
    }
    // DES salt is engineBoots followed by the low 32 bits of salt, and the IV is key bytes 8–15
    // XOR those 8 bytes.
    PutBe32(saltBytes, static_cast<uint32_t>(boots));
    PutBe32(saltBytes + 4, static_cast<uint32_t>(salt));
    unsigned char iv[8];
    for (int i = 0; i < 8; ++i) iv[i] = key[8 + i] ^ saltBytes[i];
    std::string padded(plain);
    // Zero-pads to the next 8-byte multiple, e.g. 13 bytes become 16; an already aligned input is
    // not extended.
    padded.resize((plain.size() + 7) / 8 * 8, '\0');
    if (!RunCipher(c.Des, true, key, iv, padded, cipher, error)) return false;
  } else {
    if (c.Aes == nullptr) {
      error = "AES unavailable in OpenSSL";
      return false;
    }
    // The AES salt is all 64 bits big-endian, and the IV is boots, engineTime and those 8 bytes.
    // CFB needs no padding, so the ciphertext is exactly as long as the plaintext.
    PutBe32(saltBytes, static_cast<uint32_t>(salt >> 32));
    PutBe32(saltBytes + 4, static_cast<uint32_t>(salt));
    unsigned char iv[16];
    PutBe32(iv, static_cast<uint32_t>(boots));
    PutBe32(iv + 4, static_cast<uint32_t>(engineTime));
    std::memcpy(iv + 8, saltBytes, 8);
    if (!RunCipher(c.Aes, true, key, iv, plain, cipher, error)) return false;
  }
  // The salt bytes travel as msgPrivacyParameters, which lets the receiver rebuild the IV.
  privParams.assign(reinterpret_cast<char*>(saltBytes), 8);
  return true;
}

bool PrivDecrypt(TPrivProtocol proto, std::string_view privKey, int32_t boots,
                 int32_t engineTime, std::string_view privParams,
                 std::string_view cipher, std::string& plain,
                 std::string& error) {
  const TCryptoSet& c = Crypto();
  if (privKey.size() < 16) {
    error = "privacy key too short";
    return false;
  }
  if (privParams.size() != kPrivParamsLength) {
    error = "privacy parameters not 8 octets";
    return false;
  }
  const auto* key = reinterpret_cast<const unsigned char*>(privKey.data());
  const auto* saltBytes =
      reinterpret_cast<const unsigned char*>(privParams.data());
  if (proto == TPrivProtocol::Des) {
    if (c.Des == nullptr) {
      error = c.DesMissing;
      return false;
    }
    // Only DES checks length; AES-CFB accepts any length, including zero.
    if (cipher.empty() || cipher.size() % 8 != 0) {
      error = "encrypted data not a whole number of DES blocks";
      return false;
    }
    unsigned char iv[8];
    // DES ignores boots and engineTime here, because the sender already folded boots into the salt
    // it sent.
    for (int i = 0; i < 8; ++i) iv[i] = key[8 + i] ^ saltBytes[i];
    return RunCipher(c.Des, false, key, iv, cipher, plain, error);
  }
  if (c.Aes == nullptr) {
    error = "AES unavailable in OpenSSL";
    return false;
  }
  unsigned char iv[16];
  PutBe32(iv, static_cast<uint32_t>(boots));
  PutBe32(iv + 4, static_cast<uint32_t>(engineTime));
  std::memcpy(iv + 8, saltBytes, 8);
  return RunCipher(c.Aes, false, key, iv, cipher, plain, error);
}

namespace {

void FillRandom(uint64_t* v, size_t count) {
  // Strength 0 asks for no particular security strength. Ctx may be null, which means the default
  // context.
  if (RAND_bytes_ex(Crypto().Ctx, reinterpret_cast<unsigned char*>(v),
                    count * sizeof *v, 0) == 1)
    return;
  // Fallback when the generator fails: two draws combined into each 64-bit value.
  std::random_device rd;
  for (size_t i = 0; i < count; ++i)
    v[i] = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

uint64_t RandomU64() {
  uint64_t v = 0;
  FillRandom(&v, 1);
  return v;
}

uint64_t MessageRandomU64() {
  // Small enough for every thread's static TLS (it comes out of each
  // thread's stack), large enough that the generator is hardly ever called.
  struct TBlock {
    uint64_t Values[64];
    size_t Next = 64;
  };
  thread_local TBlock block;
  // Next starts at 64, so a thread's first call fills the block; after that, one refill every 64
  // values.
  if (block.Next == std::size(block.Values)) {
    FillRandom(block.Values, std::size(block.Values));
    block.Next = 0;
  }
  return block.Values[block.Next++];
}

uint64_t NextPrivacySalt() {
  // Seeded once, on the first call. Relaxed ordering is enough because only uniqueness of the
  // returned values matters. Each call returns the value before the increment.
  static std::atomic<uint64_t> salt{RandomU64()};
  return salt.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace snmp
