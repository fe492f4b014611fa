/*
 * Drives an RTMFP server over real UDP sockets with harness clients and checks the bytes they
 * receive. The areas covered are key derivation (compared with the openssl command-line tool), the
 * cookie and key-exchange handshake, NetConnection commands, peer introductions, several sessions
 * sharing one peer id, configured limits, handshake floods, malformed datagrams, and load with a
 * concurrent stop. Helpers near the top build handshake chunks and the exact AMF replies a test
 * expects. limit_fixture and flood_fixture pair a one-thread server with a witness client whose
 * stat call acts as a barrier. Waits go through run_until with timeouts, so a missing reply shows
 * up as a failed assertion rather than a hang.
 */
#include "rtmfp/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hex.hpp"
#include "platform/testing/test_support.hpp"
#include "rtmfp/tests/lossy_relay.hpp"
#include "rtmfp/tests/server_harness.hpp"
#include "rtmfp/tests/test_bytes.hpp"
#include "rtmfp/tests/test_client.hpp"

namespace {

using namespace rtmfp_test;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// Chunk types the tests count among the chunks a client received. The first three are the answers
// to a first contact, an introduction request and a key exchange; punch_request is counted at the
// peer being introduced.
constexpr std::uint8_t handshake_reply = 0x70;
constexpr std::uint8_t hole_punch_reply = 0x71;
constexpr std::uint8_t key_exchange_reply = 0x78;
constexpr std::uint8_t punch_request = 0x0F;

// URL sent in every first contact here; after a default connect the test expects exactly this URL
// in the server's connect events.
const std::string app_url = "rtmfp://localhost/app";

// The second Oakley group's prime, as RFC 2409 prints it.
const bytes group_prime =
    hex("FF FF FF FF FF FF FF FF C9 0F DA A2 21 68 C2 34 "
        "C4 C6 62 8B 80 DC 1C D1 29 02 4E 08 8A 67 CC 74 "
        "02 0B BE A6 3B 13 9B 22 51 4A 08 79 8E 34 04 DD "
        "EF 95 19 B3 CD 3A 43 1B 30 2B 0A 6D F2 5F 14 37 "
        "4F E1 35 6D 6D 51 C2 45 E4 85 B5 76 62 5E 7E C6 "
        "F4 4C 42 E9 A6 37 ED 6B 0B FF 5C B6 F4 06 B7 ED "
        "EE 38 6B FB 5A 89 9F A5 AE 9F 24 11 7C 4B 1F E6 "
        "49 28 66 51 EC E6 53 81 FF FF FF FF FF FF FF FF");

// Turns the HMAC key into hex text for openssl's hexkey option.
std::string hex_text(const bytes& b) {
    return hex_encode(b.data(), b.size());
}

// Clamps n to the vector's size, so a shorter input comes back whole; a 32-byte HMAC with n = 16
// yields its first 16 bytes.
bytes bytes_prefix(const bytes& b, std::size_t n) {
    return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// Serialises an address the way the server writes it into a 0x71 body, so expected answers can be
// assembled byte for byte. The buffer has 32 bytes of room and is shrunk to out.size, the count
// actually written.
bytes written_address(const rtmfp_address& address) {
    bytes storage(32);
    rtmfp_packet_writer out(storage.data(), static_cast<std::uint32_t>(storage.size()));
    rtmfp_write_address(out, address);
    storage.resize(out.size);
    return storage;
}

// Takes the session's processing lock before find_stream, so the lookup does not run alongside the
// server thread that handles this session's packets.
bool has_stream(rtmfp_server_session& session, std::uint32_t id) {
    auto lock = session.lock_processing();
    return session.find_stream(id) != nullptr;
}

// Deterministic per seed: each byte keeps the low 8 bits of one mt19937 draw, so a failing case
// repeats with the same bytes.
bytes random_bytes_of(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    bytes out(n);
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(random());
    }
    return out;
}

// A 16-byte tag of 0x7A filler with n big-endian in the last four bytes. For example, tag_of(32)
// ends in 00 00 00 20, so distinct n always give distinct tags.
bytes tag_of(std::uint32_t n) {
    bytes tag(16, 0x7A);
    for (int i = 0; i < 4; ++i) {
        tag[static_cast<std::size_t>(12 + i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    }
    return tag;
}

// The chunk counts are cumulative over everything the client has received, so callers pass the
// count they already had plus the number they now expect.
bool wait_for_chunks(test_client& client, std::uint8_t type, std::size_t count) {
    return client.run_until([&] { return client.count_chunks(type) >= count; }, 5s);
}

// The cookie of a 0x70 body: after the tag.
bytes cookie_in(const bytes& body) {
    // Both fields are length-prefixed, so the tag is read and thrown away before the cookie can be
    // read.
    rtmfp_packet_reader in(body);
    rtmfp_read_vlu_bytes(in);
    return as_bytes(rtmfp_read_vlu_bytes(in));
}

bytes certificate_for(const bytes& public_key) {
    return test_client::certificate_of(public_key);
}

// A key exchange of `client` for a cookie, with a key of the test's (one
// key pair for all unless given).
bytes key_exchange_for(const test_client& client, const bytes& cookie,
                       const bytes& public_key = {}) {
    // Static, so the key pair is generated once per test process and every exchange that does not
    // name a key carries the same public key.
    static const dh1024_key_pair pair = dh1024_key_pair::generate();
    // An empty public_key means "use the shared pair", so a test cannot send an empty key; the
    // "00" key used elsewhere is one byte long.
    const bytes key =
        public_key.empty() ? bytes(pair.public_key().begin(), pair.public_key().end()) : public_key;
    // Every argument comes from the client, the cookie and fixed fill, so repeated calls for one
    // cookie send the same exchange. The repeat tests depend on that.
    return test_client::key_exchange(client.keys().client_session_id, cookie, certificate_for(key),
                                     fill(76, 0x4E));
}

// A first contact and its cookie (empty when none comes).
bytes cookie_for(test_client& client, const bytes& tag) {
    // Counted before sending, so a reply still held from an earlier first contact does not satisfy
    // the wait.
    const std::size_t before = client.count_chunks(handshake_reply);
    client.send_handshake({test_client::first_contact(app_url, tag)});
    if (!wait_for_chunks(client, handshake_reply, before + 1)) {
        // An empty cookie is how the limit tests tell a refused or unanswered first contact.
        return {};
    }
    // Takes the newest 0x70 body, assuming it answers the contact just sent.
    return cookie_in(chunk_bodies(client, handshake_reply).back());
}

// The command name, the transaction id and a null command object: the common head of the _result
// and _error replies built below.
bytes reply_header(std::string_view name, double transaction_id) {
    return command_message(name, transaction_id, amf0_null_value());
}

// Compared for byte equality, so any change to the fields, their order or their text in the
// server's connect reply makes the tests fail.
bytes connect_result(double transaction_id) {
    return cat(reply_header("_result", transaction_id),
               amf0_object_of({{"level", amf0_text("status")},
                               {"code", amf0_text("NetConnection.Connect.Success")},
                               {"description", amf0_text("RTMFP Connection succeeded")},
                               {"objectEncoding", amf0_num(3)}}));
}

bytes create_stream_failed(double transaction_id, std::string_view description) {
    return cat(reply_header("_error", transaction_id),
               status_object("error", "NetConnection.CreateStream.Failed", description));
}

// The reply a stat call is expected to get: the server's session count and groupSessions fixed at
// 0.
bytes stat_result(double transaction_id, double sessions) {
    return cat(reply_header("_result", transaction_id),
               amf0_object_of({{"sessions", amf0_num(sessions)}, {"groupSessions", amf0_num(0)}}));
}

// Brackets an IPv6 address so the text reads like "[::1]:5000", the form setPeerInfo is given when
// a client announces its own observed endpoint.
std::string text_of(const udp_endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

client_options from_address(const char* address) {
    client_options options;
    options.local_address = ip::make_address(address);
    return options;
}

// --- Keys -----------------------------------------------------------------

TEST(RtmfpKeyAgreement, SessionKeysMatchTheOpensslCommand) {
    namespace testing = platform::testing;
    // The test fails, rather than skips, when openssl is not on the path.
    ASSERT_TRUE(testing::have_program("openssl"));
    const bytes secret = random_bytes_of(128, 1);
    // The same fixed prefix the server's handshake answer is checked for below, followed by 128
    // random bytes.
    const bytes server_nonce =
        cat(hex("03 1A 00 00 02 1E 00 81 02 0D 02"), random_bytes_of(128, 2));
    const bytes initiator_nonce = random_bytes_of(76, 3);

    testing::temp_dir dir;
    // HMAC(secret, HMAC(key, data)), the inner one first.
    const auto chained = [&](const bytes& key, const bytes& data) {
        const auto hmac = [&](const bytes& k, const bytes& d) {
            // Each HMAC writes its data to a file, runs openssl dgst with the key as hex and reads
            // back the raw digest. The calls run one after another, so reusing the two file names
            // is fine.
            testing::write_file(dir / "in", std::string(d.begin(), d.end()));
            const auto result = testing::run(
                {"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + hex_text(k),
                 "-binary", "-out", (dir / "out").string(), (dir / "in").string()},
                30s);
            EXPECT_EQ(result.exit_code, 0) << result.err;
            return to_bytes(testing::read_file(dir / "out"));
        };
        // HMAC-SHA256 gives 32 bytes; both session keys are compared with the first 16 of the
        // outer HMAC.
        return bytes_prefix(hmac(secret, hmac(key, data)), 16);
    };
    const rtmfp_session_keys keys = rtmfp_derive_keys(secret, server_nonce, initiator_nonce);
    // The two keys differ only in nonce order: decrypt keys the inner HMAC with the server nonce
    // over the initiator nonce, and encrypt swaps the two.
    EXPECT_EQ(as_bytes(keys.decrypt), chained(server_nonce, initiator_nonce));
    EXPECT_EQ(as_bytes(keys.encrypt), chained(initiator_nonce, server_nonce));
}

// Key pairs of small private keys (quick to find) whose public key or
// whose secret with `peer` begins with a zero byte, or neither.
dh1024_key_pair pair_where(const std::function<bool(const dh1024_key_pair&)>& wanted) {
    // A fixed 20-byte base from seed 77. The loop writes i's low byte into byte 19 and its next
    // byte into byte 18; for example, i = 0x0102 sets them to 0x02 and 0x01. The loop has no bound
    // and returns the first pair the predicate accepts.
    bytes private_key = random_bytes_of(20, 77);
    for (std::uint32_t i = 0;; ++i) {
        private_key.back() = static_cast<std::uint8_t>(i);
        private_key[18] = static_cast<std::uint8_t>(i >> 8);
        dh1024_key_pair pair = dh1024_key_pair::from_private_key(private_key);
        if (wanted(pair)) {
            return pair;
        }
    }
}

// rtmfp_agree is handed a draw function. Each case queues a pair that must be rejected followed by
// an acceptable one, so drawn == 2 shows the first draw was refused and replaced.
TEST(RtmfpKeyAgreement, AServerKeyPairThatWouldStartWithZeroIsDrawnAgain) {
    const dh1024_key_pair client = dh1024_key_pair::generate();
    const auto secret_with_client = [&](const dh1024_key_pair& pair) {
        return pair.shared_secret(client.public_key());
    };
    const struct {
        const char* name;
        std::function<bool(const dh1024_key_pair&)> first_draw;
    } cases[] = {
        {"public key", [](const dh1024_key_pair& pair) { return pair.public_key().front() == 0; }},
        {"secret",
         [&](const dh1024_key_pair& pair) {
             // The secret case also requires a nonzero public key, so the only reason to reject
             // that pair is the secret's leading zero.
             return pair.public_key().front() != 0 && secret_with_client(pair).front() == 0;
         }},
    };
    for (const auto& c : cases) {
        std::vector<dh1024_key_pair> draws;
        draws.push_back(pair_where(c.first_draw));
        draws.push_back(pair_where([&](const dh1024_key_pair& pair) {
            // The second draw has neither a leading-zero public key nor a leading-zero secret with
            // the client, so agreement has to stop at it.
            return pair.public_key().front() != 0 && secret_with_client(pair).front() != 0;
        }));
        std::size_t drawn = 0;
        const rtmfp_key_agreement agreed =
            rtmfp_agree(client.public_key(), [&] { return std::move(draws.at(drawn++)); });
        EXPECT_EQ(drawn, 2u) << c.name;
        EXPECT_NE(agreed.server_public_key.front(), 0) << c.name;
        EXPECT_NE(agreed.secret.front(), 0) << c.name;
        // The server's secret must equal the one the client derives from the server public key it
        // was sent.
        EXPECT_EQ(agreed.secret, client.shared_secret(agreed.server_public_key)) << c.name;
    }
}

// --- Handshake and connect --------------------------------------------------

class RtmfpServerOnLoopback : public ::testing::TestWithParam<const char*> {};

// Runs once for the IPv4 loopback and once for the IPv6 loopback; the IPv6 run is skipped where
// that loopback is missing.
TEST_P(RtmfpServerOnLoopback, CompletesTheHandshakeAndAnswersConnect) {
    const ip::address loopback = ip::make_address(GetParam());
    if (loopback.is_v6() && !ipv6_loopback_available()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // Port 0 lets the system pick a free port, which server.endpoint() then reports.
    test_server server({.listen = {udp_endpoint(loopback, 0)}});
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.open());

    const bytes& certificate = c.client().answers().server_certificate;
    // The certificate's length and its fixed leading and trailing bytes are checked as they appear
    // on the wire.
    ASSERT_EQ(certificate.size(), 77u);
    EXPECT_EQ(bytes(certificate.begin(), certificate.begin() + 4), hex("01 0A 41 0E"));
    EXPECT_EQ(bytes(certificate.end() - 9, certificate.end()), hex("02 15 02 02 15 05 02 15 0E"));
    // The server's peer id is the SHA-256 of the certificate exactly as the client received it.
    EXPECT_EQ(sha256({certificate}), server.sessions().server_peer_id());
    EXPECT_EQ(c.client().answers().server_nonce, hex("03 1A 00 00 02 1E 00 81 02 0D 02"));

    // The server-side session must record the client's peer id, its session id and the endpoint
    // its datagrams came from.
    const auto session = server.sessions().find_session(c.server_session_id());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->peer_id(), c.client().peer_id());
    EXPECT_EQ(session->far_session_id(), c.client().keys().client_session_id);
    EXPECT_EQ(session->peer_endpoint(), c.client().local_endpoint());
    // sessions_of counts sessions per client address; one handshake gives one session.
    EXPECT_EQ(server.sessions().sessions_of(loopback), 1);

    // The server must answer connect with exactly connect_result(1), move the session to connected
    // and report the URL to the application.
    EXPECT_EQ(c.call(command_message("connect", 1, connect_object())), connect_result(1));
    EXPECT_EQ(session->state(), rtmfp_session::state_type::connected);
    EXPECT_EQ(server.events().connects, std::vector<std::string>{app_url});
}

INSTANTIATE_TEST_SUITE_P(Addresses, RtmfpServerOnLoopback, ::testing::Values("127.0.0.1", "::1"));

// Two identical first contacts with the same tag must produce identical cookies.
TEST(RtmfpHandshake, RepeatsAreAnsweredAlikeAndMakeOneSession) {
    test_server server;
    test_client client(server.endpoint());
    const bytes tag = tag_of(1);
    for (int i = 0; i < 2; ++i) {
        client.send_handshake({test_client::first_contact(app_url, tag)});
    }
    ASSERT_TRUE(wait_for_chunks(client, handshake_reply, 2));
    const std::vector<bytes> cookies = chunk_bodies(client, handshake_reply);
    EXPECT_EQ(cookies[0], cookies[1]);

    // The second may come while the first is still being worked on: it is
    // dropped then, and the client, as clients do, asks again.
    const bytes exchange = key_exchange_for(client, cookie_in(cookies[0]));
    client.send_handshake({exchange});
    client.send_handshake({exchange});
    // Each round returns once two answers have arrived; otherwise it waits up to 100 ms and sends
    // the exchange again, covering copies the server dropped while busy. The whole retry gives up
    // after 10 s.
    ASSERT_TRUE(client.run_until(
        [&] {
            if (client.count_chunks(key_exchange_reply) >= 2) {
                return true;
            }
            client.receive(100ms);
            if (client.count_chunks(key_exchange_reply) < 2) {
                client.send_handshake({exchange});
            }
            return false;
        },
        10s));
    const std::vector<bytes> answers = chunk_bodies(client, key_exchange_reply);
    // Every key-exchange answer must be byte-identical, and the repeats must not create a second
    // session.
    EXPECT_TRUE(
        std::all_of(answers.begin(), answers.end(), [&](auto& b) { return b == answers[0]; }));
    EXPECT_EQ(server.sessions().session_count(), 1u);
}

// The client's key pair is searched for until its public key starts with a zero byte.
TEST(RtmfpHandshake, AClientKeyOneByteShorterStillAgreesTheKeys) {
    test_server server;
    netconnection_client c(server.endpoint());
    c.client().set_key_pair(
        pair_where([](const dh1024_key_pair& pair) { return pair.public_key().front() == 0; }),
        true);
    // That key goes on the wire as 127 bytes rather than 128, which the server must still accept
    // and agree keys from.
    ASSERT_EQ(c.client().public_key().size(), 127u);
    ASSERT_TRUE(c.open());
    EXPECT_EQ(c.call(command_message("connect", 1, connect_object())), connect_result(1));
}

// The relay's seed is fixed. The test needs only one session and identical cookies and answers,
// whatever was lost or repeated.
TEST(RtmfpHandshake, CompletesThroughALossyRelay) {
    // The server's timer resends what the relay loses.
    test_server server({.options = {.tick_timer = true}});
    lossy_relay relay(server.endpoint(),
                      {.seed = 15, .drop = 0.2, .reorder = 0.1, .duplicate = 0.3});
    netconnection_client c(relay.endpoint());
    ASSERT_TRUE(c.connect());
    // A stat count of 1 shows that duplicated handshake packets did not create extra sessions.
    EXPECT_EQ(c.call(stat_call(2)), stat_result(2, 1));

    const std::vector<bytes> cookies = chunk_bodies(c.client(), handshake_reply);
    const std::vector<bytes> answers = chunk_bodies(c.client(), key_exchange_reply);
    ASSERT_FALSE(cookies.empty());
    ASSERT_FALSE(answers.empty());
    EXPECT_TRUE(
        std::all_of(cookies.begin(), cookies.end(), [&](auto& b) { return b == cookies[0]; }));
    EXPECT_TRUE(
        std::all_of(answers.begin(), answers.end(), [&](auto& b) { return b == answers[0]; }));
    EXPECT_EQ(server.sessions().session_count(), 1u);
    // Requires that the relay really dropped or duplicated something; otherwise the test would
    // prove nothing about loss.
    EXPECT_GT(relay.dropped() + relay.duplicated(), 0u);
}

TEST(RtmfpServerSockets, BothFamiliesShareAPortAndKeepTheirOwnAddresses) {
    if (!ipv6_loopback_available()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // One free UDP port is chosen so the IPv4 and IPv6 wildcard sockets can both bind the same
    // number.
    const unsigned short port = platform::testing::free_port(platform::testing::transport::udp);
    test_server server({.listen = {udp_endpoint(ip::address_v4::any(), port),
                                   udp_endpoint(ip::address_v6::any(), port)}});
    ASSERT_EQ(server.server().local_endpoints().size(), 2u) << "both wildcards bound";
    netconnection_client v4(udp_endpoint(ip::address_v4::loopback(), port));
    netconnection_client v6(udp_endpoint(ip::address_v6::loopback(), port));
    // Each client reaches the server through its own family's loopback on the shared port.
    ASSERT_TRUE(v4.connect());
    ASSERT_TRUE(v6.connect());
    // No IPv4-mapped address: the client is known by its own.
    EXPECT_EQ(server.sessions().find_session(v4.server_session_id())->peer_endpoint(),
              v4.client().local_endpoint());
    EXPECT_EQ(server.sessions().sessions_of(ip::address_v4::loopback()), 1);
}

TEST(RtmfpServerSockets, AddressesThatCannotBeBoundAreLeftOut) {
    // Not an address of this machine.
    const udp_endpoint foreign(ip::make_address("192.0.2.1"), 0);
    const udp_endpoint local(ip::make_address("127.0.0.1"), 0);
    // One unbindable endpoint in the list leaves the other socket working.
    rtmfp_server one({foreign, local}, 0, 0, {});
    EXPECT_EQ(one.local_endpoints().size(), 1u);
    // The reason names the socket that could not be bound.
    EXPECT_EQ(thrown_message([&] { rtmfp_server none({foreign}, 0, 0, {}); }),
              "No sockets were opened successfully: UDP 192.0.2.1:0: bind: Cannot assign "
              "requested address");
}

// --- NetConnection -----------------------------------------------------------

TEST(RtmfpNetConnection, CallsOutOfTurnCloseTheSessionWithoutReply) {
    test_server server;
    const struct {
        const char* name;
        bool connect_first;
        bytes call;
    } cases[] = {
        {"second connect", true, command_message("connect", 2, connect_object())},
        {"connect with a null object", false, command_message("connect", 1, amf0_null_value())},
        {"refused connect", false,
         command_message("connect", 1, connect_object("rtmfp://localhost/refuse"))},
        {"createStream before connect", false,
         command_message("createStream", 1, amf0_null_value())},
        {"setPeerInfo before connect", false, set_peer_info({"10.0.0.1:1000"})},
    };
    int closed = 0;
    for (const auto& c : cases) {
        netconnection_client client(server.endpoint());
        // Only the second-connect case needs a connect first; the others stop after the handshake.
        ASSERT_TRUE(c.connect_first ? client.connect() : client.open()) << c.name;
        const std::size_t replies = client.replies().size();
        client.send(c.call);
        // wait_for_end must see the session end, and the reply count must not grow.
        EXPECT_TRUE(client.wait_for_end()) << c.name;
        EXPECT_EQ(client.replies().size(), replies) << c.name;
        const auto session = server.sessions().find_session(client.server_session_id());
        ASSERT_TRUE(session) << c.name;
        EXPECT_TRUE(session->is_closed()) << c.name;
        EXPECT_EQ(server.events().disconnects, ++closed) << c.name;
    }
    // The refused URL is the last connect event, so the application was asked about it before the
    // session was closed.
    EXPECT_EQ(server.events().connects.back(), "rtmfp://localhost/refuse");
}

TEST(RtmfpNetConnection, CreateStreamIsRefusedWhenNotAllowed) {
    test_server server;
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.connect());
    // Under the default limits createStream gets an _error reply and the session stays open.
    EXPECT_EQ(c.call(command_message("createStream", 2, amf0_null_value())),
              create_stream_failed(2, "Not allow to create stream"));
    EXPECT_EQ(c.call(stat_call(3)), stat_result(3, 1)) << "the NetConnection keeps working";
    EXPECT_TRUE(server.events().streams_created.empty());
}

// allow_create_stream is set, and 128 createStreams are sent with transaction ids 10 to 137.
TEST(RtmfpNetConnection, CreateStreamGivesIdsUntilThereAreTooMany) {
    test_server server({.limits = {.allow_create_stream = 1}});
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.connect());
    // Stream 0 and 127 more fill the session.
    for (int i = 0; i < 128; ++i) {
        c.send(command_message("createStream", 10 + i, amf0_null_value()));
    }
    // replies[0] is connect's answer, so 129 replies are expected in all.
    ASSERT_TRUE(c.client().run_until([&] { return c.replies().size() == 1 + 128; }, 10s));
    const std::vector<bytes> replies = c.replies();
    std::vector<std::uint32_t> expected_ids;
    for (std::uint32_t id = 1; id <= 127; ++id) {
        // Reply k carries transaction id 9 + k and stream id k. For example, replies[1] has
        // transaction 10 and id 1, and replies[127] has transaction 136 and id 127.
        EXPECT_EQ(replies[id], cat(reply_header("_result", 9 + id), amf0_num(id))) << id;
        expected_ids.push_back(id);
    }
    // The 128th call, transaction 137, finds no id left, because stream 0 and ids 1 to 127 are
    // taken.
    EXPECT_EQ(replies[128], create_stream_failed(137, "Too many streams"));
    EXPECT_EQ(server.events().streams_created, expected_ids);
}

TEST(RtmfpNetConnection, DeleteStreamTakesOnlyWholeStreamIds) {
    test_server server({.limits = {.allow_create_stream = 1}});
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.call(command_message("createStream", 2, amf0_null_value())),
              cat(reply_header("_result", 2), amf0_num(1)));
    const auto session = server.sessions().find_session(c.server_session_id());
    // None of these may delete stream 1: zero, a negative number, NaN, infinity, a huge value, a
    // fraction, and 4294967297. The last is 2^32 + 1, which wraps to 1 when reduced modulo 2^32.
    for (const double id : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 1e300, 1.5, 4294967297.0}) {
        c.send(command_message("deleteStream", 0, amf0_null_value(), {amf0_num(id)}));
    }
    // The stat's answer comes after the deletes were handled.
    EXPECT_EQ(c.call(stat_call(3)), stat_result(3, 1));
    EXPECT_TRUE(server.events().streams_deleted.empty());
    // Stream 1 must still be present after all the refused deletes.
    EXPECT_TRUE(has_stream(*session, 1));

