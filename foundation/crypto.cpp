/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA256, random bytes and Diffie-Hellman over the 1024-bit prime
 * of RFC 2409 with generator 2. Each library object lives in an owned pointer whose deleter frees
 * it. The prime, generator, group parameters, digest and HMAC context are built once in
 * function-local statics and shared by every caller. group_key turns a parameter list into a key
 * of the group. dh1024_key_pair holds such a key, publishes its public value as fixed-width
 * big-endian bytes, and derives secrets only with peer values that pass in_safe_range.
 */
#include "foundation/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace {

// One overloaded deleter serves every owned<T> below, so each pointer is freed by its own type's
// function and a failure path can simply return or throw.
struct openssl_deleter {
    void operator()(EVP_MD* p) const noexcept { EVP_MD_free(p); }
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
    void operator()(EVP_MAC* p) const noexcept { EVP_MAC_free(p); }
    void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
    void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
template <class T>
using owned = std::unique_ptr<T, openssl_deleter>;

// Width in bytes of a published public value and of a derived secret, as the class declares it.
constexpr std::size_t key_size = dh1024_key_pair::key_size;
// Peer keys closer than this to either end of the group are refused.
constexpr int margin_bits = 24;

// Made once, thread-safely, on first use; null if the library cannot build it, which group_key
// checks before using it.
const BIGNUM* group_prime() {
    static const owned<BIGNUM> prime(BN_get_rfc2409_prime_1024(nullptr));
    return prime.get();
}

// Reset to null when setting the value 2 fails, so callers see the same failure signal as a failed
// allocation rather than a half-made number.
const BIGNUM* group_generator() {
    static const owned<BIGNUM> generator = [] {
        owned<BIGNUM> g(BN_new());
        if (g && BN_set_word(g.get(), 2) != 1) {
            g.reset();
        }
        return g;
    }();
    return generator.get();
}

// A key object of the group from parameters built by `add` (besides p and
// g), of the given selection; null on any failure.
template <class Add>
owned<EVP_PKEY> group_key(int selection, Add&& add) {
    // Any failed step returns null, and the owned pointers free whatever was built so far.
    owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder || !group_prime() || !group_generator() ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, group_prime()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, group_generator()) != 1 ||
        !add(builder.get())) {
        return nullptr;
    }
    owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    // The selection decides which parts are taken from the parameters: the group alone, a public
    // value, or a private and public pair.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) != 1) {
        return nullptr;
    }
    return owned<EVP_PKEY>(key);
}

// Group parameters only, with nothing added: the template that generate draws fresh key pairs
// from.
const EVP_PKEY* group_parameters() {
    static const owned<EVP_PKEY> group =
        group_key(EVP_PKEY_KEY_PARAMETERS, [](OSSL_PARAM_BLD*) { return true; });
    return group.get();
}

// Algorithms are looked up once: a look-up by name takes the library's
// locks, which every thread's handshakes would otherwise queue on.
const EVP_MD* sha256_algorithm() {
    // A failed fetch leaves the static null for the life of the process, so every later call
    // throws rather than retrying the look-up.
    static const owned<EVP_MD> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return md.get();
}

