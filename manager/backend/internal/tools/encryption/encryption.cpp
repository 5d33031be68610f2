/*
 * Seals and opens strings with AES-GCM through OpenSSL. The factory picks the cipher from the key
 * length and returns the implementation behind the Service interface. Encrypt and Decrypt each get
 * a fresh context from new_gcm, then add key and nonce, process the data and finish with the tag.
 * Calls share only the cipher pointer, the key and a mutex. Failures come back as error results,
 * with OpenSSL's own reason added where openssl_error builds the text.
 */
#include "manager/backend/internal/tools/encryption/encryption.hpp"

#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace manager::internal::tools::encryption {

namespace pf = ::tools::platform;

namespace {

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure on this
// thread doesn't pick up a stale reason. With an empty queue the result is just the given text.
std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

// Frees the context on every early return.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

class gcmEncryptionService final : public Service {
 public:
  gcmEncryptionService(const EVP_CIPHER* cipher, std::vector<unsigned char> key)
      : cipher_(cipher), key_(std::move(key)) {}

  // Wipes the key before its memory is released; OPENSSL_cleanse, unlike a plain memset, is not
  // optimised away.
  ~gcmEncryptionService() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  Result<std::string> Encrypt(std::string_view plain) override {
    CipherCtx ctx = new_gcm();
    if (!ctx)
      return pf::fail(
          pf::Error(openssl_error("cipher: NewGCM")).wrap("encryption gcmEncryptionService Encrypt NewGCM failed"));

    // One buffer holds all three parts, written in place. For "secret" it is 34 bytes: nonce at 0
    // to 11, cipher text at 12 to 17, tag at 18 to 33.
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    {
      // A cryptographic random source: a nonce must never repeat under one key, across restarts too.
      std::lock_guard lock(mu_);
      if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1)
        return pf::fail(openssl_error("encryption gcmEncryptionService Encrypt nonce failed"));
    }
    // The null cipher keeps the one chosen in new_gcm; this call adds direction, key and nonce.
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) != 1)
      return pf::fail(openssl_error("encryption gcmEncryptionService Encrypt Seal failed"));
    int n = 0;
    auto* body = nonce + kNonceSize;
    // Skipped for an empty value: n stays 0 and the result is nonce and tag alone, 28 bytes.
    if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                            static_cast<int>(plain.size())) != 1)
      return pf::fail(openssl_error("encryption gcmEncryptionService Encrypt Seal failed"));
    int tail = 0;
    // The tag can be read only after the final step. GCM adds no padding, so the cipher text is as
    // long as the plain text and the tag starts right behind it.
    if (EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + plain.size()) != 1)
      return pf::fail(openssl_error("encryption gcmEncryptionService Encrypt Seal failed"));
    return out;
  }

  Result<std::string> Decrypt(std::string_view sealed) override {
    if (sealed.size() < kNonceSize)
      return pf::fail("encryption gcmEncryptionService Decrypt failed: value shorter than the nonce");
    CipherCtx ctx = new_gcm();
    if (!ctx)
      return pf::fail(
          pf::Error(openssl_error("cipher: NewGCM")).wrap("encryption gcmEncryptionService Decrypt NewGCM failed"));

    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string_view rest = sealed.substr(kNonceSize);
    // Shared by every failure from here on, so a caller can't tell a wrong key from altered or
    // cut-off data.
    const pf::Error open_failed =
        pf::Error("cipher: message authentication failed").wrap("encryption gcmEncryptionService Decrypt Open failed");
    // Also keeps the subtraction below from wrapping around. For a sealed "secret", rest is 22
    // bytes and n is 6.
    if (rest.size() < kTagSize) return pf::fail(open_failed);
    std::size_t n = rest.size() - kTagSize;
    std::string plain(n, '\0');
    // Copied because the control call takes a non-const pointer.
    std::string tag(rest.substr(n));

    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) != 1) return pf::fail(open_failed);
    int len = 0;
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                   reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(n)) != 1)
      return pf::fail(open_failed);
    // The expected tag has to be set before the final step, which compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
      return pf::fail(open_failed);
    int tail = 0;
    // Until this succeeds the decrypted bytes are unverified, so on a mismatch they are wiped and
    // never returned.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
      ERR_clear_error();
      OPENSSL_cleanse(plain.data(), plain.size());
      return pf::fail(open_failed);
    }
    return plain;
  }

 private:
  // The GCM mode set up anew per call over the shared key (12-byte nonce, 16-byte tag).
  CipherCtx new_gcm() const {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    // The -1 leaves the direction open, so both callers can use this context. The nonce length is
    // set before any nonce is passed in.
    if (EVP_CipherInit_ex(ctx.get(), cipher_, nullptr, nullptr, nullptr, -1) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
      return nullptr;
    return ctx;
  }

  const EVP_CIPHER* cipher_;
  std::vector<unsigned char> key_;
  // Guards the nonce draw only; contexts belong to one call and the key stays unchanged until
  // destruction.
  std::mutex mu_;
};

}  // namespace

Result<std::shared_ptr<Service>> NewGCMEncryptionService(std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default:
      return pf::fail(
          "the key argument should be the AES key, either 16, 24, or 32 bytes to select AES-128, AES-192, or AES-256");
  }
  if (cipher == nullptr)
    return pf::fail(pf::Error(openssl_error("aes cipher unavailable"))
                        .wrap("encryption - NewGCMEncryptionService NewCipher failed"));
  // The key bytes are copied, so the caller's buffer may go away afterwards.
  std::shared_ptr<Service> svc =
      std::make_shared<gcmEncryptionService>(cipher, std::vector<unsigned char>(key.begin(), key.end()));
  return svc;
}

}  // namespace manager::internal::tools::encryption