    // A whole, in-range id does delete the stream and is reported to the application.
    c.send(command_message("deleteStream", 0, amf0_null_value(), {amf0_num(1)}));
    EXPECT_EQ(c.call(stat_call(4)), stat_result(4, 1));
    EXPECT_EQ(server.events().streams_deleted, std::vector<std::uint32_t>{1});
    EXPECT_FALSE(has_stream(*session, 1));
}

TEST(RtmfpNetConnection, SetPeerInfoAnswersAndKeepsTwelveAddresses) {
    test_server server;
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.connect());
    const auto session = server.sessions().find_session(c.server_session_id());
    // The expected setPeerInfo answer, compared byte for byte after every accepted call.
    const bytes reply = hex("04 00 00 00 00 00 29 00 00 3A 98 00 00 3A 98");

    std::vector<std::string> thirteen;
    // The expected list starts with the endpoint the server sees the client at, followed by the
    // first twelve announced addresses; the 13th is dropped.
    std::vector<udp_endpoint> twelve{c.client().local_endpoint()};
    for (int i = 1; i <= 13; ++i) {
        thirteen.push_back("10.0.0." + std::to_string(i) + ":" + std::to_string(1000 + i));
        if (i <= 12) {
            twelve.emplace_back(ip::make_address("10.0.0." + std::to_string(i)), 1000 + i);
        }
    }
    const auto handled = [&](const bytes& call) { return settled_call(c, call); };
    EXPECT_EQ(handled(set_peer_info(thirteen)), reply);
    EXPECT_EQ(session->addresses(), twelve);
    // nat_type is 0 when the observed endpoint is not among the announced ones.
    EXPECT_EQ(session->nat_type(), 0);

    // Unparseable entries and an entry with no port are skipped, and a bracketed IPv6 address is
    // accepted. The new list replaces the previous twelve rather than adding to them.
    EXPECT_EQ(handled(set_peer_info({"not an address", "[fe80::1]:2222", "10.1.1.1:"})), reply);
    EXPECT_EQ(session->addresses(),
              (std::vector<udp_endpoint>{c.client().local_endpoint(),
                                         udp_endpoint(ip::make_address("fe80::1"), 2222)}));

    // The address the datagrams come from: no NAT between.
    EXPECT_EQ(handled(set_peer_info({"192.168.0.2:1935", text_of(c.client().local_endpoint())})),
              reply);
    // Announcing the observed endpoint itself changes nat_type to 1.
    EXPECT_EQ(session->nat_type(), 1);

    // A number where address strings belong ends the session instead of getting the usual reply.
    c.send(command_message("setPeerInfo", 0, amf0_null_value(), {amf0_num(7)}));
    EXPECT_TRUE(c.wait_for_end()) << "a number is no address";
}

