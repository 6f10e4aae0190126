#pragma once
// User-based security (SNMPv3 USM) primitives: password-to-key and key
// localisation, HMAC-MD5-96 / HMAC-SHA1-96, DES-CBC and AES-128-CFB privacy.
//
// All routines are safe to call from many threads at once. The only shared
// state is the one-time crypto set-up and the cache of computed keys, both
// internally locked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace snmp {

enum class TAuthProtocol : uint8_t { Md5 = 1, Sha1 = 2 };
enum class TPrivProtocol : uint8_t { Des = 1, Aes128 = 2 };

constexpr size_t kAuthParamsLength = 12;  // truncated HMAC in the message
constexpr size_t kPrivParamsLength = 8;   // salt in the message

// Loads the digests and ciphers once (DES needs OpenSSL 3's legacy
// provider, loaded into a private library context so the process-wide
// default context is left alone). Safe to call any number of times from any
// thread; every routine below calls it itself, so calling it before threads
// start only moves the cost. Returns false when DES is unavailable (the
// other algorithms still work); `why` then says so.
bool InitCrypto(std::string* why = nullptr);

// RFC 3414 A.2: the 1 MB password expansion hashed with the protocol's
// digest (16 octets for MD5, 20 for SHA1). An empty password is refused,
// with an error text that never holds the password.
bool PasswordToKey(TAuthProtocol proto, std::string_view password,
                   std::string& ku, std::string& error);
// Kul = H(Ku || engineID || Ku).
bool LocalizeKey(TAuthProtocol proto, std::string_view ku,
                 std::string_view engineId, std::string& kul,
                 std::string& error);
// PasswordToKey followed by LocalizeKey, cached per (protocol, password,
// engine ID). Privacy keys are localised with the authentication protocol's
// digest, as USM prescribes.
bool LocalizedKey(TAuthProtocol proto, std::string_view password,
                  std::string_view engineId, std::string& kul,
                  std::string& error);
size_t KeyCacheEntries();  // for tests and diagnostics

// HMAC of `message` with the localised key, truncated to 12 octets.
bool AuthDigest(TAuthProtocol proto, std::string_view authKey,
                std::string_view message, std::string& mac,
                std::string& error);

// Encrypts a scoped PDU. `salt` is the sender's local integer (DES uses its
// low 32 bits after engineBoots, AES all 64 bits); the 8-octet
// msgPrivacyParameters come back in privParams. Boots and time are those of
// the authoritative engine as written in the message.
bool PrivEncrypt(TPrivProtocol proto, std::string_view privKey, int32_t boots,
                 int32_t engineTime, uint64_t salt, std::string_view plain,
                 std::string& cipher, std::string& privParams,
                 std::string& error);
// Decrypts msgData. DES output keeps its padding; the BER reader ignores it.
bool PrivDecrypt(TPrivProtocol proto, std::string_view privKey, int32_t boots,
                 int32_t engineTime, std::string_view privParams,
                 std::string_view cipher, std::string& plain,
                 std::string& error);

// Cryptographically random numbers, straight from the generator.
uint64_t RandomU64();

// Random request ids and msgIDs: the same generator's output, drawn a block
// at a time into a buffer of the calling thread, so hundreds of poll threads
// do not queue on the generator's lock for every message.
uint64_t MessageRandomU64();

// The local integer that salts each encrypted message: one counter for the
// whole process, started at a random value and advanced by one per call, so
// no two messages of this process share a salt (an IV) until 2^32 (DES,
// which sends the low half) or 2^64 (AES) messages have been encrypted.
uint64_t NextPrivacySalt();

}  // namespace snmp
