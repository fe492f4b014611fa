// rtmfp_handshakes: how many RTMFP handshakes a second (first contact to
// the key exchange's answer) the server completes on 127.0.0.1 with one
// and with four threads, the server's CPU time per handshake against the
// cryptography a handshake cannot do without, and how much memory 10 000
// open sessions take. See bench/README.md.
#include <malloc.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/command_line.hpp"
#include "bench/rtmfp_group_members.hpp"
#include "rtmfp/server.hpp"
#include "rtmfp/tests/test_client.hpp"

namespace {

using namespace rtmfp_test;
using namespace std::chrono_literals;
using steady_clock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;

constexpr std::uint8_t cookie_reply = 0x70;
constexpr std::uint8_t key_exchange_reply = 0x78;

struct options {
    double seconds = 10;
    int clients = 16;
    std::vector<std::size_t> threads{1, 4};
    std::size_t sessions = 10'000;
    // The qen binary to measure NetGroup joins against, instead.
    std::string qen;
};

std::unique_ptr<rtmfp_server> start_server(std::size_t threads, bool tick_timer) {
    rtmfp_server_limits limits;
    limits.max_sessions_per_ip = std::numeric_limits<std::int32_t>::max();
    // What the server can do, not how it meets a flood: the clients take
    // handshakes one after the other from few addresses.
    const rtmfp_rate unlimited{1e9, 1e9};
    rtmfp_handshake_limits handshakes;
    handshakes.datagrams_per_address = handshakes.datagrams = unlimited;
    handshakes.key_exchanges_per_address = handshakes.key_exchanges = unlimited;
    auto server = std::make_unique<rtmfp_server>(
        std::vector<ip::udp::endpoint>{ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)}, 0, 0,
        limits, rtmfp_server_options{.tick_timer = tick_timer, .handshakes = handshakes});
    server->start(threads);
    return server;
}

// Client `n`'s address: each has its own, since the server forgets an
// address's pending handshakes beyond 1280 of them (they age out in six
// seconds).
client_options client_at(int n) {
    client_options options;
    options.local_address = ip::address_v4(0x7F000002u + static_cast<std::uint32_t>(n));
    return options;
}

// One client doing handshakes one after the other, each with a new tag
// and so a new cookie and a new session. The client's key pair is drawn
// once: what is measured is the server's work, not the client's.
class handshaker {
  public:
    handshaker(const ip::udp::endpoint& server, int n) : client_(server, client_at(n)) {
        const auto key = dh1024_key_pair::generate().public_key();
        certificate_ = test_client::certificate_of(bytes(key.begin(), key.end()));
    }

    // False when the server did not answer (each message is sent again
    // after half a second).
    bool handshake() {
        bytes tag(16, 0);
        random_bytes(tag.data(), tag.size());
        if (!exchange(test_client::first_contact("rtmfp://127.0.0.1/bench", tag), cookie_reply)) {
            return false;
        }
        const bytes cookie = client_.answers().cookie;
        // The answer comes in a packet for the client's session id.
        return exchange(test_client::key_exchange(client_.keys().client_session_id, cookie,
                                                  certificate_, bytes(64, 0x42)),
                        key_exchange_reply);
    }

  private:
    bool exchange(const bytes& chunk, std::uint8_t answer) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            client_.forget_packets();
            client_.send_handshake({chunk});
            const auto deadline = steady_clock::now() + 500ms;
            while (steady_clock::now() < deadline) {
                client_.receive(20ms);
                if (client_.count_chunks(answer) != 0) {
                    return true;
                }
            }
        }
        return false;
    }

    test_client client_;
    bytes certificate_;
};

struct rate {
    std::size_t handshakes = 0;
    std::size_t failed = 0;
    double seconds = 0;
    // CPU time of everything but the clients' threads.
    double server_cpu_seconds = 0;
};

double cpu_seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

