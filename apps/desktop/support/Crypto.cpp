/*
 * Wraps OpenSSL's EVP calls for SHA-256, random bytes, AES-256-GCM and base64 encoding, and adds
 * its own hexadecimal writer and base64 reader. Failures of hashing, the random source and the
 * cipher become exceptions, whereas malformed base64 gives a false return. Sealing runs through
 * AesGcmSealer, which keeps one cipher context from construction to the tag; sealAesGcm lays out
 * nonce, ciphertext and tag in one buffer around it. Both open functions share openInto and differ
 * in where it puts the plaintext.
 */
#include "support/Crypto.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qx::support {

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The context comes back in an owner, so a throw at a later set-up or decryption step still frees
// it.
CipherContext newCipherContext() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw CryptoError("cannot allocate a cipher context");
  return context;
}

// OpenSSL gets the key as a bare pointer and reads 32 bytes for this cipher, so a shorter vector
// would be read past its end. Every use of a key has to pass here first.
void requireKey(const Bytes& key) {
  if (key.size() != kAes256KeySize) throw CryptoError("AES-256 needs a 32-byte key");
}

}  // namespace

Sha256 sha256(const uint8_t* data, size_t size) {
  Sha256 hash{};
  unsigned int length = 0;
  // The reported length must be the full 32 bytes, so a digest of another size cannot pass as a
  // Sha256.
  if (EVP_Digest(data, size, hash.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != hash.size()) {
    throw CryptoError("SHA-256 failed");
  }
  return hash;
}

Sha256 sha256(std::string_view data) {
  return sha256(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string hexLower(const uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // The high nibble goes first: 0x3F gives '3' (0x3F >> 4 = 3), then 'f' (0x3F & 0xF = 15).
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

std::string sha256Hex(std::string_view text) { return hexLower(sha256(text)); }

Bytes randomBytes(size_t size) {
  Bytes out(size);
  // A request for zero bytes skips the generator and returns an empty vector.
  if (size > 0 && RAND_bytes(out.data(), static_cast<int>(size)) != 1) throw RandomnessError();
  return out;
}

// The nonce is drawn before the key is checked, so a failing random source is reported ahead of a
// key of the wrong size.
AesGcmSealer::AesGcmSealer(const Bytes& key) : nonce_(randomBytes(kAesGcmNonceSize)) {
  requireKey(key);
  auto context = newCipherContext();
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce read, at the lengths set by then.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce_.data()) != 1) {
    throw CryptoError("AES-GCM set-up failed");
  }
  // Ownership moves to the raw member only after every step that can throw. The destructor does
  // not run for a constructor that throws, so until here the local owner has to do the freeing.
  context_ = context.release();
}

AesGcmSealer::~AesGcmSealer() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

void AesGcmSealer::update(const uint8_t* in, size_t size, uint8_t* out) {
  auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
  // EVP lengths are int; feed large inputs in slices. GCM is a stream mode:
  // every byte in gives one byte out at once.
  constexpr size_t kSlice = 1 << 30;
  // 2.5 GiB goes in as slices of 1, 1 and 0.5 GiB. The context carries the stream position across
  // slices and across calls, so how the caller divides the plaintext does not change the
  // ciphertext. A size of 0 does nothing.
  for (size_t offset = 0; offset < size; offset += kSlice) {
    const size_t slice = std::min(kSlice, size - offset);
    int length = 0;
    if (EVP_EncryptUpdate(context, out + offset, &length, in + offset, static_cast<int>(slice)) !=
            1 ||
        static_cast<size_t>(length) != slice) {
      throw CryptoError("AES-GCM encryption failed");
    }
  }
}

void AesGcmSealer::finish(uint8_t* tag) {
  auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
  uint8_t rest[16];
  int length = 0;
  // GCM holds back no partial block, so the final call must yield 0 bytes; `rest` only gives it
  // somewhere to point. The tag can be fetched only after that call, and no more data may follow.
  if (EVP_EncryptFinal_ex(context, rest, &length) != 1 || length != 0 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, tag) != 1) {
    throw CryptoError("AES-GCM tag failed");
  }
}

Bytes sealAesGcm(const Bytes& key, std::string_view plaintext) {
  AesGcmSealer sealer(key);
  // A 5-byte plaintext makes a box of 12 + 5 + 16 = 33 bytes, with the tag at offset 17.
  Bytes out(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
  std::copy(sealer.nonce().begin(), sealer.nonce().end(), out.begin());
  sealer.update(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                out.data() + kAesGcmNonceSize);
  sealer.finish(out.data() + kAesGcmNonceSize + plaintext.size());
  return out;
}

namespace {

// Decrypts the ciphertext of `sealed` into `out` (which may be the
// ciphertext itself) and checks the tag. Returns the plaintext size.
size_t openInto(const Bytes& key, const uint8_t* sealed, size_t size, uint8_t* out) {
  requireKey(key);
  // This check keeps the subtraction below from wrapping round. A box of 28 bytes is valid and
  // holds an empty plaintext; one of 27 throws.
  if (size < kAesGcmNonceSize + kAesGcmTagSize) {
    throw CryptoError("sealed box is too short for nonce and tag");
  }
  const size_t cipherSize = size - kAesGcmNonceSize - kAesGcmTagSize;
  const uint8_t* cipher = sealed + kAesGcmNonceSize;
  // The tag is handed to OpenSSL through a non-const pointer, and in place
  // it must be saved before anything is overwritten.
  uint8_t tag[kAesGcmTagSize];
  std::copy(cipher + cipherSize, cipher + cipherSize + kAesGcmTagSize, tag);

  auto context = newCipherContext();
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), sealed) != 1) {
    throw CryptoError("AES-GCM set-up failed");
  }
  size_t written = 0;
  int length = 0;
  constexpr size_t kSlice = 1 << 30;
  for (size_t offset = 0; offset < cipherSize; offset += kSlice) {
    const size_t slice = std::min(kSlice, cipherSize - offset);
    // Each slice yields as many bytes as it takes, so `written` keeps step with `offset`. In
    // place, output therefore lands exactly on the input just consumed and never on ciphertext
    // still to be read.
    if (EVP_DecryptUpdate(context.get(), out + written, &length, cipher + offset,
                          static_cast<int>(slice)) != 1) {
      throw CryptoError("AES-GCM decryption failed");
    }
    written += static_cast<size_t>(length);
  }
  // The expected tag must be set before the final call, because that call does the comparison.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) != 1) {
    throw CryptoError("AES-GCM tag failed");
  }
  // Until this succeeds, the bytes in `out` are decrypted but unauthenticated, and no caller may
  // use them.
  if (EVP_DecryptFinal_ex(context.get(), out + written, &length) != 1) {
    throw AuthenticationError();
  }
  return written;
}

}  // namespace