// first has connected while second has only completed the handshake; stat counts both, so sessions
// are counted from the key exchange onward.
TEST(RtmfpNetConnection, StatCountsTheServersSessions) {
    test_server server;
    netconnection_client first(server.endpoint());
    netconnection_client second(server.endpoint());
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(second.open());
    EXPECT_EQ(first.call(stat_call(5)), stat_result(5, 2));
}

TEST(RtmfpNetConnection, ABurstOfCallsIsAllAnsweredWhileTheClientAcknowledges) {
    test_server server;
    // Wide enough that the calls arrive far faster than the answers'
    // window opens.
    client_options burst;
    // A 512 window lets the client send far more calls than the server's answering flow can carry
    // at once.
    burst.window = 512;
    netconnection_client c(server.endpoint(), burst);
    ASSERT_TRUE(c.connect());
    constexpr int calls = 5000;
    // Transaction ids run from 2 to 5001, so the last reply is stat_result(5001, 1).
    for (int n = 0; n < calls; ++n) {
        c.send(stat_call(n + 2));
    }
    // Stops early if the session ends, so a dropped session fails fast instead of waiting out the
    // full time.
    c.client().run_until([&] { return c.replies().size() > calls || c.client().session_ended(); },
                         netconnection_client::wait);
    EXPECT_FALSE(c.client().session_ended());
    const std::vector<bytes> replies = c.replies();
    // Connect's answer plus 5000 stat answers, 5001 in all.
    ASSERT_EQ(replies.size(), std::size_t{calls + 1}) << "connect and every stat";
    EXPECT_EQ(replies.back(), stat_result(calls + 1, 1));
    EXPECT_EQ(c.call(stat_call(1)), stat_result(1, 1)) << "the session goes on";
}

