// User-based security primitives and the SNMPv3 message: published vectors,
// and the message round trip with signing and encryption.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "snmp/usm.h"
#include "snmp/v3_message.h"

namespace {

using snmp::TAuthProtocol;
using snmp::TPrivProtocol;

// Lowercase hex, two digits per octet with the high nibble first; for example "\x0b" gives "0b".
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Reads two digits at a time; an odd final digit is ignored, and a non-hex pair throws from
  // std::stoi.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Twelve octets used as the engine ID in both the localisation vectors and every message test
// below.
const std::string kEngine = Unhex("000000000000000000000002");

// RFC 3414 A.3.1 and A.3.2.
TEST(SnmpUsm, PasswordToKeyAndLocalisationMatchRfc3414) {
  struct {
    TAuthProtocol Proto;
    const char* Ku;
    const char* Kul;
  } cases[] = {
      {TAuthProtocol::Md5, "9faf3283884e92834ebc9847d8edd963",
       "526f5eed9fcce26f8964c2930787d82b"},
      {TAuthProtocol::Sha1, "9fb5cc0381497b3793528939ff788d5d79145211",
       "6695febc9288e36282235fc7151f128497b38f3f"},
  };
  // For each digest, the password key comes first and is then localised to kEngine; LocalizedKey
  // does both steps in one call and must give the same result when it is computed and when it is
  // served from the cache.
  for (const auto& c : cases) {
    std::string ku, kul, cached, error;
    ASSERT_TRUE(snmp::PasswordToKey(c.Proto, "maplesyrup", ku, error)) << error;
    EXPECT_EQ(Hex(ku), c.Ku);
    ASSERT_TRUE(snmp::LocalizeKey(c.Proto, ku, kEngine, kul, error));
    EXPECT_EQ(Hex(kul), c.Kul);
    // The cached path gives the same key, the first time and the next.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(
          snmp::LocalizedKey(c.Proto, "maplesyrup", kEngine, cached, error));
      EXPECT_EQ(Hex(cached), c.Kul);
    }
  }
}

// Changing the engine or the password must change the key; SHA-1 keys are 20 octets long.
TEST(SnmpUsm, KeyCacheSeparatesProtocolPasswordAndEngine) {
  std::string a, b, c, d, error;
  ASSERT_TRUE(snmp::LocalizedKey(TAuthProtocol::Md5, "password1", "engineA", a,
                                 error));
  ASSERT_TRUE(snmp::LocalizedKey(TAuthProtocol::Md5, "password1", "engineB", b,
                                 error));
  ASSERT_TRUE(snmp::LocalizedKey(TAuthProtocol::Md5, "password2", "engineA", c,
                                 error));
  ASSERT_TRUE(snmp::LocalizedKey(TAuthProtocol::Sha1, "password1", "engineA",
                                 d, error));
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(d.size(), 20u);
  // The check is "at least 4" because the cache is shared by every test in the process, and
  // earlier tests may already have added entries.
  EXPECT_GE(snmp::KeyCacheEntries(), 4u);
}

