/*
 * Encrypts or decrypts buffers in place with AES-128-CBC through OpenSSL, one direction per
 * object. The constructor loads the key and turns off padding once. Each apply call resets the
 * chain to the zero IV, so every call is handled on its own, and the mutex keeps concurrent calls
 * from sharing one context.
 */
#include "rtmfp/cipher.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace {

constexpr std::uint32_t aes_block_size = 16;
constexpr unsigned char zero_iv[aes_block_size] = {};

// Looked up once: every session makes two ciphers, and a look-up by name
// takes the library's locks.
const EVP_CIPHER* aes_128_cbc() {
    struct deleter {
        void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
    };
    // A function-local static is initialised once, even across threads; a failed fetch leaves it
    // null, which the constructor turns into an exception.
    static const std::unique_ptr<EVP_CIPHER, deleter> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    return cipher.get();
}

}  // namespace

void rtmfp_cipher::context_deleter::operator()(EVP_CIPHER_CTX* context) const noexcept {
    EVP_CIPHER_CTX_free(context);
}

rtmfp_cipher::rtmfp_cipher(const rtmfp_key& key, direction way)
    : context_(EVP_CIPHER_CTX_new()), encrypting_(way == direction::encrypt ? 1 : 0) {
    if (!context_ || aes_128_cbc() == nullptr ||
        EVP_CipherInit_ex(context_.get(), aes_128_cbc(), nullptr, key.data(), zero_iv,
                          encrypting_) != 1 ||
        EVP_CIPHER_CTX_set_padding(context_.get(), 0) != 1) {
        throw std::runtime_error("AES-128-CBC setup failed");
    }
}

rtmfp_cipher::~rtmfp_cipher() = default;

void rtmfp_cipher::apply(std::uint8_t* bytes, std::uint32_t length) {
    // Lengths reach OpenSSL as int, hence the INT_MAX bound; for example, 40 bytes throws, while
    // 48 is three blocks.
    if (length % aes_block_size != 0 || length > INT_MAX) {
        throw std::invalid_argument("AES-128-CBC needs whole 16-byte blocks");
    }
    std::lock_guard lock(mutex_);
    // Every packet starts the chain afresh from the zero IV; the expanded key
    // stays in the context.
    int written = 0;
    int final_written = 0;
    // With padding off, Final adds no bytes, so written must equal length on its own.
    if (EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr, zero_iv, encrypting_) != 1 ||
        EVP_CipherUpdate(context_.get(), bytes, &written, bytes, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(context_.get(), bytes + written, &final_written) != 1 ||
        static_cast<std::uint32_t>(written + final_written) != length) {
        throw std::runtime_error("AES-128-CBC failed");
    }
}
