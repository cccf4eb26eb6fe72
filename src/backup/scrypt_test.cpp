/*
 * Checks scryptKey two ways: against the fixed RFC 7914 outputs, and against OpenSSL's
 * EVP_PBE_scrypt on random passphrases and salts for parameter mixes the fixed vectors skip. A
 * mismatch names the passphrase or the logN, r and p that failed, and a failed derivation shows
 * its error message.
 */
#include "backup/scrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/random.h"

namespace threadle::age {
namespace {

// The vectors of RFC 7914, section 12.
TEST(Scrypt, PublishedVectors) {
  struct Case {
    std::string passphrase, salt;
    int logN;
    unsigned r, p;
    std::string hex;
  };
  // Each hex string is one 64-byte key; adjacent literals join into a single 128-digit string.
  const Case cases[] = {
      {"", "", 4, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d362"
       "8cf"
       "35e20c38d18906"},
      {"password", "NaCl", 10, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6"
       "d8360"
       "cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 14, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e4"
       "0df"
       "cf017b45575887"},
  };
  for (const Case& c : cases) {
    auto key = scryptKey(c.passphrase, c.salt, c.logN, c.r, c.p, 64);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(hexLower(*key), c.hex) << c.passphrase;
  }
}

// Block sizes and parallelism the vectors leave out (odd r, r = 2, several lanes), against OpenSSL.
TEST(Scrypt, AgreesWithOpenSsl) {
  struct Case {
    int logN;
    unsigned r, p;
    std::size_t len;
  };
  // {1, 1, 1, 16} has N = 2, the smallest logN scryptKey accepts; {9, 8, 4, 7} asks for a 7-byte
  // key, shorter than one SHA-256 output.
  const Case cases[] = {{1, 1, 1, 16}, {2, 3, 2, 32}, {8, 2, 3, 100}, {12, 5, 1, 32}, {9, 8, 4, 7}};
  for (const Case& c : cases) {
    auto pw = randomBytes(19), salt = randomBytes(40);
    ASSERT_TRUE(pw && salt);
    std::string want(c.len, '\0');
    // Both derivations get the same random passphrase and salt, so only the scrypt computation
    // itself can make them differ.
    ASSERT_EQ(EVP_PBE_scrypt(pw->data(), pw->size(), reinterpret_cast<const unsigned char*>(salt->data()), salt->size(),
                             uint64_t(1) << c.logN, c.r, c.p, 0, reinterpret_cast<unsigned char*>(want.data()), c.len),
              1);
    auto got = scryptKey(*pw, *salt, c.logN, c.r, c.p, c.len);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(hexLower(*got), hexLower(want)) << "logN " << c.logN << " r " << c.r << " p " << c.p;
  }
}

}  // namespace
}  // namespace threadle::age