// An HMAC-SHA256 context set up once (under a placeholder key), which each
// MAC copies and keys afresh, so that the digest is not looked up again.
const EVP_MAC_CTX* hmac_sha256_template() {
    static const owned<EVP_MAC_CTX> prototype = [] {
        owned<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        owned<EVP_MAC_CTX> context(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
        // A writable array because the parameter constructor takes a non-const string; size 0 lets
        // it take the string's own length.
        char digest_name[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end()};
        // Setting up the context needs some key; each MAC replaces it in its own EVP_MAC_init,
        // which passes no parameters so the digest chosen here stays.
        const unsigned char placeholder_key = 0;
        if (context && EVP_MAC_init(context.get(), &placeholder_key, 1, params) != 1) {
            context.reset();
        }
        return context;
    }();
    if (!prototype) {
        throw std::runtime_error("HMAC is not available");
    }
    return prototype.get();
}

// Reads the bytes as an unsigned big-endian number: {0x01, 0x00} is 256 and no bytes give zero;
// null only when allocation fails.
owned<BIGNUM> number_of(byte_view bytes) {
    return owned<BIGNUM>(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// 2^24 <= key <= p - 2^24.
bool in_safe_range(const BIGNUM* key) {
    // BN_new starts at zero, so setting bit 24 makes low exactly 2^24, and high becomes p minus
    // that; this refuses 0, 1 and p - 1, whose shared secrets take only one or two known values,
    // and an allocation failure counts as out of range.
    owned<BIGNUM> low(BN_new());
    owned<BIGNUM> high(BN_dup(group_prime()));
    return low && high && BN_set_bit(low.get(), margin_bits) == 1 &&
           BN_sub(high.get(), high.get(), low.get()) == 1 && BN_cmp(key, low.get()) >= 0 &&
           BN_cmp(key, high.get()) <= 0;
}

}  // namespace

// Hashes the parts in order as one message, so {a, b} gives the digest of a followed by b. The ok
// chain skips each step after the first failure, and the one check below throws for any failure or
// a short result.
sha256_digest sha256(std::initializer_list<byte_view> parts) {
    owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    bool ok = context && EVP_DigestInit_ex(context.get(), sha256_algorithm(), nullptr) == 1;
    for (const byte_view part : parts) {
        ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
    }
    sha256_digest digest;
    unsigned int written = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest.data(), &written) != 1 ||
        written != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

sha256_digest hmac_sha256(byte_view key, std::initializer_list<byte_view> parts) {
    // Copies the shared template instead of fetching HMAC and SHA-256 again; null parameters at
    // init keep the template's digest and only put in this key.
    owned<EVP_MAC_CTX> context(EVP_MAC_CTX_dup(hmac_sha256_template()));
    bool ok = context && EVP_MAC_init(context.get(), key.data(), key.size(), nullptr) == 1;
    for (const byte_view part : parts) {
        ok = ok && EVP_MAC_update(context.get(), part.data(), part.size()) == 1;
    }
    sha256_digest digest;
    std::size_t written = 0;
    if (!ok || EVP_MAC_final(context.get(), digest.data(), &written, digest.size()) != 1 ||
        written != digest.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return digest;
}

// A count of zero asks nothing of the generator and never throws; any other failure throws, so
// callers never go on with an unfilled buffer.
void random_bytes(std::uint8_t* out, std::size_t count) {
    if (count != 0 && RAND_bytes(out, static_cast<int>(count)) != 1) {
        throw std::runtime_error("No random bytes");
    }
}

void dh1024_key_pair::key_deleter::operator()(EVP_PKEY* key) const noexcept {
    EVP_PKEY_free(key);
}

// key_ is a fully built member when the body runs, so if either step throws the key is still
// freed. The public value is written big-endian and left-padded with zeros to key_size bytes;
// BN_bn2binpad reports failure when it does not fit.
dh1024_key_pair::dh1024_key_pair(key_handle key) : key_(std::move(key)) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1) {
        throw std::runtime_error("DH_generate_key failed");
    }
    const owned<BIGNUM> number(raw);
    if (BN_bn2binpad(number.get(), public_key_.data(), key_size) != int(key_size)) {
        throw std::runtime_error("DH_generate_key failed");
    }
}

dh1024_key_pair::~dh1024_key_pair() = default;
dh1024_key_pair::dh1024_key_pair(dh1024_key_pair&&) noexcept = default;
dh1024_key_pair& dh1024_key_pair::operator=(dh1024_key_pair&&) noexcept = default;

// Draws a new private key in the shared group through a context made from the static parameters;
// the const_cast is there because the context constructor takes a non-const key.
dh1024_key_pair dh1024_key_pair::generate() {
    const EVP_PKEY* group = group_parameters();
    owned<EVP_PKEY_CTX> context(
        group ? EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(group), nullptr)
              : nullptr);
    if (!context) {
        throw std::runtime_error("DH_new failed");
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
        throw std::runtime_error("DH_generate_key failed");
    }
    return dh1024_key_pair(key_handle(key));
}

// Rebuilds a key pair from stored private bytes; the library wants the public value as well, so it
// is computed as g^x mod p first. Example: private bytes {0x05} give the public value 2^5 = 32.
dh1024_key_pair dh1024_key_pair::from_private_key(byte_view private_key) {
    const owned<BIGNUM> secret = number_of(private_key);
    owned<BIGNUM> published(BN_new());
    owned<BN_CTX> scratch(BN_CTX_new());
    if (!secret || !published || !scratch ||
        BN_mod_exp(published.get(), group_generator(), secret.get(), group_prime(),
                   scratch.get()) != 1) {
        throw std::runtime_error("DH_new failed");
    }
    owned<EVP_PKEY> key = group_key(EVP_PKEY_KEYPAIR, [&](OSSL_PARAM_BLD* builder) {
        return OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, secret.get()) == 1 &&
               OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PUB_KEY, published.get()) == 1;
    });
    if (!key) {
        throw std::runtime_error("DH_new failed");
    }
    return dh1024_key_pair(key_handle(key.release()));
}

// A peer value longer than key_size bytes, even one padded with leading zeros, or outside
// in_safe_range, is refused before any key object is made; a single byte 0x01 fails the range
// test.
dh1024_key_pair::key_bytes dh1024_key_pair::shared_secret(byte_view peer_public_key) const {
    const owned<BIGNUM> peer_number = number_of(peer_public_key);
    if (!peer_number || peer_public_key.size() > key_size || !in_safe_range(peer_number.get())) {
        throw std::runtime_error("DH_compute_key failed");
    }
    const owned<EVP_PKEY> peer = group_key(EVP_PKEY_PUBLIC_KEY, [&](OSSL_PARAM_BLD* builder) {
        return OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PUB_KEY, peer_number.get()) == 1;
    });
    owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    key_bytes secret{};
    // length starts as the buffer's capacity and derive sets it to the bytes written. With padding
    // on, the secret always fills key_size bytes; without it, a secret whose top byte is zero,
    // about one in 256, would come out shorter and fail the length check.
    std::size_t length = secret.size();
    // The peer key was checked above; OpenSSL's own check wants a subgroup
    // order that this group does not name.
    if (!peer || !context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_dh_pad(context.get(), 1) != 1 ||
        EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 0) != 1 ||
        EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
        throw std::runtime_error("DH_compute_key failed");
    }
    return secret;
}