std::string openAesGcm(const Bytes& key, const uint8_t* sealed, size_t size) {
  // A box that is too short gets an empty buffer instead of a wrapped size; openInto then throws
  // for it. When openInto throws, `plain` is destroyed, so unauthenticated text does not reach the
  // caller.
  std::string plain(
      size < kAesGcmNonceSize + kAesGcmTagSize ? 0 : size - kAesGcmNonceSize - kAesGcmTagSize,
      '\0');
  plain.resize(openInto(key, sealed, size, reinterpret_cast<uint8_t*>(plain.data())));
  return plain;
}

size_t openAesGcmInPlace(const Bytes& key, uint8_t* sealed, size_t size) {
  return openInto(key, sealed, size, sealed + kAesGcmNonceSize);
}

std::string base64Encode(const uint8_t* data, size_t size) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(length));
  return out;
}

bool base64Decode(std::string_view text, Bytes& out) {
  static constexpr int8_t kInvalid = -1;
  auto value = [](char c) -> int8_t {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return kInvalid;
  };
  // `out` is emptied first, but after a false return it may hold the groups decoded before the bad
  // one. Empty text succeeds with empty output.
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int8_t v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group. Elsewhere '='
      // falls through to the checks below and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return false;  // data after padding
      v[j] = value(c);
      if (v[j] == kInvalid) return false;
    }
    // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, so the group is 0x4D6100; with
    // one padding character the bytes 0x4D and 0x61 are kept, which is "Ma".
    const uint32_t group =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(group));
  }
  return true;
}

}  // namespace qx::support