rate measure_rate(std::size_t threads, const options& o) {
    // Ticking as in service: pending handshakes age out.
    const auto server = start_server(threads, true);
    const ip::udp::endpoint at = server->local_endpoints().front();
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::mutex cpu_mutex;
    double clients_cpu = 0;
    const double process_cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = steady_clock::now();
    const auto end = start + std::chrono::duration<double>(o.seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < o.clients; ++i) {
        clients.emplace_back([&, i] {
            const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            {
                handshaker one(at, i);
                while (steady_clock::now() < end) {
                    ++(one.handshake() ? done : failed);
                }
            }
            const double used = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
            std::lock_guard lock(cpu_mutex);
            clients_cpu += used;
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_before;
    return {done, failed, std::chrono::duration<double>(steady_clock::now() - start).count(),
            process_cpu - clients_cpu};
}

// The cryptography of one handshake, by OpenSSL alone with everything that
// can be made once made once: the server's fresh key pair in the same group,
// the secret with the client's key, the four HMACs of the session keys and
// the digest of the client's certificate, the ciphers of the session keys,
// and AES over the four handshake packets (two opened, two sealed).
class crypto_floor {
  public:
    crypto_floor() {
        OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
        BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
        BIGNUM* generator = BN_new();
        BN_set_word(generator, 2);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, prime);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, generator);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
        EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY_fromdata_init(from);
        EVP_PKEY_fromdata(from, &group_, EVP_PKEY_KEY_PARAMETERS, params);
        EVP_PKEY_CTX_free(from);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(builder);
        BN_free(generator);
        prime_ = prime;
        client_key_ = generate();
        BIGNUM* public_number = nullptr;
        EVP_PKEY_get_bn_param(client_key_, OSSL_PKEY_PARAM_PUB_KEY, &public_number);
        BN_bn2binpad(public_number, client_public_.data(), static_cast<int>(client_public_.size()));
        BN_free(public_number);
        sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        hmac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        // Set up once; each MAC copies it and sets its key.
        hmac_template_ = EVP_MAC_CTX_new(hmac_);
        char digest[] = "SHA256";
        const OSSL_PARAM digest_params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        EVP_MAC_init(hmac_template_, key_.data(), key_.size(), digest_params);
        aes_ = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        handshake_cipher_ = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(handshake_cipher_, aes_, nullptr, key_.data(), iv_.data(), 0);
        EVP_CIPHER_CTX_set_padding(handshake_cipher_, 0);
    }
    ~crypto_floor() {
        EVP_CIPHER_CTX_free(handshake_cipher_);
        EVP_CIPHER_free(aes_);
        EVP_MAC_CTX_free(hmac_template_);
        EVP_MAC_free(hmac_);
        EVP_MD_free(sha256_);
        EVP_PKEY_free(client_key_);
        EVP_PKEY_free(group_);
        BN_free(prime_);
    }
    crypto_floor(const crypto_floor&) = delete;
    crypto_floor& operator=(const crypto_floor&) = delete;

    void handshake() {
        // The first contact opened, the cookie's answer sealed; the key
        // exchange opened.
        aes(handshake_cipher_, 0, 64);
        aes(handshake_cipher_, 1, 176);
        aes(handshake_cipher_, 0, 288);

        EVP_PKEY* server_key = generate();
        OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
        BIGNUM* peer_number =
            BN_bin2bn(client_public_.data(), static_cast<int>(client_public_.size()), nullptr);
        BIGNUM* generator = BN_new();
        BN_set_word(generator, 2);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, prime_);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, generator);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PUB_KEY, peer_number);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
        EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_fromdata_init(from);
        EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, server_key, nullptr);
        EVP_PKEY_derive_init(derive);
        EVP_PKEY_CTX_set_dh_pad(derive, 1);
        EVP_PKEY_derive_set_peer_ex(derive, peer, 0);
        std::size_t length = secret_.size();
        if (EVP_PKEY_derive(derive, secret_.data(), &length) != 1) {
            std::fprintf(stderr, "the floor's key agreement failed\n");
            std::exit(1);
        }
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(peer);
        EVP_PKEY_CTX_free(from);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(builder);
        BN_free(generator);
        BN_free(peer_number);
        EVP_PKEY_free(server_key);

        std::array<std::uint8_t, 32> a{};
        std::array<std::uint8_t, 32> b{};
        hmac(packet_.data(), 139, packet_.data() + 139, 64, a.data());
        hmac(packet_.data() + 139, 64, packet_.data(), 139, b.data());
        hmac(secret_.data(), secret_.size(), a.data(), a.size(), key_.data());
        hmac(secret_.data(), secret_.size(), b.data(), b.size(), key_.data());
        unsigned int digest_length = 0;
        EVP_Digest(packet_.data(), 140, a.data(), &digest_length, sha256_, nullptr);

        // The session's two ciphers, and the key exchange's answer sealed.
        EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
        EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(encrypt, aes_, nullptr, key_.data(), iv_.data(), 1);
        EVP_CipherInit_ex(decrypt, aes_, nullptr, key_.data(), iv_.data(), 0);
        EVP_CIPHER_CTX_set_padding(encrypt, 0);
        EVP_CIPHER_CTX_set_padding(decrypt, 0);
        aes(handshake_cipher_, 1, 176);
        EVP_CIPHER_CTX_free(decrypt);
        EVP_CIPHER_CTX_free(encrypt);
    }

  private:
    EVP_PKEY* generate() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, group_, nullptr);
        EVP_PKEY* key = nullptr;
        if (EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key) != 1) {
            std::fprintf(stderr, "the floor's key generation failed\n");
            std::exit(1);
        }
        EVP_PKEY_CTX_free(context);
        return key;
    }
    void hmac(const std::uint8_t* key, std::size_t key_length, const std::uint8_t* data,
              std::size_t length, std::uint8_t* out) {
        EVP_MAC_CTX* context = EVP_MAC_CTX_dup(hmac_template_);
        std::array<std::uint8_t, 32> result{};
        std::size_t written = 0;
        EVP_MAC_init(context, key, key_length, nullptr);
        EVP_MAC_update(context, data, length);
        EVP_MAC_final(context, result.data(), &written, result.size());
        EVP_MAC_CTX_free(context);
        std::copy_n(result.begin(), 16, out);
    }
    void aes(EVP_CIPHER_CTX* context, int encrypting, int length) {
        int written = 0;
        EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv_.data(), encrypting);
        EVP_CipherUpdate(context, packet_.data(), &written, packet_.data(), length);
        EVP_CipherFinal_ex(context, packet_.data() + written, &written);
    }

    EVP_PKEY* group_ = nullptr;
    BIGNUM* prime_ = nullptr;
    EVP_PKEY* client_key_ = nullptr;
    std::array<std::uint8_t, 128> client_public_{};
    std::array<std::uint8_t, 128> secret_{};
    EVP_MD* sha256_ = nullptr;
    EVP_MAC* hmac_ = nullptr;
    EVP_MAC_CTX* hmac_template_ = nullptr;
    EVP_CIPHER* aes_ = nullptr;
    EVP_CIPHER_CTX* handshake_cipher_ = nullptr;
    std::array<std::uint8_t, 16> key_{};
    std::array<std::uint8_t, 16> iv_{};
    std::array<std::uint8_t, 512> packet_{};
};