// Counts the session's outgoing flows under its processing lock, for the same reason as
// has_stream.
std::size_t out_flows_of(rtmfp_server_session& session) {
    auto lock = session.lock_processing();
    return session.out_flow_count();
}

TEST(RtmfpNetConnection, ClosingTheControlFlowEndsTheFlowThatAnswersIt) {
    test_server server;
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.connect());
    const auto session = server.sessions().find_session(c.server_session_id());
    ASSERT_TRUE(session);
    // After connect, one outgoing flow answers the client's control flow.
    ASSERT_EQ(out_flows_of(*session), 1u);
    c.client().end_flow(c.flow());
    // No tick comes: the answers of the client's last fragment end it.
    const server_flow* answer = c.client().flow_answering(c.flow());
    ASSERT_NE(answer, nullptr);
    // The answering flow must end and the client's closed flow must be acknowledged, both without
    // a server tick.
    EXPECT_TRUE(c.client().run_until(
        [&] { return answer->ended && c.client().flow_acknowledged(c.flow()); },
        netconnection_client::wait));
    EXPECT_EQ(answer->messages.size(), 1u) << "connect's answer, then nothing but the end";
    // Once the answering flow is gone the session has no outgoing flows, but it stays open.
    EXPECT_TRUE(c.client().run_until([&] { return out_flows_of(*session) == 0; },
                                     netconnection_client::wait));
    EXPECT_FALSE(c.client().session_ended());
}

TEST(RtmfpNetConnection, ARefusedAnswerFlowIsClosedAndTheNextControlFlowGetsItsOwn) {
    test_server server;
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.connect());
    server_flow* refused = c.client().flow_answering(c.flow());
    ASSERT_NE(refused, nullptr);
    // The id is kept because a new answering flow must get a different one.
    const std::uint32_t refused_id = refused->id;
    // Flow exception: the flow id and an exception code.
    c.client().send_chunks(
        {test_client::chunk(0x5E, cat(test_client::vlu(refused_id), bytes{0x00}))});
    // The server must end the flow the client rejected.
    EXPECT_TRUE(c.client().run_until([&] { return refused->ended; }, netconnection_client::wait));

    // A new control flow from the client; its stat answer must come on a newly opened answering
    // flow.
    const std::uint32_t control = c.client().open_flow(hex("00 54 43 04 00"));
    c.client().send_message(control, stat_call(4));
    c.client().flush();
    const server_flow* answer = nullptr;
    EXPECT_TRUE(c.client().run_until(
        [&] {
            answer = c.client().flow_answering(control);
            return answer != nullptr && !answer->messages.empty();
        },
        netconnection_client::wait));
    ASSERT_NE(answer, nullptr);
    EXPECT_NE(answer->id, refused_id);
    EXPECT_EQ(answer->messages, std::vector<bytes>{stat_result(4, 1)});
    // The rejected flow carried nothing after connect's answer.
    EXPECT_EQ(c.client().server_flows()[refused_id].messages.size(), 1u) << "connect's answer only";
}