// 16 threads each make 20 lookups over four engines; only engine-0 has a precomputed expected key
// to compare against.
TEST(SnmpUsm, KeyCacheIsConsistentUnderManyThreads) {
  std::string expected, error;
  ASSERT_TRUE(snmp::LocalizedKey(TAuthProtocol::Sha1, "threadpass",
                                 "engine-0", expected, error));
  std::vector<std::thread> threads;
  std::vector<int> bad(16, 0);
  // Each thread counts failures in its own element of `bad`, so no counter is shared and no lock
  // is needed.
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([t, &bad, &expected] {
      for (int i = 0; i < 20; ++i) {
        std::string key, err;
        std::string engine = "engine-" + std::to_string(i % 4);
        if (!snmp::LocalizedKey(TAuthProtocol::Sha1, "threadpass", engine, key,
                                err) ||
            (i % 4 == 0 && key != expected))
          ++bad[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(SnmpUsm, EmptyPasswordIsRefusedWithoutCrash) {
  std::string key, error;
  // An empty password is refused with this exact text, both when the key is derived directly and
  // through the cached path.
  EXPECT_FALSE(snmp::PasswordToKey(TAuthProtocol::Md5, "", key, error));
  EXPECT_EQ(error, "empty password");
  EXPECT_FALSE(snmp::LocalizedKey(TAuthProtocol::Sha1, "", kEngine, key, error));
}

// RFC 2202 test case 1 for both digests, truncated to 96 bits.
TEST(SnmpUsm, HmacMatchesRfc2202Truncated) {
  std::string mac, error;
  // The key is 16 octets of 0x0b; the 96-bit truncation keeps 12 octets, which gives the 24 hex
  // digits expected.
  ASSERT_TRUE(snmp::AuthDigest(TAuthProtocol::Md5, std::string(16, '\x0b'),
                               "Hi There", mac, error));
  EXPECT_EQ(Hex(mac), "9294727a3638bb1c13f48ef8");
  ASSERT_TRUE(snmp::AuthDigest(TAuthProtocol::Sha1, std::string(20, '\x0b'),
                               "Hi There", mac, error));
  EXPECT_EQ(Hex(mac), "b617318655057264e28bc0b6");
  // A 16-octet key is refused for SHA-1, whose keys in this file are 20 octets.
  EXPECT_FALSE(snmp::AuthDigest(TAuthProtocol::Sha1, std::string(16, '\x0b'),
                                "x", mac, error));
}

TEST(SnmpUsm, CryptoInitIsRepeatableAndDesAvailable) {
  std::string why;
  // Each of the three calls must succeed, and `why` carries the reason when one fails.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(snmp::InitCrypto(&why)) << why;
}

TEST(SnmpUsm, PrivacyRoundTripAndBadInput) {
  const std::string key = Unhex("526f5eed9fcce26f8964c2930787d82b");
  // 23 octets with an embedded NUL; the explicit length keeps the text after the NUL.
  const std::string plain("scoped\0pdu of 23 octets", 23);
  for (TPrivProtocol p : {TPrivProtocol::Des, TPrivProtocol::Aes128}) {
    std::string cipher, params, back, error;
    // The arguments after the key are engineBoots 7, engineTime 1234 and the 64-bit salt integer;
    // the privacy parameters always come back as 8 octets.
    ASSERT_TRUE(snmp::PrivEncrypt(p, key, 7, 1234, 0x0102030405060708ull,
                                  plain, cipher, params, error))
        << error;
    EXPECT_EQ(params.size(), 8u);
    EXPECT_NE(cipher.substr(0, plain.size()), plain);
    ASSERT_TRUE(
        snmp::PrivDecrypt(p, key, 7, 1234, params, cipher, back, error));
    EXPECT_EQ(back.substr(0, plain.size()), plain);
    // DES pads 23 octets up to 24, three 8-octet blocks, while AES keeps the plaintext length and
    // sends the whole salt integer as the parameters.
    if (p == TPrivProtocol::Des) {
      EXPECT_EQ(cipher.size(), 24u);  // padded to whole blocks
      // DES salt is engineBoots then the local integer's low half.
      EXPECT_EQ(Hex(params), "0000000705060708");
    } else {
      EXPECT_EQ(cipher.size(), plain.size());
      EXPECT_EQ(Hex(params), "0102030405060708");
    }
    // Another engine time changes the AES IV; DES ignores it.
    ASSERT_TRUE(
        snmp::PrivDecrypt(p, key, 7, 1235, params, cipher, back, error));
    // Decryption with engine time 1235 still succeeds, but it gives back the plaintext only for
    // DES.
    EXPECT_EQ(back.substr(0, plain.size()) == plain, p == TPrivProtocol::Des);
    // Parameters one octet short, and an 8-octet key, are each refused.
    EXPECT_FALSE(snmp::PrivDecrypt(p, key, 7, 1234, params.substr(0, 7),
                                   cipher, back, error));
    EXPECT_FALSE(
        snmp::PrivDecrypt(p, key.substr(0, 8), 7, 1234, params, cipher, back,
                          error));
  }
  std::string back, error;
  // DES ciphertext of 13 octets is not a whole number of blocks and is refused, as is empty
  // ciphertext.
  EXPECT_FALSE(snmp::PrivDecrypt(TPrivProtocol::Des, key, 0, 0,
                                 std::string(8, '\0'), std::string(13, 'x'),
                                 back, error));
  EXPECT_FALSE(snmp::PrivDecrypt(TPrivProtocol::Des, key, 0, 0,
                                 std::string(8, '\0'), "", back, error));
}

snmp::TScopedPdu SampleScoped() {
  snmp::TScopedPdu s;
  s.ContextEngineId = kEngine;
  s.Pdu.Type = snmp::tag::GetResponse;
  s.Pdu.RequestId = 4242;
  // The first value holds an embedded NUL, so the round trip shows that binary octets survive.
  s.Pdu.VarBinds = {{"1.3.6.1.2.1.1.1.0", snmp::tag::OctetString,
                     std::string("a\0b", 3)},
                    {"1.3.6.1.2.1.1.3.0", snmp::tag::TimeTicks, "99"}};
  return s;
}

// Runs every pairing of MD5/SHA-1 with DES/AES-128; both keys are localised to kEngine with the
// auth digest but from different passwords.
TEST(SnmpV3Message, SignedAndEncryptedRoundTripForEachPair) {
  for (TAuthProtocol a : {TAuthProtocol::Md5, TAuthProtocol::Sha1})
    for (TPrivProtocol p : {TPrivProtocol::Des, TPrivProtocol::Aes128}) {
      snmp::TUsmKeys keys;
      std::string error;
      keys.Auth = a;
      keys.Priv = p;
      ASSERT_TRUE(snmp::LocalizedKey(a, "authpass", kEngine, keys.AuthKey,
                                     error));
      ASSERT_TRUE(snmp::LocalizedKey(a, "privpass", kEngine, keys.PrivKey,
                                     error));
      snmp::TUsmSecurity usm;
      usm.EngineId = kEngine;
      usm.EngineBoots = 3;
      usm.EngineTime = 777;
      usm.UserName = "user";
      const uint8_t flags = snmp::msgflag::Auth | snmp::msgflag::Priv;
      std::string wire;
      ASSERT_TRUE(snmp::EncodeV3Message(99, flags, usm, SampleScoped(), &keys,
                                        5, wire, error))
          << error;

      snmp::TV3Message msg;
      // DecodeV3Message parses the header without any keys; OpenV3Message then checks the digest
      // and decrypts, and authFailed tells a digest failure apart from other errors.
      ASSERT_TRUE(snmp::DecodeV3Message(wire, msg, error)) << error;
      EXPECT_EQ(msg.MsgId, 99);
      EXPECT_EQ(msg.Flags, flags);
      EXPECT_EQ(msg.Usm.UserName, "user");
      EXPECT_EQ(msg.Usm.EngineTime, 777);
      snmp::TScopedPdu out;
      bool authFailed = true;
      ASSERT_TRUE(snmp::OpenV3Message(wire, msg, keys, out, authFailed, error))
          << error;
      EXPECT_FALSE(authFailed);
      ASSERT_EQ(out.Pdu.VarBinds.size(), 2u);
      EXPECT_EQ(out.Pdu.VarBinds[0].Value, std::string("a\0b", 3));
      EXPECT_EQ(out.Pdu.RequestId, 4242);

      // Any changed octet of the encrypted part fails the digest.
      std::string bad = wire;
      // Flipping one bit three octets from the end changes the encrypted data without changing any
      // length, so the header still parses and only the digest check fails.
      bad[bad.size() - 3] ^= 0x01;
      ASSERT_TRUE(snmp::DecodeV3Message(bad, msg, error));
      EXPECT_FALSE(snmp::OpenV3Message(bad, msg, keys, out, authFailed, error));
      EXPECT_TRUE(authFailed);
      // So does a key of the wrong password.
      snmp::TUsmKeys other = keys;
      // Only the auth key is replaced, and that is enough to make the digest check fail.
      ASSERT_TRUE(snmp::LocalizedKey(a, "otherpass", kEngine, other.AuthKey,
                                     error));
      ASSERT_TRUE(snmp::DecodeV3Message(wire, msg, error));
      EXPECT_FALSE(snmp::OpenV3Message(wire, msg, other, out, authFailed, error));
      EXPECT_TRUE(authFailed);
    }
}

TEST(SnmpV3Message, HeaderChecks) {
  std::string wire, error;
  snmp::TUsmSecurity usm;
  // Privacy without authentication cannot be built.
  snmp::TUsmKeys keys;
  // usm and keys are default-constructed, and the Priv flag alone is refused when encoding.
  EXPECT_FALSE(snmp::EncodeV3Message(1, snmp::msgflag::Priv, usm,
                                     SampleScoped(), &keys, 0, wire, error));
  // Reportable alone with null keys builds a message that is neither signed nor encrypted.
  ASSERT_TRUE(snmp::EncodeV3Message(1, snmp::msgflag::Reportable, usm,
                                    SampleScoped(), nullptr, 0, wire, error));
  snmp::TV3Message msg;
  ASSERT_TRUE(snmp::DecodeV3Message(wire, msg, error)) << error;
  snmp::TScopedPdu out;
  ASSERT_TRUE(snmp::DecodeScopedPdu(msg.Data, false, out, error)) << error;
  EXPECT_EQ(out.Pdu.VarBinds.size(), 2u);

  // msgFlags is the only octet 0x04 in this message; make it priv-only.
  size_t at = wire.find(std::string("\x04\x01\x04", 3));
  ASSERT_NE(at, std::string::npos);
  std::string privOnly = wire;
  // at+2 is the value octet that follows the tag 0x04 and the length 0x01; 0x02 there sets privacy
  // alone.
  privOnly[at + 2] = 0x02;
  EXPECT_FALSE(snmp::DecodeV3Message(privOnly, msg, error));
  EXPECT_NE(error.find("privacy without authentication"), std::string::npos);
  // A trailing octet after the message.
  EXPECT_FALSE(snmp::DecodeV3Message(wire + "x", msg, error));
  // Every truncation is refused cleanly.
  for (size_t n = 0; n < wire.size(); ++n)
    EXPECT_FALSE(snmp::DecodeV3Message(wire.substr(0, n), msg, error)) << n;
}

}  // namespace