// CPU seconds per handshake of the floor, on this thread.
double measure_floor(int handshakes) {
    crypto_floor floor;
    floor.handshake();
    const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < handshakes; ++i) {
        floor.handshake();
    }
    return (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before) / handshakes;
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the heap has handed out and not taken back.
std::uint64_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct memory {
    std::size_t sessions = 0;
    double heap = 0;      // bytes per session
    double resident = 0;  // bytes per session
};

// The growth of the heap and of this process's resident set while the
// server holds `o.sessions` sessions more; the handshakes that made them
// have aged out. Measured first, in a process whose heap has not grown
// yet.
memory measure_memory(const options& o) {
    // Ticked below, once the sessions are open.
    const auto server = start_server(4, false);
    const ip::udp::endpoint at = server->local_endpoints().front();
    std::vector<std::thread> clients;
    const std::size_t each = o.sessions / static_cast<std::size_t>(o.clients);
    std::vector<std::unique_ptr<handshaker>> handshakers;
    for (int i = 0; i < o.clients; ++i) {
        handshakers.push_back(std::make_unique<handshaker>(at, i));
    }
    const std::uint64_t heap_before = heap_in_use();
    const std::uint64_t resident_before = resident_bytes();
    for (const auto& one : handshakers) {
        clients.emplace_back([&, client = one.get()] {
            for (std::size_t n = 0; n < each; ++n) {
                client->handshake();
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    for (int i = 0; i <= rtmfp_server_handshake::max_age + 1; ++i) {
        server->sessions().tick();
    }
    memory m;
    m.sessions = server->sessions().session_count();
    if (m.sessions != 0) {
        const auto per_session = [&](std::uint64_t before, std::uint64_t after) {
            return (static_cast<double>(after) - static_cast<double>(before)) /
                   static_cast<double>(m.sessions);
        };
        m.heap = per_session(heap_before, heap_in_use());
        m.resident = per_session(resident_before, resident_bytes());
    }
    return m;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: rtmfp_handshakes [--seconds S] [--clients N] [--sessions N]\n"
                 "                        [--qen BINARY]\n"
                 "  S seconds of handshakes per thread count (10), N clients at once (16),\n"
                 "  N sessions for the memory figure (10000); with --qen, N members that\n"
                 "  join one NetGroup in that qen\n");
    std::exit(2);
}

options parse(int argc, char** argv) {
    options o;
    bench::for_each_option(
        argc, argv, usage, [&](const std::string& name, const std::string& value) {
            if (name == "--seconds") {
                o.seconds = std::atof(value.c_str());
            } else if (name == "--clients") {
                o.clients = std::max(1, std::atoi(value.c_str()));
            } else if (name == "--sessions") {
                o.sessions = static_cast<std::size_t>(std::max(1, std::atoi(value.c_str())));
            } else if (name == "--qen") {
                o.qen = value;
            } else {
                return false;
            }
            return true;
        });
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    if (!o.qen.empty()) {
        return run_group_members(o.qen, o.clients, o.sessions);
    }
    const memory m = measure_memory(o);
    std::printf(
        "%zu sessions open: %.0f bytes of heap and %.0f resident per session, "
        "%.1f MiB of heap per 10 000\n",
        m.sessions, m.heap, m.resident, m.heap * 10'000 / (1024.0 * 1024.0));
    std::printf("%-8s %12s %8s %8s %14s %14s %6s\n", "threads", "handshakes/s", "done", "failed",
                "server ms/hs", "floor ms/hs", "ratio");
    for (const std::size_t threads : o.threads) {
        const rate r = measure_rate(threads, o);
        // The floor right after, on the same machine in the same minute.
        const double floor = measure_floor(500);
        const double server = r.handshakes == 0 ? 0 : r.server_cpu_seconds / r.handshakes;
        std::printf("%-8zu %12.0f %8zu %8zu %14.3f %14.3f %6.2f\n", threads,
                    static_cast<double>(r.handshakes) / r.seconds, r.handshakes, r.failed,
                    server * 1e3, floor * 1e3, server / floor);
        std::fflush(stdout);
    }
    return 0;
}
