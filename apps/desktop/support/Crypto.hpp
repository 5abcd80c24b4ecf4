#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qx::support {

using Bytes = std::vector<uint8_t>;
using Sha256 = std::array<uint8_t, 32>;

// A failure of the cipher library: a broken primitive, a malformed sealed box
// or, for openAesGcm, an authentication failure (AuthenticationError).
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tag did not match: wrong key, or the sealed bytes were changed.
class AuthenticationError : public CryptoError {
 public:
  AuthenticationError() : CryptoError("AES-GCM authentication failed") {}
};

// The secure random source could not deliver.
class RandomnessError : public CryptoError {
 public:
  RandomnessError() : CryptoError("secure random source failed") {}
};

Sha256 sha256(std::string_view data);
Sha256 sha256(const uint8_t* data, size_t size);

// Lower-case hexadecimal, two characters per byte, most significant nibble first.
std::string hexLower(const uint8_t* data, size_t size);
inline std::string hexLower(const Sha256& hash) { return hexLower(hash.data(), hash.size()); }

// SHA-256 of the bytes of `text` as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view text);

// Fills `size` bytes from the operating system's secure random generator.
// Throws RandomnessError when it cannot.
Bytes randomBytes(size_t size);

inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;
inline constexpr size_t kAes256KeySize = 32;

// AES-256-GCM without additional data, with a fresh random nonce. Returns
// nonce ‖ ciphertext ‖ tag. `key` must be 32 bytes.
Bytes sealAesGcm(const Bytes& key, std::string_view plaintext);

// The same sealing in parts, for data too large to hold twice: take the
// nonce, feed the plaintext in order, then take the tag. Not thread-safe.
class AesGcmSealer {
 public:
  explicit AesGcmSealer(const Bytes& key);  // draws a fresh nonce
  ~AesGcmSealer();
  AesGcmSealer(const AesGcmSealer&) = delete;
  AesGcmSealer& operator=(const AesGcmSealer&) = delete;

  const Bytes& nonce() const { return nonce_; }
  // Encrypts `size` bytes into `out` (room for `size` bytes).
  void update(const uint8_t* in, size_t size, uint8_t* out);
  // Ends the message and writes the 16-byte tag.
  void finish(uint8_t* tag);

 private:
  Bytes nonce_;
  void* context_;
};

// Opens nonce ‖ ciphertext ‖ tag. Throws CryptoError when the box is too
// short to hold nonce and tag, AuthenticationError when the tag fails.
std::string openAesGcm(const Bytes& key, const uint8_t* sealed, size_t size);

// The same where the box lies: the plaintext overwrites the ciphertext, from
// sealed + kAesGcmNonceSize, and its size is returned. After a failure the
// bytes there are undefined.
size_t openAesGcmInPlace(const Bytes& key, uint8_t* sealed, size_t size);

std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(std::string_view data) {
  return base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}
// Standard alphabet with padding; returns false on any malformed input.
bool base64Decode(std::string_view text, Bytes& out);

}  // namespace qx::support
