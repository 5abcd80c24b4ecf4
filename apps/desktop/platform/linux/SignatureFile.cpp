/*
 * Produces and checks the CMS signature that sits beside an executable. When signing,
 * describeExecutable hashes the executable and any Info.plist sealed with it, encodeCodeDirectory
 * turns the result into bytes, and signContent wraps those bytes in a signature. When checking,
 * readSignatureFile fetches the signature and verifySignature hands back the embedded content with
 * the signer's OU. verifySignature never looks at the executable, so its result says who signed
 * which content, not that the content matches a file. OpenSSL's error queue is shared by all calls
 * on a thread, which is why failure paths empty it.
 */
#include "platform/linux/SignatureFile.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/linux/LinuxBundle.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

namespace qx::platform::signing {

namespace {

// The free function is a template argument, so each alias below picks its matching OpenSSL release
// call at compile time.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

// Frees the stack and each certificate in it, so it suits only stacks that own their certificates.
void freeCertificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }
using CertificatesPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertificates>>;

// The BIO reads the caller's bytes in place without copying them, so `bytes` must outlive it.
BioPtr memory(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string openSslReason() {
  // Takes the oldest queued error, then drops the rest so that a later failure does not report a
  // stale reason.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Every certificate in a PEM text, in order.
CertificatesPtr readCertificates(std::string_view pem) {
  CertificatesPtr all(sk_X509_new_null());
  BioPtr in = memory(pem);
  if (!all || !in) return all;
  // Each read returns a new certificate, which the stack then owns. A malformed block ends the
  // loop just as the end of the text does, keeping what was read before it.
  while (X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(all.get(), certificate);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return all;
}

std::string hashFile(const std::string& path) {
  const support::UniqueFd fd = support::openNoFollow(path, O_RDONLY);
  if (!fd) throw support::systemError("open " + path);
  return sha256HexOfFile(fd.get());
}

// The subject's one OU, or "" when it has none or several.
std::string organizationalUnit(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // The first search starts at -1, before the first entry, and the second goes on from the entry
  // found. With OUs at entries 2 and 4, index is 2 and the second search gives 4, so the answer is
  // "".
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0) {
    return "";
  }
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  // The conversion allocates this buffer, which has to go back through OPENSSL_free; a negative
  // length means there is nothing to free.
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return "";
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

std::string encodeCodeDirectory(const CodeDirectory& directory) {
  // Signatures cover these exact bytes, so changing a key or the form of a value makes new
  // encodings differ from the content of signatures already made. An absent plist is written as
  // null, not left out.
  support::Json json{{"executable", directory.executable},
                     {"identifier", directory.identifier},
                     {"info", directory.info ? support::Json(*directory.info) : support::Json()}};
  return support::writeJson(json);
}

std::optional<std::string> sealedInfoPath(const std::string& executablePath) {
  const auto bundle = bundleOfExecutable(executablePath);
  if (!bundle) return std::nullopt;
  std::string info = informationPath(*bundle);
  // A bundle without an Info.plist is treated like no bundle at all.
  if (!support::pathExists(info)) return std::nullopt;
  return info;
}

// Neither rewinds nor closes `fd`: the caller keeps ownership and finds it at the end of the file
// afterwards.
std::string sha256HexOfFile(int fd) {
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), 1 << 16);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is not a failure; the read is
      // simply repeated.
      if (errno == EINTR) continue;
      throw support::systemError("read");
    }
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(n));
  }
  support::Sha256 hash{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), hash.data(), &size);
  return support::hexLower(hash);
}

CodeDirectory describeExecutable(const std::string& path, std::string_view identifier) {
  CodeDirectory directory;
  directory.executable = hashFile(path);
  directory.identifier = identifier;
  if (const auto info = sealedInfoPath(path)) directory.info = hashFile(*info);
  return directory;
}

std::string signContent(std::string_view content, const std::string& certificatePem,
                        const std::string& privateKeyPem) {
  CertificatesPtr certificates = readCertificates(certificatePem);
  if (!certificates || sk_X509_num(certificates.get()) == 0) {
    throw std::runtime_error("no certificate in the signing certificate file");
  }
  // Shifting moves the first certificate out of the stack and into `leaf`. For a PEM text with a
  // leaf, A and B, the leaf signs while A and B stay in the stack and are embedded as
  // intermediates.
  X509Ptr leaf(sk_X509_shift(certificates.get()));
  BioPtr keyIn = memory(privateKeyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("cannot read the signing key: " + openSslReason());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    throw std::runtime_error("the signing key does not belong to the certificate");
  }
  BioPtr data = memory(content);
  // CMS_BINARY keeps the content byte for byte; without it OpenSSL would translate line ends as
  // for mail text. The content is embedded because CMS_DETACHED is not given.
  CmsPtr cms(CMS_sign(leaf.get(), key.get(), certificates.get(), data.get(), CMS_BINARY));
  if (!cms) throw std::runtime_error("cannot sign: " + openSslReason());
  BioPtr out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) {
    throw std::runtime_error("cannot encode the signature: " + openSslReason());
  }
  char* bytes = nullptr;
  // `bytes` points into the BIO's own buffer, so the string has to be copied before `out` is
  // released.
  const long size = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(size));
}

std::optional<Signed> verifySignature(std::string_view signature, std::string_view anchorPem) {
  BioPtr in = memory(signature);
  CmsPtr cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
    ERR_clear_error();
    return std::nullopt;
  }
  // A new store trusts nothing until the anchors are added, so the system's certificate
  // authorities play no part.
  StorePtr store(X509_STORE_new());
  CertificatesPtr anchors = readCertificates(anchorPem);
  if (!store || !anchors || sk_X509_num(anchors.get()) == 0) return std::nullopt;
  for (int i = 0; i < sk_X509_num(anchors.get()); ++i) {
    // The store takes its own reference, so `anchors` still frees its certificates as usual. One
    // refused anchor fails the whole verification.
    if (X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), i)) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
  }
  // Code signatures: any leaf the anchor issued, whatever its key purposes.
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()), X509_PURPOSE_ANY);

  BioPtr out(BIO_new(BIO_s_mem()));
  // With no extra certificates passed, the signer's certificate must be among those in the
  // signature itself. The embedded content is written to `out` as it is checked, so it may be used
  // only after this returns 1.
  if (CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  const int count = signers ? sk_X509_num(signers) : 0;
  // Two valid signers are refused like none: the result names one OU, so there must be one signer
  // to take it from.
  X509* leaf = count == 1 ? sk_X509_value(signers, 0) : nullptr;
  Signed result;
  if (leaf) result.leafOrganizationalUnit = organizationalUnit(leaf);
  // Frees only the stack; the certificates in it belong to `cms`, which must stay alive while
  // `leaf` is read.
  sk_X509_free(signers);
  if (!leaf) return std::nullopt;
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(out.get(), &bytes);
  result.content.assign(bytes, static_cast<size_t>(size));
  return result;
}

std::optional<std::string> readSignatureFile(const std::string& executablePath) {
  try {
    bool truncated = false;
    std::string bytes = support::readRegularFile(executablePath + std::string(kSignatureSuffix),
                                                 kMaximumSignature, truncated);
    // An oversized file is refused outright, as a cut-off signature could not be parsed.
    if (truncated) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qx::platform::signing