TEST(RtmfpNetConnection, OtherCallsGoToTheApplicationWithoutReply) {
    test_server server;
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.connect());
    // An unknown command is passed to the application and gets no reply; the stat that follows
    // shows the command was handled first.
    c.send(command_message("relayMessage", 7, amf0_null_value(), {amf0_text("hello")}));
    EXPECT_EQ(c.call(stat_call(8)), stat_result(8, 1));
    EXPECT_EQ(c.replies().size(), 2u) << "connect and stat only";
    EXPECT_EQ(server.events().calls, std::vector<std::string>{"relayMessage"});
}

// --- Introductions -----------------------------------------------------------

// Introductions to other peers, not the server's NAT probes (whose tags end
// in "DNAT").
std::vector<introduction> introductions_to(test_client& client) {
    // Every punch request the client received, filtered down to those whose tag
    // rtmfp_probe_tag_session does not recognise.
    std::vector<introduction> found = punch_requests(client);
    std::erase_if(found, [](const introduction& made) {
        return rtmfp_probe_tag_session(made.tag).has_value();
    });
    return found;
}

TEST(RtmfpIntroduction, TellsBothPeersWhereTheOtherIs) {
    test_server server;
    netconnection_client a(server.endpoint());
    netconnection_client b(server.endpoint());
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    // b announces two addresses so the answer to a can list them after b's observed endpoint.
    ASSERT_TRUE(settled_call(b, set_peer_info({"10.0.0.5:1111", "[fe80::1]:2222"})));

    // Peer ids of the wrong length are passed over.
    const bytes b_id = peer_id_bytes(b.client());
    // The 31- and 33-byte ids are sent first; if either were answered, the count checked below
    // would be wrong.
    a.client().send_handshake(
        {test_client::introduction_request(bytes(b_id.begin(), b_id.end() - 1), tag_of(31))});
    a.client().send_handshake(
        {test_client::introduction_request(cat(b_id, hex("00")), tag_of(33))});
    a.client().send_handshake({test_client::introduction_request(b_id, tag_of(32))});
    ASSERT_TRUE(wait_for_chunks(a.client(), hole_punch_reply, 1));
    ASSERT_TRUE(b.client().run_until([&] { return introductions_to(b.client()).size() == 1; }, 5s));

    const udp_endpoint a_at = a.client().local_endpoint();
    const udp_endpoint b_at = b.client().local_endpoint();
    const std::vector<bytes> punches = chunk_bodies(a.client(), hole_punch_reply);
    ASSERT_EQ(punches.size(), 1u) << "only the 32-byte id is answered";
    // The expected body is a leading byte, the tag, b's observed endpoint (the one made with flag
    // true), then b's announced addresses in the order given.
    EXPECT_EQ(punches[0],
              cat(hex("10"), tag_of(32), written_address(rtmfp_make_address(b_at, true)),
                  written_address(
                      rtmfp_make_address(udp_endpoint(ip::make_address("10.0.0.5"), 1111), false)),
                  written_address(
                      rtmfp_make_address(udp_endpoint(ip::make_address("fe80::1"), 2222), false))));

    // b is told a's observed endpoint and the requester's tag, along with b's own peer id.
    const std::vector<introduction> told = introductions_to(b.client());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].peer_id, b_id);
    EXPECT_EQ(told[0].address, rtmfp_make_address(a_at, true));
    EXPECT_EQ(told[0].tag, tag_of(32));
}

TEST(RtmfpIntroduction, PeersBehindOneAddressWalkThroughTheAnnouncedOnes) {
    test_server server;
    netconnection_client a(server.endpoint());
    netconnection_client b(server.endpoint());
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    // a announces two private addresses; b, the peer being asked for, receives one punch request
    // per request a makes.
    ASSERT_TRUE(settled_call(a, set_peer_info({"192.168.1.10:5000", "192.168.1.11:5001"})));

    const bytes b_id = peer_id_bytes(b.client());
    // The same tag is used each time and every step waits for both answers, so the order of punch
    // requests at b is the order of a's requests.
    for (std::size_t i = 1; i <= 4; ++i) {
        a.client().send_handshake({test_client::introduction_request(b_id, tag_of(9))});
        ASSERT_TRUE(wait_for_chunks(a.client(), hole_punch_reply, i));
        ASSERT_TRUE(
            b.client().run_until([&] { return b.client().count_chunks(punch_request) == i; }, 5s));
    }
    const auto local = [](const char* address, unsigned short port) {
        return rtmfp_make_address(udp_endpoint(ip::make_address(address), port), false);
    };
    std::vector<rtmfp_address> walked;
    for (const introduction& told : introductions_to(b.client())) {
        walked.push_back(told.address);
    }
    // The punch requests rotate through a's announced addresses and then its observed endpoint:
    // the first, second, observed, then the first again, a cycle of three.
    EXPECT_EQ(walked,
              (std::vector<rtmfp_address>{local("192.168.1.10", 5000), local("192.168.1.11", 5001),
                                          rtmfp_make_address(a.client().local_endpoint(), true),
                                          local("192.168.1.10", 5000)}));
}

// --- One peer id, several sessions -----------------------------------------------

// Where an introduction to `peer` tells `requester` to find it: the first
// address of the 0x71 answer.
std::optional<rtmfp_address> introduced_at(test_client& requester, const bytes& peer,
                                           const bytes& tag) {
    // Counted before sending, for the same reason as in cookie_for.
    const std::size_t before = requester.count_chunks(hole_punch_reply);
    requester.send_handshake({test_client::introduction_request(peer, tag)});
    if (!wait_for_chunks(requester, hole_punch_reply, before + 1)) {
        return std::nullopt;
    }
    const bytes body = chunk_bodies(requester, hole_punch_reply).back();
    rtmfp_packet_reader in(body);
    // Skips the tag, so the first address in the answer is read next.
    rtmfp_read_vlu_bytes(in);
    return rtmfp_read_address(in);
}

