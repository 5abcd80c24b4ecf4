/*
 * Tests hashing, AES-GCM sealing, Base64 and UUIDs through their public functions. Fixed vectors
 * cover the deterministic functions; the random ones are checked by round trip, form and
 * inequality.
 */
#include "support/Crypto.hpp"

#include <gtest/gtest.h>

#include "support/Uuid.hpp"

namespace qx::support {
namespace {

TEST(Sha256Hex, KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AesGcm, RoundTripsWithFreshNonceAndRejectsTampering) {
  const Bytes key = randomBytes(32);
  const std::string plain = "{\"state\":\"secret\"}";
  const Bytes a = sealAesGcm(key, plain);
  const Bytes b = sealAesGcm(key, plain);
  // A 12-byte nonce, the ciphertext and a 16-byte tag: 12 + 18 + 16 = 46 bytes here.
  ASSERT_EQ(a.size(), 12 + plain.size() + 16);
  EXPECT_NE(a, b);
  EXPECT_EQ(openAesGcm(key, a.data(), a.size()), plain);
  EXPECT_EQ(openAesGcm(key, b.data(), b.size()), plain);
  // Works on a copy because decryption overwrites the buffer. The plaintext stays behind the
  // nonce, at offset 12.
  Bytes inPlace = a;
  ASSERT_EQ(openAesGcmInPlace(key, inPlace.data(), inPlace.size()), plain.size());
  EXPECT_EQ(std::string(inPlace.begin() + 12, inPlace.begin() + 12 + plain.size()), plain);

  // One flipped bit each in the nonce, the first ciphertext byte and the tag.
  for (size_t i : {size_t{0}, size_t{12}, a.size() - 1}) {
    Bytes flipped = a;
    flipped[i] ^= 0x01;
    EXPECT_THROW(openAesGcm(key, flipped.data(), flipped.size()), AuthenticationError) << i;
    EXPECT_THROW(openAesGcmInPlace(key, flipped.data(), flipped.size()), AuthenticationError) << i;
  }
  const Bytes other = randomBytes(32);
  EXPECT_THROW(openAesGcm(other, a.data(), a.size()), AuthenticationError);
  // 27 bytes is one short of nonce plus tag, so this is a CryptoError about the input's shape. The
  // 16-byte key below is refused too.
  EXPECT_THROW(openAesGcm(key, a.data(), 27), CryptoError);
  EXPECT_THROW(sealAesGcm(Bytes(16), plain), CryptoError);
}

TEST(AesGcm, EmptyPlaintext) {
  const Bytes key = randomBytes(32);
  const Bytes sealed = sealAesGcm(key, "");
  EXPECT_EQ(sealed.size(), 28u);
  EXPECT_EQ(openAesGcm(key, sealed.data(), sealed.size()), "");
}

TEST(Base64, RoundTripAndRejects) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    Bytes out;
    ASSERT_TRUE(base64Decode(encoded, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  }
  Bytes out;
  // In order: a missing pad character, too much padding, data after padding, a character outside
  // the alphabet, and padding before the end.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad, out)) << bad;
  }
}

TEST(Uuid, UpperCaseVersionFourAndUnique) {
  const std::string a = upperUuid();
  const std::string b = upperUuid();
  EXPECT_TRUE(isUpperUuid(a)) << a;
  EXPECT_NE(a, b);
  // Position 14 follows eight digits, a dash, four digits and a dash, so it holds the version.
  EXPECT_EQ(a[14], '4');
  EXPECT_FALSE(isUpperUuid("a" + a.substr(1)));
  EXPECT_FALSE(isUpperUuid(a.substr(1)));
}

}  // namespace
}  // namespace qx::support