// GCC 12 takes the comparison of two lists of byte vectors below for a
// memcmp past their ends (-Wstringop-overread); each vector compares its
// own size first.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
TEST(RtmfpSessionsOfOnePeer, TheStaleOnesEndLeavesTheNewOneInItsGroupsAndReachable) {
    // The netgroup state is read directly to count a group's members.
    test_server server;
    rtmfp_server_netgroups& groups = *server.server().state().netgroups;
    // A client that comes back with its key pair, from another port; the
    // first session goes silent.
    const bytes private_key = fill(32, 0x5A);
    client_options silent;
    silent.answer_keep_alives = false;
    // stale and fresh share one private key and so one peer id; stale does not answer keep-alives,
    // so the server will time it out.
    netconnection_client stale(server.endpoint(), silent), fresh(server.endpoint());
    stale.client().set_key_pair(dh1024_key_pair::from_private_key(private_key));
    fresh.client().set_key_pair(dh1024_key_pair::from_private_key(private_key));
    netconnection_client other(server.endpoint());
    ASSERT_TRUE(stale.connect() && other.connect());
    const bytes peer = peer_id_bytes(stale.client());
    ASSERT_EQ(peer_id_bytes(fresh.client()), peer);
    const std::string group = "G:0101010200010e";
    // The group key used in member_count, built from the same specifier that every member joins
    // with.
    const std::string key = rtmfp_group_id(parse_group_specifier(group));
    netgroup_member in_stale(stale), in_other(other);
    in_stale.join_by_specifier(group);
    // stale's stat answer shows its join was handled before other joins.
    ASSERT_TRUE(stale.call(stat_call(1)));
    in_other.join_by_specifier(group);
    ASSERT_TRUE(in_other.wait_for_members(1, 5s));

    // A session that has sent nothing with its keys may be anyone's who
    // copied the public key: the peer is still reached where it was.
    ASSERT_TRUE(fresh.open());
    EXPECT_EQ(introduced_at(other.client(), peer, tag_of(1)),
              rtmfp_make_address(stale.client().local_endpoint(), true));
    // Connected, the newest session is the peer's.
    ASSERT_TRUE(fresh.call(command_message("connect", 1, connect_object())));
    netgroup_member in_fresh(fresh);
    in_fresh.join_by_specifier(group);
    ASSERT_TRUE(fresh.call(stat_call(2)));
    // stale and fresh are one peer, so with other the group has two members.
    EXPECT_EQ(groups.member_count({key}), 2) << "one peer id, counted once";
    EXPECT_EQ(introduced_at(other.client(), peer, tag_of(2)),
              rtmfp_make_address(fresh.client().local_endpoint(), true));

    // The stale session times out while the others go on talking.
    server.tick(29);
    ASSERT_TRUE(fresh.call(stat_call(3)) && other.call(stat_call(3)));
    server.tick(2);
    ASSERT_FALSE(server.sessions().find_session(stale.server_session_id()));

    // The peer stays a member through its fresh session after the stale one is gone.
    EXPECT_EQ(groups.member_count({key}), 2) << "the peer is still a member";
    netconnection_client joiner(server.endpoint());
    ASSERT_TRUE(joiner.connect());
    netgroup_member in_joiner(joiner);
    in_joiner.join_by_specifier(group);
    // A new member must see exactly the peer and other, sorted by id.
    ASSERT_TRUE(in_joiner.wait_for_members(2, 5s));
    std::vector<bytes> expected{peer, peer_id_bytes(other.client())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(in_joiner.members(), expected);
    EXPECT_EQ(introduced_at(joiner.client(), peer, tag_of(3)),
              rtmfp_make_address(fresh.client().local_endpoint(), true));
    EXPECT_TRUE(
        fresh.client().run_until([&] { return introductions_to(fresh.client()).size() == 2; }, 5s))
        << "the fresh session is told of both requests made since it spoke";
}
#pragma GCC diagnostic pop

// --- Limits -------------------------------------------------------------------

// A server on one thread, with a witness: its calls are answered only after
// everything sent to the server before them was handled, so silence can be
// told from slowness.
struct limit_fixture {
    limit_fixture(rtmfp_server_limits limits, rtmfp_pending_limits pending)
        : server({.limits = limits,
                  .options = {.tick_timer = false, .pending = pending},
                  .threads = 1}),
          witness(server.endpoint(), from_address("127.0.0.2")) {}

    // The stat is answered only after everything sent earlier was handled, so receiving nothing
    // afterwards means a datagram was dropped rather than still pending.
    void sync() { ASSERT_TRUE(witness.call(stat_call(99))) << "the witness's call"; }
    std::int32_t local_sessions() { return server.sessions().sessions_of(local); }

    test_server server;
    netconnection_client witness;
    const ip::address local = ip::make_address("127.0.0.1");
};

// The cookie a 0x70 in `client`'s packets gave for `tag`.
bytes cookie_given_for(const test_client& client, const bytes& tag) {
    for (const bytes& body : chunk_bodies(client, handshake_reply)) {
        // Bytes 1 to 16 are compared, assuming byte 0 is the one-byte length before the 16-byte
        // tag. An empty result means no cookie was given for that tag.
        if (bytes(body.begin() + 1, body.begin() + 17) == tag) {
            return cookie_in(body);
        }
    }
    return {};
}

TEST(RtmfpServerLimits, AreKept) {
    const struct {
        const char* name;
        rtmfp_server_limits limits;
        rtmfp_pending_limits pending;
        std::function<void(limit_fixture&)> check;
    } cases[] = {
        {"two sessions per address",
         {.max_sessions_per_ip = 2},
         {},
         [](limit_fixture& f) {
             netconnection_client a(f.server.endpoint());
             netconnection_client b(f.server.endpoint());
             test_client early(f.server.endpoint());
             test_client third(f.server.endpoint());
             ASSERT_TRUE(a.open());
             // early gets its cookie while only a holds a session, then b fills the second place
             // before early's key exchange arrives.
             const bytes cookie = cookie_for(early, tag_of(1));
             ASSERT_FALSE(cookie.empty());
             ASSERT_TRUE(b.open());
             third.send_handshake({test_client::first_contact(app_url, tag_of(2))});
             early.send_handshake({key_exchange_for(early, cookie)});
             f.sync();
             EXPECT_EQ(third.receive(), 0u) << "a third first contact";
             EXPECT_EQ(early.receive(), 0u) << "a cookie from before the second session";
             EXPECT_EQ(f.local_sessions(), 2);

             // a sends a chunk after which the session ends, as wait_for_end confirms; the tick
             // then removes it.
             a.client().send_chunks({test_client::chunk(0x4C, {})});
             ASSERT_TRUE(a.wait_for_end());
             f.server.tick();
             EXPECT_EQ(f.local_sessions(), 1);
             // With one place free, third's first contact is answered.
             EXPECT_FALSE(cookie_for(third, tag_of(2)).empty()) << "answered after a removal";
         }},
        {"three sessions in all",
         {.max_sessions = 3},
         {},
         [](limit_fixture& f) {
             netconnection_client a(f.server.endpoint());
             netconnection_client b(f.server.endpoint());
             test_client fourth(f.server.endpoint());
             ASSERT_TRUE(a.open());
             ASSERT_TRUE(b.open());
             // The witness, a and b make three sessions. fourth still gets a cookie, but its key
             // exchange is not answered.
             fourth.send_handshake({key_exchange_for(fourth, cookie_for(fourth, tag_of(1)))});
             f.sync();
             fourth.receive();
             EXPECT_EQ(fourth.count_chunks(key_exchange_reply), 0u);
             EXPECT_EQ(f.server.sessions().session_count(), 3u);
         }},
        {"pending handshakes in number",
         {},
         {.max_count = 4},
         [](limit_fixture& f) {
             test_client c(f.server.endpoint());
             // The witness's handshake holds the first place.
             for (std::uint32_t n = 1; n <= 3; ++n) {
                 // Three cookies plus the witness's handshake reach max_count of 4.
                 ASSERT_FALSE(cookie_for(c, tag_of(n)).empty()) << n;
             }
             c.send_handshake({test_client::first_contact(app_url, tag_of(4))});
             f.sync();
             EXPECT_EQ(c.receive(), 0u);
             EXPECT_EQ(f.server.sessions().pending_handshakes(), 4u);
             // Seven ticks age every pending handshake out, so a fourth tag gets a cookie again.
             f.server.tick(7);
             EXPECT_EQ(f.server.sessions().pending_handshakes(), 0u);
             EXPECT_FALSE(cookie_for(c, tag_of(4)).empty()) << "room again once aged out";
         }},
        {"pending handshakes in bytes",
         {},
         {.max_bytes = 1600},
         [](limit_fixture& f) {
             test_client c(f.server.endpoint());
             // The 1100-byte URL puts the handshake over max_bytes of 1600 and it is dropped,
             // while a handshake with the normal URL fits.
             c.send_handshake({test_client::first_contact(std::string(1100, 'u'), tag_of(1))});
             f.sync();
             EXPECT_EQ(c.receive(), 0u) << "a long URL";
             EXPECT_FALSE(cookie_for(c, tag_of(2)).empty()) << "a short one";
         }},
        {"1281 tags from one address",
         {},
         {},
         [](limit_fixture& f) {
             test_client c(f.server.endpoint());
             // Waits every 32 contacts and after the last, so the sender does not run too far
             // ahead of the answers.
             for (std::uint32_t n = 1; n <= 1281; ++n) {
                 c.send_handshake({test_client::first_contact(app_url, tag_of(n))});
                 if (n % 32 == 0 || n == 1281) {
                     ASSERT_TRUE(wait_for_chunks(c, handshake_reply, n)) << n;
                 }
             }
             const bytes first = cookie_given_for(c, tag_of(1));
             ASSERT_FALSE(first.empty());
             // All 1281 tags from the one address are pending, plus the witness's.
             EXPECT_EQ(f.server.sessions().pending_handshakes(), 1u + 1281);
             ASSERT_FALSE(cookie_for(c, tag_of(1282)).empty());
             // The 1282nd tag is answered, but the address's earlier entries are dropped and only
             // the new one stays pending.
             EXPECT_EQ(f.server.sessions().pending_handshakes(), 1u + 1) << "the rest forgotten";
             c.send_handshake({key_exchange_for(c, first)});
             f.sync();
             c.receive();
             // The first cookie no longer leads to a key exchange once its entry is gone.
             EXPECT_EQ(c.count_chunks(key_exchange_reply), 0u);
         }},
        {"a cookie lives six ticks",
         {},
         {},
         [](limit_fixture& f) {
             test_client c(f.server.endpoint());
             const bytes kept = cookie_for(c, tag_of(1));
             const bytes lost = cookie_for(c, tag_of(2));
             // After six ticks the first cookie still works; one more tick and the second, equally
             // old, does not.
             f.server.tick(6);
             c.send_handshake({key_exchange_for(c, kept)});
             ASSERT_TRUE(wait_for_chunks(c, key_exchange_reply, 1)) << "through six ticks";
             f.server.tick();
             c.send_handshake({key_exchange_for(c, lost)});
             f.sync();
             c.receive();
             EXPECT_EQ(c.count_chunks(key_exchange_reply), 1u) << "gone at the seventh";
         }},
        {"a silent session goes at the 31st tick",
         {},
         {},
         [](limit_fixture& f) {
             client_options quiet;
             quiet.answer_keep_alives = false;
             netconnection_client c(f.server.endpoint(), quiet);
             ASSERT_TRUE(c.open());
             // Still present after 30 silent ticks, gone at the 31st.
             f.server.tick(30);
             EXPECT_TRUE(f.server.sessions().find_session(c.server_session_id()));
             f.server.tick();
             EXPECT_FALSE(f.server.sessions().find_session(c.server_session_id()));
             EXPECT_EQ(f.local_sessions(), 0);
             // The witness was silent as long.
             EXPECT_EQ(f.server.server().state().session_count, 0);
             EXPECT_TRUE(c.wait_for_end());
             // The client counts exactly one received chunk of type 0x01 before the session ends.
             EXPECT_EQ(c.client().count_chunks(0x01), 1u) << "one keep-alive request";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limit_fixture fixture(c.limits, c.pending);
        ASSERT_TRUE(fixture.witness.connect());
        c.check(fixture);
    }
}

// --- Handshake floods ---------------------------------------------------------

// Limits that a test's few datagrams reach; buckets that never refill, so
// that what gets through does not depend on how fast the test runs.
struct flood_fixture {
    flood_fixture(rtmfp_handshake_limits handshakes, rtmfp_pending_limits pending)
        : server({.options = {.tick_timer = false, .pending = pending, .handshakes = handshakes},
                  .threads = 1}),
          witness(server.endpoint(), from_address("127.0.0.9")) {}

    void sync() { ASSERT_TRUE(witness.call(stat_call(99))) << "the witness's call"; }
    // First contacts with tags of their own from `flooder`; how many
    // cookies it got.
    std::size_t flood(test_client& flooder, std::uint32_t count, std::uint32_t first_tag = 1000) {
        // Tags start at first_tag, so every contact has its own tag. The result is the flooder's
        // total count of 0x70 chunks, which grows across calls.
        for (std::uint32_t n = 0; n < count; ++n) {
            flooder.send_handshake({test_client::first_contact(app_url, tag_of(first_tag + n))});
        }
        sync();
        flooder.receive();
        return flooder.count_chunks(handshake_reply);
    }

    test_server server;
    netconnection_client witness;
};

rtmfp_handshake_limits no_rates() {
    rtmfp_handshake_limits limits;
    // Judged by how the cases use it, each rate is a refill per second and a bucket size: 0 refill
    // and 1e9 room leave a test's traffic unlimited.
    limits.datagrams_per_address = limits.datagrams = {0, 1e9};
    limits.key_exchanges_per_address = limits.key_exchanges = {0, 1e9};
    return limits;
}

// No rate but `rate` on what `limited` counts.
rtmfp_handshake_limits only(rtmfp_rate rtmfp_handshake_limits::*limited, rtmfp_rate rate) {
    // The member pointer picks the one limit a case tightens; every other limit stays as in
    // no_rates.
    rtmfp_handshake_limits limits = no_rates();
    limits.*limited = rate;
    return limits;
}

TEST(RtmfpHandshakeFlood, IsDroppedBeyondTheLimitsWhileOthersGetIn) {
    const struct {
        const char* name;
        rtmfp_handshake_limits handshakes;
        rtmfp_pending_limits pending;
        std::function<void(flood_fixture&)> flood;
    } cases[] = {
        {"first contacts beyond an address's rate",
         only(&rtmfp_handshake_limits::datagrams_per_address, {0, 10}),
         {},
         [](flood_fixture& f) {
             test_client flooder(f.server.endpoint(), from_address("127.0.0.2"));
             // Refill 0 with room for 10: exactly 10 of 30 contacts get cookies, and 10 handshakes
             // are pending beside the witness's.
             EXPECT_EQ(f.flood(flooder, 30), 10u);
             EXPECT_EQ(f.server.sessions().pending_handshakes(), 1u + 10);
         }},
        {"first contacts beyond what all may send",
         // The witness's handshake takes a few; then two a second, as the
         // other client gets in.
         only(&rtmfp_handshake_limits::datagrams, {2, 22}),
         {},
         [](flood_fixture& f) {
             test_client one(f.server.endpoint(), from_address("127.0.0.2"));
             test_client two(f.server.endpoint(), from_address("127.0.0.3"));
             const std::size_t got = f.flood(one, 30) + f.flood(two, 30);
             // With a refill of 2 per second the count depends on elapsed time, so only bounds are
             // checked: at least the bucket's worth after the witness, and fewer than all 60.
             EXPECT_GE(got, 10u);
             EXPECT_LT(got, 60u);
         }},
        {"key exchanges beyond an address's rate",
         only(&rtmfp_handshake_limits::key_exchanges_per_address, {0, 2}),
         {},
         [](flood_fixture& f) {
             test_client flooder(f.server.endpoint(), from_address("127.0.0.2"));
             std::vector<bytes> cookies;
             for (std::uint32_t n = 1; n <= 4; ++n) {
                 cookies.push_back(cookie_for(flooder, tag_of(n)));
             }
             for (const bytes& cookie : cookies) {
                 flooder.send_handshake({key_exchange_for(flooder, cookie)});
             }
             f.sync();
             flooder.receive();
             // Room for two key exchanges per address: two of four are answered and two sessions
             // exist.
             EXPECT_EQ(flooder.count_chunks(key_exchange_reply), 2u);
             EXPECT_EQ(f.server.sessions().sessions_of(ip::make_address("127.0.0.2")), 2);
             // A key exchange answered already is answered again, uncounted.
             flooder.send_handshake({key_exchange_for(flooder, cookies[0])});
             // A repeat of an answered exchange is answered again without using the address's
             // allowance.
             EXPECT_TRUE(wait_for_chunks(flooder, key_exchange_reply, 3));
         }},
        {"pending handshakes of busy addresses",
         no_rates(),
         {.max_count = 24, .max_per_address_when_busy = 4},
         [](flood_fixture& f) {
             // The witness's handshake, answered, holds one place. Beyond
             // twelve the room is short, and an address holding four
             // unanswered gets no more.
             test_client first(f.server.endpoint(), from_address("127.0.0.2"));
             test_client second(f.server.endpoint(), from_address("127.0.0.3"));
             // The witness holds one place of 24. first fills twelve, reaching thirteen, past
             // half, after which an address already holding four gets no more.
             EXPECT_EQ(f.flood(first, 20), 12u);
             // second, under that busy rule, gets four.
             EXPECT_EQ(f.flood(second, 20), 4u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flood_fixture fixture(c.handshakes, c.pending);
        ASSERT_TRUE(fixture.witness.connect());
        c.flood(fixture);
        netconnection_client legitimate(fixture.server.endpoint());
        EXPECT_TRUE(legitimate.connect()) << "a client of another address";
    }
}

// --- Hostile datagrams -----------------------------------------------------

// 36 random bytes addressed to `session_id`.
bytes addressed_to(std::uint32_t session_id, std::uint32_t seed) {
    bytes datagram = random_bytes_of(36, seed);
    // Sets the first four bytes so that XOR-ing the first three 32-bit words gives session_id; for
    // session 0, the first word equals the XOR of the next two.
    for (int i = 0; i < 4; ++i) {
        datagram[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(
            (session_id >> (24 - 8 * i)) ^ datagram[4 + i] ^ datagram[8 + i]);
    }
    return datagram;
}

TEST(RtmfpServerHostileDatagrams, AreDroppedAndTheServerGoesOn) {
    // One server thread, so a datagram that blocked it would stop the connect that follows.
    test_server server({.threads = 1});
    test_client sender(server.endpoint());
    bytes p_minus_1 = group_prime;
    // The prime's last byte is FF, so subtracting one gives FE with no borrow.
    p_minus_1.back() -= 1;

    const struct {
        const char* name;
        std::function<std::vector<bytes>()> make;
        // On the main port; the port-1 socket answers nothing.
        std::size_t answers = 0;
    } cases[] = {
        {"short and long datagrams",
         [] {
             std::vector<bytes> datagrams;
             // Sizes around the short and long bounds the server accepts; 65507 is the largest UDP
             // payload over IPv4.
             for (const std::size_t size : {19, 21, 1205, 1304, 2000, 65507}) {
                 datagrams.push_back(random_bytes_of(size, static_cast<std::uint32_t>(size)));
             }
             return datagrams;
         }},
        {"a first contact with 16 bytes more than a block",
         [&] {
             // Whole, the first 1204 bytes would be a valid datagram.
             bytes datagram = sender.handshake_datagram(
                 {test_client::first_contact(std::string(1160, 'u'), tag_of(4))});
             // 1204 bytes, then 16 bytes of 0xFF appended, making 1220.
             EXPECT_EQ(datagram.size(), 1204u);
             datagram.insert(datagram.end(), 16, 0xFF);
             return std::vector<bytes>{datagram};
         }},
        {"unknown session ids",
         [] {
             return std::vector<bytes>{addressed_to(0x7FFF1234, 1), addressed_to(0xFFFFFFFF, 2)};
         }},
        {"random bytes to session 0",
         [] {
             return std::vector<bytes>{addressed_to(0, 3), addressed_to(0, 4)};
         }},
        {"a wrong checksum",
         [&] {
             bytes datagram =
                 sender.handshake_datagram({test_client::first_contact(app_url, tag_of(1))});
             // Flipping one bit of byte 10 leaves an otherwise well-formed handshake datagram that
             // must not be answered.
             datagram[10] ^= 0x01;
             return std::vector<bytes>{datagram};
         }},
        {"a key exchange for a cookie never given",
         [&] {
             return std::vector<bytes>{
                 sender.handshake_datagram({key_exchange_for(sender, fill(64, 0xC0))})};
         }},
        {"a key exchange with another address's cookie",
         [&] {
             test_client elsewhere(server.endpoint(), from_address("127.0.0.3"));
             return std::vector<bytes>{sender.handshake_datagram(
                 {key_exchange_for(sender, cookie_for(elsewhere, tag_of(2)))})};
         }},
        {"client keys 0, 1, p - 1 and p",
         [&] {
             test_client helper(server.endpoint());
             const bytes cookie = cookie_for(helper, tag_of(3));
             std::vector<bytes> datagrams;
             // 0, 1, p − 1 and p are all refused as client public keys, even with a valid cookie.
             for (const bytes& key : {hex("00"), hex("01"), p_minus_1, group_prime}) {
                 datagrams.push_back(
                     sender.handshake_datagram({key_exchange_for(sender, cookie, key)}));
             }
             return datagrams;
         }},
        {"ten first contacts in one datagram",
         [&] {
             std::vector<bytes> chunks;
             for (std::uint32_t n = 0; n < 10; ++n) {
                 chunks.push_back(test_client::first_contact(app_url, tag_of(100 + n)));
             }
             return std::vector<bytes>{sender.handshake_datagram(chunks)};
         },
         1},
        {"datagrams for a closed session",
         [&] {
             netconnection_client closed(server.endpoint());
             EXPECT_TRUE(closed.connect());
             // The closed session's own ping datagrams must be dropped.
             closed.client().send_chunks({test_client::chunk(0x4C, {})});
             EXPECT_TRUE(closed.wait_for_end());
             return std::vector<bytes>{closed.client().datagram({test_client::ping()}),
                                       closed.client().datagram({test_client::ping()})};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<bytes> datagrams = c.make();
        // Each case goes to the main port and to the NAT-detection port.
        for (const udp_endpoint& to : {server.endpoint(), server.detect_nat_endpoint()}) {
            sender.set_server(to);
            for (const bytes& datagram : datagrams) {
                sender.send_datagram(datagram);
            }
        }
        netconnection_client next(server.endpoint());
        EXPECT_TRUE(next.connect()) << "a client connects after them";
        // When no answer is expected the wait is 0 ms, otherwise up to 5 s; the number received
        // must match exactly.
        EXPECT_EQ(sender.receive(std::chrono::milliseconds(c.answers == 0 ? 0 : 5000)), c.answers);
    }
}

TEST(RtmfpHandshake, RefusedClientKeysLeaveTheCookieUsable) {
    test_server server({.threads = 1});
    test_client c(server.endpoint());
    const bytes cookie = cookie_for(c, tag_of(1));
    bytes p_minus_1 = group_prime;
    p_minus_1.back() -= 1;
    // Each refused key leaves the cookie unused, so the valid exchange afterwards still gets the
    // one answer and makes the one session.
    for (const bytes& key : {hex("00"), hex("01"), p_minus_1, group_prime}) {
        c.send_handshake({key_exchange_for(c, cookie, key)});
    }
    c.send_handshake({key_exchange_for(c, cookie)});
    ASSERT_TRUE(wait_for_chunks(c, key_exchange_reply, 1));
    EXPECT_EQ(c.count_chunks(key_exchange_reply), 1u);
    EXPECT_EQ(server.sessions().session_count(), 1u);
}

// --- Load and stop -----------------------------------------------------------

constexpr int many_clients = 64;

// Many client threads: each looks at its timers less often and resends
// later, so that a slow machine is not flooded with copies.
client_options calm() {
    client_options options;
    options.poll_interval = std::chrono::milliseconds(10);
    options.resend_after = std::chrono::milliseconds(200);
    return options;
}

// The server's own timer runs: packets lost under the load are sent again
// at its ticks, as they would be in service.
const server_setup loaded{.options = {.tick_timer = true}, .threads = 4};

TEST(RtmfpServerLoad, ManyClientsHandshakeAndCallAtOnce) {
    // Four server threads with the tick timer on.
    test_server server(loaded);
    std::atomic<int> done{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int i = 0; i < many_clients; ++i) {
        // 64 threads run the same sequence, and each stops at the first step that fails.
        threads.emplace_back([&] {
            netconnection_client c(server.endpoint(), calm());
            const char* failed = nullptr;
            if (!c.connect()) {
                // A client that holds a session got through the handshake and failed at connect;
                // one without a session failed in the handshake.
                failed = c.client().has_session() ? "connect" : "handshake";
            } else if (!c.call(set_peer_info({"10.0.0.1:1000"}))) {
                failed = "setPeerInfo";
            } else if (c.call(command_message("createStream", 2, amf0_null_value())) !=
                       create_stream_failed(2, "Not allow to create stream")) {
                failed = "createStream";
            } else if (!c.call(stat_call(3))) {
                failed = "stat";
            }
            if (!failed) {
                ++done;
                return;
            }
            // Failures are gathered under a mutex and printed with the final check, along with
            // whether each session ended.
            std::lock_guard lock(failures_mutex);
            failures.push_back(std::string(failed) +
                               (c.client().session_ended() ? " (session ended)" : ""));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(done, many_clients) << ::testing::PrintToString(failures);
    // Every client's connect reached the application.
    EXPECT_EQ(server.events().connects.size(), std::size_t{many_clients});
}

TEST(RtmfpServerLoad, StopWhileClientsSendTellsEachOfThem) {
    test_server server(loaded);
    std::atomic<int> tried{0};
    std::atomic<int> connected{0};
    std::atomic<int> told{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < many_clients; ++i) {
        threads.emplace_back([&] {
            netconnection_client c(server.endpoint(), calm());
            const bool in = c.connect();
            connected += in ? 1 : 0;
            ++tried;
            if (!in) {
                return;
            }
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            // Sends stats until the server ends the session, giving up after 30 s.
            for (double n = 2;
                 !c.client().session_ended() && std::chrono::steady_clock::now() < give_up; ++n) {
                c.send(stat_call(n));
                c.client().pump(c.client().options().poll_interval);
            }
            told += c.client().session_ended() ? 1 : 0;
        });
    }
    // Each connect ends within its own time limits.
    while (tried < many_clients) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(connected, many_clients);
    // stop is called twice; the checks that follow expect the same outcome as after one call.
    server.server().stop();
    server.server().stop();
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Every connected client saw its session end before its loop gave up.
    EXPECT_EQ(told, connected.load()) << "each was told the session ended";
    server.server().join();
    // After join, the server's pool reports nothing outstanding, and each connected session counts
    // as one disconnect.
    EXPECT_EQ(server.server().pool().outstanding(), 0u);
    EXPECT_EQ(server.events().disconnects, connected.load());
}

}  // namespace
