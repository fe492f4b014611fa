/*
 * Tests an RTMFP server session by driving it with a scripted test client through a stepped
 * harness. The client seals chunks into datagrams, `exchange()` delivers them and collects the
 * replies, and `host.locked` reads the session's recorded streams, flows and errors under the
 * host's lock. The cases cover chunk parsing rules and limits, header forms with timestamp and
 * echo, keep-alive and timeout via `tick`, a single session end on repeated close, and
 * punch-request introductions. They also cover address migration gated by a nonce check, and the
 * bounded queue that serializes decoding across threads. Helpers turn received 0x51 and 0x0F
 * chunks into plain values for comparison.
 */
#include "rtmfp/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtmfp/tests/session_host.hpp"
#include "rtmfp/tests/test_bytes.hpp"
#include "rtmfp/tests/test_client.hpp"

namespace {

using namespace rtmfp_test;
namespace ip = boost::asio::ip;

// Stream id under which the session files the flow opened with signature 00 47 43, as the NetGroup
// case checks; it cannot collide with the ids 0, 5 and 200 the other cases use.
constexpr std::uint32_t netgroup = 0xFFFFFFFF;

// (flow, cumulative sequence) of every 0x51 the client got.
std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_received(const test_client& client) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> acks;
    for (const received_packet& packet : client.packets()) {
        for (const received_chunk& c : packet.chunks) {
            if (c.type == 0x51) {
                rtmfp_packet_reader in(c.body.data(), static_cast<std::uint32_t>(c.body.size()));
                // Read order follows the chunk body: flow, buffer space, then cumulative sequence,
                // each a VLU.
                const std::uint32_t flow = rtmfp_read_vlu(in);
                // The buffer space is checked here rather than returned, so every ack a case
                // receives must advertise 0x3F.
                EXPECT_EQ(rtmfp_read_vlu(in), 0x3Fu) << "the server's buffer space";
                acks.emplace_back(flow, rtmfp_read_vlu(in));
            }
        }
    }
    return acks;
}

std::vector<std::uint32_t> stream_ids(stepped_session& s) {
    // Only the four ids the cases use are probed, in this order, so a stream under any other id
    // would not show, and expectations such as {5, 200} depend on the probe order.
    return s.host.locked([](test_session& session) {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id : {0u, 5u, 200u, netgroup}) {
            if (session.find_stream(id)) {
                ids.push_back(id);
            }
        }
        return ids;
    });
}

std::vector<bytes> data_of(stepped_session& s, std::uint32_t stream) {
    // The lambda returns by value, so the data is copied out while the lock is held, and the
    // caller compares it without the lock.
    return s.host.locked([&](test_session& session) { return session.record_of(stream).data; });
}

std::vector<std::string> errors_of(stepped_session& s) {
    return s.host.locked([](test_session& session) { return session.errors(); });
}

// Opens flow `flow` to the NetConnection with a one-byte data message.
bytes open_netconnection_flow(std::uint32_t flow) {
    // Sequence 1 with the signature 00 54 43 04 followed by stream id 0, the id under which
    // `data_of` and `stream_ids` find the NetConnection.
    return test_client::user_data(0x00, flow, 1, 1, hex("00 54 43 04 00"), hex("04"));
}

bytes open_netstream_flow(std::uint32_t flow, std::uint32_t stream) {
    // The stream id is appended as a VLU: for example, 200 is 1×128 + 72 and encodes as 81 48, the
    // bytes the two-stream case writes by hand.
    return test_client::user_data(0x00, flow, 1, 1,
                                  cat(hex("00 54 43 04"), test_client::vlu(stream)), hex("04"));
}

// The chunks of each datagram a case sends.
using datagram_list = std::vector<std::vector<bytes>>;

// Flows 1 to `count`, each opening the NetConnection.
datagram_list opening_flows(std::uint32_t count) {
    datagram_list datagrams;
    for (std::uint32_t flow = 1; flow <= count; ++flow) {
        // One datagram per flow, so each opening is exchanged separately and the limit is reached
        // one flow at a time.
        datagrams.push_back({open_netconnection_flow(flow)});
    }
    return datagrams;
}

// Flows 1 to `count` opening streams 0 to `count` - 1.
datagram_list opening_streams(std::uint32_t count) {
    datagram_list datagrams;
    for (std::uint32_t stream = 0; stream < count; ++stream) {
        // Flow ids start at 1, so stream s rides on flow s + 1; stream 0 is the NetConnection and
        // counts toward the stream total.
        datagrams.push_back({open_netstream_flow(stream + 1, stream)});
    }
    return datagrams;
}

// One row of the ChunkRules table: the datagrams are sent in order with one exchange each, then
// `check` runs, then the loop's generic open-or-closed assertions.
struct chunk_case {
    const char* name;
    datagram_list datagrams;
    // What closed the session; empty while it stays open.
    std::string error;
    // Runs before the generic assertions, so it sees the session just after the last exchange.
    std::function<void(stepped_session&)> check;
};

TEST(RtmfpSession, ChunkRules) {
    const auto no_check = [](stepped_session&) {};
    // The value "closed" makes the loop skip the error comparison; this check asserts instead that
    // the session recorded no error, so the end came from the client's chunk.
    const auto closed_by_peer = [](stepped_session& s) { EXPECT_TRUE(errors_of(s).empty()); };
    const chunk_case cases[] = {
        {"a first chunk 0x11", datagram_list{{hex("11 00 03 00 04 62")}},
         "Invalid block data compact command", no_check},
        {"0x11 continues the 0x10 before it with the next sequence number",
         datagram_list{{hex("10 00 0D 80 01 01 01 05 00 54 43 04 00 00 04 61"),
                        hex("11 00 03 00 04 62"), hex("11 00 03 00 04 63")}},
         "",
         [](stepped_session& s) {
             // The 0x10 opens flow 1 at sequence 1 on stream 0, and each 0x11 carries only its
             // data, taking sequences 2 and 3 in turn; the lone 0x11 of the first case has nothing
             // to continue and closes the session.
             EXPECT_EQ(data_of(s, 0),
                       (std::vector<bytes>{hex("04 61"), hex("04 62"), hex("04 63")}));
             // One acknowledgement, of the last fragment.
             EXPECT_EQ(acks_received(s.client),
                       (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}}));
         }},
        {"0x10 without options for an unknown flow",
         datagram_list{{hex("10 00 06 00 07 01 01 04 61")}}, "",
         [](stepped_session& s) {
             // With flag byte 00 the chunk carries no signature, so flow 7 is never opened; its
             // data goes nowhere and earns no ack.
             EXPECT_TRUE(stream_ids(s).empty());
             EXPECT_TRUE(s.client.packets().empty()) << "not acknowledged";
         }},
        {"signature 00 47 43: the NetGroup stream",
         datagram_list{{hex("10 00 0B 80 01 01 01 03 00 47 43 00 04 61")}}, "",
         [](stepped_session& s) {
             // The 00 47 43 signature needs no stream id; the data byte pair after the option
             // terminator lands on the netgroup stream.
             EXPECT_EQ(stream_ids(s), std::vector<std::uint32_t>{netgroup});
             EXPECT_EQ(data_of(s, netgroup), std::vector<bytes>{hex("04 61")});
         }},
        {"signature 00 54 43 04 and a stream id",
         datagram_list{{hex("10 00 0D 80 01 01 01 05 00 54 43 04 05 00 04 61")},
                       {hex("10 00 0E 80 02 01 01 06 00 54 43 04 81 48 00 04 62")}},
         "",
         [](stepped_session& s) {
             // The first datagram opens stream 5 on flow 1, the second stream 200 (VLU 81 48) on
             // flow 2.
             EXPECT_EQ(stream_ids(s), (std::vector<std::uint32_t>{5, 200}));
             EXPECT_EQ(data_of(s, 200), std::vector<bytes>{hex("04 62")});
             // Each stream got an out flow of its own.
             EXPECT_EQ(
                 s.host.locked([](test_session& session) { return session.out_flow_count(); }), 2u);
         }},
        {"a signature of four bytes",
         datagram_list{{hex("10 00 0C 80 01 01 01 04 00 54 43 04 00 04 61")}}, "Unknown flow type",
         no_check},
        {"signature 00 54 43 05",
         datagram_list{{hex("10 00 0D 80 01 01 01 05 00 54 43 05 00 00 04 61")}},
         "Unknown flow type", no_check},
        {"a chunk cut short", datagram_list{{hex("10 00 02 80 01")}}, "Packet eof", no_check},
        // Four bytes that all ask for more: beyond what a VLU can carry back.
        {"a flow id too large to acknowledge",
         datagram_list{{hex("10 00 10 80 FF FF FF FF 01 01 05 00 54 43 04 00 00 04 61")}},
         "Invalid flow id", no_check},
        {"256 flows", opening_flows(256), "",
         [](stepped_session& s) {
             // 256 open flows are accepted; the next case shows that the 257th closes the session
             // with "Too many flows".
             EXPECT_EQ(s.host.locked([](test_session& session) { return session.in_flow_count(); }),
                       256u);
         }},
        {"the 257th flow", opening_flows(257), "Too many flows", no_check},
        {"128 streams", opening_streams(128), "",
         [](stepped_session& s) {
             // 128 streams, the NetConnection included, are accepted; stream 128 (the 129th)
             // closes the session.
             EXPECT_EQ(s.host.locked([](test_session& session) { return session.stream_count(); }),
                       128u);
         }},
        {"the 129th stream", opening_streams(129), "Too many streams", no_check},
        {"0x0C", datagram_list{{hex("0C 00 00")}}, "closed", closed_by_peer},
        {"0x18", datagram_list{{hex("18 00 00")}}, "closed", closed_by_peer},
        {"0x4C", datagram_list{{hex("4C 00 00")}}, "closed", closed_by_peer},
        {"a ping with a body", datagram_list{{hex("01 00 03 AA BB CC")}}, "",
         [](stepped_session& s) {
             // One reply packet, marked 0x4E, whose single 0x41 chunk echoes the ping body byte
             // for byte.
             ASSERT_EQ(s.client.packets().size(), 1u);
             const received_packet& reply = s.client.packets().front();
             EXPECT_EQ(reply.marker, 0x4E);
             ASSERT_EQ(reply.chunks.size(), 1u);
             EXPECT_EQ(reply.chunks.front().type, 0x41);
             EXPECT_EQ(reply.chunks.front().body, hex("AA BB CC"));
         }},
        {"an empty ping", datagram_list{{hex("01 00 00")}}, "",
         [](stepped_session& s) {
             // An empty ping still gets its 0x41, with an empty body.
             ASSERT_EQ(s.client.count_chunks(0x41), 1u);
             EXPECT_TRUE(s.client.packets().front().chunks.front().body.empty());
         }},
        {"unknown chunk types are skipped", datagram_list{{hex("7A 00 02 01 02"), hex("01 00 00")}},
         "", [](stepped_session& s) { EXPECT_EQ(s.client.count_chunks(0x41), 1u); }},
    };

    for (const chunk_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case, so no flow, stream or idle state carries over between rows.
        stepped_session s;
        for (const auto& chunks : c.datagrams) {
            s.client.send_chunks(chunks);
            // Exchanging after each datagram keeps the session's handling in the listed order and
            // lets replies to one datagram precede the next.
            s.exchange();
        }
        c.check(s);
        // An open session must not have sent a session end nor logged any error.
        if (c.error.empty()) {
            EXPECT_FALSE(s.session->is_closed());
            EXPECT_EQ(s.client.count_chunks(0x4C), 0u);
            EXPECT_TRUE(errors_of(s).empty());
            continue;
        }
        EXPECT_TRUE(s.session->is_closed());
        EXPECT_EQ(s.client.count_chunks(0x4C), 1u);
        // Peer-ended cases log nothing, which `closed_by_peer` has already checked.
        if (c.error != "closed") {
            EXPECT_EQ(errors_of(s), std::vector<std::string>{c.error});
        }
        // Closing tears down every stream and every in and out flow, whatever the case opened.
        EXPECT_EQ(stream_ids(s), std::vector<std::uint32_t>{});
        EXPECT_EQ(s.host.locked([](test_session& session) {
            return session.in_flow_count() + session.out_flow_count();
        }),
                  0u);
        // Nothing more: neither for another datagram nor for another close.
        s.client.send_chunks({hex("01 00 00")});
        s.exchange();
        // A second close on an already closed session must not emit another 0x4C.
        s.session->close();
        s.exchange();
        EXPECT_EQ(s.client.count_chunks(0x4C), 1u);
        // The ping sent after the close got no answer.
        EXPECT_EQ(s.client.count_chunks(0x41), 0u);
    }
}

TEST(RtmfpSession, ReadsPacketsWithAndWithoutTimestampAndEcho) {
    stepped_session s;
    // The four combinations of the optional timestamp and echo header fields.
    const struct {
        bool timestamp;
        bool echo;
    } forms[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& form : forms) {
        // A ping with the one-byte body 07 in each header form; each must be parsed and answered.
        s.client.send_chunks({hex("01 00 01 07")},
                             test_client::header_fields{form.timestamp, form.echo});
        s.exchange();
    }
    EXPECT_EQ(s.client.count_chunks(0x41), 4u);
    EXPECT_FALSE(s.session->is_closed());

    // The echo of a packet without a timestamp is still the last one seen.
    s.client.send_chunks({hex("01 00 00")}, test_client::header_fields{true, false});
    s.exchange();
    // The time taken from the stamped packet just sent.
    const std::uint16_t stamped = s.session->peer_time();
    // No timestamp this time, so `peer_time` has nothing new to take.
    s.client.send_chunks({hex("01 00 00")}, test_client::header_fields{false, false});
    s.exchange();
    EXPECT_EQ(s.session->peer_time(), stamped);
    EXPECT_EQ(s.client.packets().back().echo, stamped);
}

TEST(RtmfpSession, KeepsAliveThenTimesOut) {
    client_options silent;
    // The client never answers, so the idle count only grows and the session reaches its timeout.
    silent.answer_keep_alives = false;
    stepped_session s(silent);
    for (int tick = 1; tick <= 30; ++tick) {
        // Ticks 1 to 30 all leave the session alive.
        EXPECT_TRUE(s.session->tick()) << tick;
        s.exchange();
        // The first keep-alive goes out at tick 15, and the count stays 1 through tick 30, so no
        // second one is sent in that span.
        EXPECT_EQ(s.client.count_chunks(0x01), tick < 15 ? 0u : 1u) << tick;
    }
    const received_packet& keep_alive = s.client.packets().front();
    EXPECT_EQ(keep_alive.marker, 0x4A);
    EXPECT_EQ(s.client.count_chunks(0x4C), 0u);

    // Tick 31 ends the session: `tick` returns false and the exchange carries a 0x4C in a 0x4A
    // packet.
    EXPECT_FALSE(s.session->tick());
    s.exchange();
    EXPECT_EQ(s.client.count_chunks(0x4C), 1u);
    EXPECT_EQ(s.client.packets().back().marker, 0x4A);
    EXPECT_TRUE(s.session->is_closed());
    // Ticking a closed session keeps returning false and sends no second session end.
    EXPECT_FALSE(s.session->tick());
    s.exchange();
    EXPECT_EQ(s.client.count_chunks(0x4C), 1u);
}

TEST(RtmfpSession, AGenuineDatagramStartsTheSilenceAgain) {
    stepped_session s;
    // Twenty ticks pass the point of the first keep-alive; nothing is exchanged until after them.
    for (int tick = 1; tick <= 20; ++tick) {
        ASSERT_TRUE(s.session->tick());
    }
    s.exchange();
    ASSERT_EQ(s.client.count_chunks(0x01), 1u);
    // The client answers the keep-alive.
    s.client.send_chunks({hex("41 00 00")});
    s.exchange();
    // The 0x41 from the client's address resets the idle count to zero.
    EXPECT_EQ(s.session->idle_count(), 0);
    // Thirty ticks from zero stay alive and bring one new keep-alive, as in the timeout test.
    for (int tick = 1; tick <= 30; ++tick) {
        ASSERT_TRUE(s.session->tick()) << tick;
    }
    s.exchange();
    EXPECT_EQ(s.client.count_chunks(0x01), 2u);
    // The next tick is the 31st since the reset and ends the session.
    EXPECT_FALSE(s.session->tick());
}

TEST(RtmfpSession, ClosingTwiceSendsOneSessionEnd) {
    stepped_session s;
    s.client.send_chunks({open_netconnection_flow(1)});
    s.exchange();
    // Stream 0 exists once flow 1 has opened the NetConnection; the pointer is held past the close
    // to inspect it afterwards.
    const auto stream = s.host.locked([](test_session& session) { return session.recording(0); });
    ASSERT_TRUE(stream);

    s.session->close();
    s.session->close();
    s.exchange();
    EXPECT_EQ(s.client.count_chunks(0x4C), 1u);
    EXPECT_TRUE(stream->closed());
    // The closed stream no longer refers to the session.
    EXPECT_FALSE(stream->session()) << "the stream let the session go";
    EXPECT_FALSE(s.session->tick()) << "dead at the next tick";
}

// The address records and tags of the 0x0F chunks the client got.
std::vector<std::pair<rtmfp_address, bytes>> introductions(const test_client& client,
                                                           const rtmfp_peer_id& peer) {
    // Each 0x0F body holds fixed VLUs 0x22 and 0x21, the byte 0x0F, the 32-byte peer id, one
    // address record, and then the tag to the end.
    std::vector<std::pair<rtmfp_address, bytes>> seen;
    for (const received_packet& packet : client.packets()) {
        for (const received_chunk& c : packet.chunks) {
            if (c.type != 0x0F) {
                continue;
            }
            // Every introduction must travel in a packet marked 0x4A.
            EXPECT_EQ(packet.marker, 0x4A);
            rtmfp_packet_reader in(c.body.data(), static_cast<std::uint32_t>(c.body.size()));
            EXPECT_EQ(rtmfp_read_vlu(in), 0x22u);
            EXPECT_EQ(rtmfp_read_vlu(in), 0x21u);
            EXPECT_EQ(in.read_u8(), 0x0F);
            EXPECT_EQ(as_bytes(in.read_bytes(32)), bytes(peer.begin(), peer.end()));
            const rtmfp_address address = rtmfp_read_address(in);
            seen.emplace_back(address, as_bytes(in.read_rest()));
        }
    }
    return seen;
}

TEST(RtmfpSession, PunchRequestsNameThePublicAddressOrRotateBehindOneIp) {
    const auto at = [](const char* address, unsigned short port) {
        return ip::udp::endpoint(ip::make_address(address), port);
    };
    const bytes tag_a = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
    const bytes tag_b = hex("F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF F0");
    const auto record = [](const ip::udp::endpoint& endpoint, bool is_public) {
        return rtmfp_make_address(endpoint, is_public);
    };

    stepped_session s;
    const rtmfp_peer_id peer = s.session->peer_id();

    // Another public IP than our peer's: always the public address.
    const std::vector<ip::udp::endpoint> elsewhere{at("203.0.113.5", 1000), at("10.0.0.2", 2000),
                                                   at("10.0.0.3", 3000)};
    for (int i = 0; i < 2; ++i) {
        s.session->send_punch_request(elsewhere, tag_a);
    }
    s.exchange();
    EXPECT_EQ(introductions(s.client, peer),
              (std::vector<std::pair<rtmfp_address, bytes>>{{record(elsewhere[0], true), tag_a},
                                                            {record(elsewhere[0], true), tag_a}}));

    // Behind the peer's own IP (127.0.0.1): the requester's addresses in
    // turn, from the second, per tag.
    s.client.forget_packets();
    const std::vector<ip::udp::endpoint> behind{at("127.0.0.1", 5555), at("10.0.0.2", 2000),
                                                at("10.0.0.3", 3000)};
    // Four requests with tag_a walk the three addresses starting from the second: behind[1],
    // behind[2], behind[0] flagged public, then behind[1] again. tag_b has its own turn and starts
    // at behind[1].
    for (const bytes* tag : {&tag_a, &tag_a, &tag_a, &tag_a, &tag_b}) {
        s.session->send_punch_request(behind, *tag);
    }
    // A requester with one address has nothing to rotate.
    s.session->send_punch_request({behind[0]}, tag_a);
    s.exchange();
    EXPECT_EQ(introductions(s.client, peer),
              (std::vector<std::pair<rtmfp_address, bytes>>{{record(behind[1], false), tag_a},
                                                            {record(behind[2], false), tag_a},
                                                            {record(behind[0], true), tag_a},
                                                            {record(behind[1], false), tag_a},
                                                            {record(behind[1], false), tag_b},
                                                            {record(behind[0], true), tag_a}}));
}

// The bodies of the chunks of a type a client received.
std::vector<bytes> bodies_of(const test_client& client, std::uint8_t type) {
    std::vector<bytes> found;
    for (const received_packet& packet : client.packets()) {
        for (const received_chunk& c : packet.chunks) {
            if (c.type == type) {
                found.push_back(c.body);
            }
        }
    }
    return found;
}

TEST(RtmfpSession, FollowsTheClientOnlyToAnAddressThatAnsweredACheck) {
    stepped_session s;
    std::vector<std::pair<ip::udp::endpoint, ip::udp::endpoint>> moves;
    // Records every move of the peer endpoint so the test can assert when none happened and
    // exactly which one did.
    s.session->set_on_address_changed(
        [&](rtmfp_session&, const ip::udp::endpoint& before, const ip::udp::endpoint& now) {
            moves.emplace_back(before, now);
        });
    const ip::udp::endpoint first = s.client.local_endpoint();
    client_options silent;
    silent.answer_keep_alives = false;

    // A forgery from another port: the right session id, a wrong checksum.
    test_client forger(s.host.keys_for_client(), s.host.endpoint());
    // Three ticks raise the idle count to 3, so a forgery that reset it would show.
    for (int tick = 0; tick < 3; ++tick) {
        ASSERT_TRUE(s.session->tick());
    }
    bytes forged = forger.datagram({hex("01 00 00")});
    // Flipping a bit of the last byte breaks the checksum while keeping the session id.
    forged.back() ^= 0x01;
    forger.send_datagram(forged);
    s.exchange();
    forger.receive();
    EXPECT_EQ(s.session->idle_count(), 3) << "a forgery is no sign of life";
    EXPECT_TRUE(forger.packets().empty());

    // A copy of a genuine datagram from another port: the copier gets the
    // check (which it cannot answer), the client the answer to its ping.
    test_client copier(s.host.keys_for_client(), s.host.endpoint(), silent);
    // Sealed once and sent twice with identical bytes, first from the client and then from the
    // copier's port.
    const bytes genuine = s.client.datagram({hex("01 00 01 0B")});
    s.client.send_datagram(genuine);
    s.exchange();
    copier.send_datagram(genuine);
    s.exchange();
    copier.receive();
    EXPECT_TRUE(moves.empty());
    EXPECT_EQ(s.session->peer_endpoint(), first);
    EXPECT_EQ(s.session->addresses().front(), first);
    // Both copies of the ping are answered to the client's address, because the copier's port has
    // not answered a check.
    EXPECT_EQ(bodies_of(s.client, 0x41), (std::vector<bytes>{hex("0B"), hex("0B")}));
    ASSERT_EQ(copier.packets().size(), 1u);
    ASSERT_EQ(copier.packets().front().chunks.size(), 1u);
    // The copier receives only a 0x01 carrying a 16-byte nonce; it is built not to answer
    // keep-alives.
    EXPECT_EQ(copier.packets().front().chunks.front().type, 0x01) << "the check, and nothing else";
    const bytes copier_nonce = copier.packets().front().chunks.front().body;
    EXPECT_EQ(copier_nonce.size(), 16u);
    s.client.forget_packets();

    // The client's NAT maps it to another port: the old path serves until
    // the new one has answered the check.
    test_client moved(s.host.keys_for_client(), s.host.endpoint(), silent);
    moved.send_chunks({hex("01 00 01 0A")});
    s.exchange();
    moved.receive();
    EXPECT_TRUE(moves.empty());
    // The moved client's ping is answered on the old path.
    EXPECT_EQ(bodies_of(s.client, 0x41), std::vector<bytes>{hex("0A")});
    const std::vector<bytes> checks = bodies_of(moved, 0x01);
    ASSERT_EQ(checks.size(), 1u);
    // The check sent to the moved port carries a nonce different from the copier's.
    EXPECT_NE(checks.front(), copier_nonce) << "each address gets a nonce of its own";
    // Answers that name another nonce, or come from elsewhere, move nothing.
    moved.send_chunks({test_client::chunk(0x41, copier_nonce)});
    copier.send_chunks({test_client::chunk(0x41, checks.front())});
    s.exchange();
    EXPECT_TRUE(moves.empty());

    // The right nonce from the right port completes the check, and the session switches once.
    moved.send_chunks({test_client::chunk(0x41, checks.front())});
    s.exchange();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves.front().first, first);
    EXPECT_EQ(moves.front().second, moved.local_endpoint());
    EXPECT_EQ(s.session->peer_endpoint(), moved.local_endpoint());
    // The new endpoint also replaces the first entry of the address list.
    EXPECT_EQ(s.session->addresses().front(), moved.local_endpoint());
    s.client.forget_packets();
    moved.forget_packets();
    moved.send_chunks({hex("01 00 01 0C")});
    s.exchange();
    moved.receive();
    s.client.receive();
    // After the switch, replies go only to the new port and none to the old client.
    EXPECT_EQ(bodies_of(moved, 0x41), std::vector<bytes>{hex("0C")})
        << "the answers go to the new port";
    EXPECT_TRUE(s.client.packets().empty());

    // Announced addresses stay behind the public one.
    const std::vector<ip::udp::endpoint> local{{ip::make_address("10.1.1.1"), 4000}};
    // Announced addresses are kept after the observed public one, which stays first, as the next
    // check shows.
    s.session->set_addresses(local);
    moved.send_chunks({hex("01 00 00")});
    s.exchange();
    EXPECT_EQ(s.session->addresses(),
              (std::vector<ip::udp::endpoint>{moved.local_endpoint(), local[0]}));
}

TEST(RtmfpSession, QueuesABoundedNumberOfDatagramsForTheThreadThatDecodes) {
    stepped_session s;
    const auto datagram = [&](std::uint8_t n) {
        // Each datagram holds a ping with body n, so the answers show how many were decoded.
        const bytes sealed = s.client.datagram({test_client::ping({n})});
        // Copied into a block from the host pool so that the pool's outstanding count tracks
        // queued and dropped datagrams.
        block_buffer block(s.host.pool());
        std::copy(sealed.begin(), sealed.end(), block.data());
        block.set_size(static_cast<std::uint32_t>(sealed.size()));
        return block;
    };
    const auto from = s.client.local_endpoint();
    // The first makes this thread the decoding one; the others arrive
    // while it has not begun.
    block_buffer first = datagram(0);
    // `receive` returning false hands the datagram back: the caller becomes the decoding thread
    // and must call `process` on it.
    ASSERT_FALSE(s.session->receive(first, from));
    for (int i = 1; i <= 300; ++i) {
        block_buffer next = datagram(static_cast<std::uint8_t>(i));
        // While the first is undecoded, every later datagram is taken by the session: queued up to
        // `max_queued_datagrams`, the rest dropped with their blocks returned to the pool.
        EXPECT_TRUE(s.session->receive(next, from));
        EXPECT_FALSE(next) << "taken (queued or dropped)";
    }
    EXPECT_EQ(s.host.pool().outstanding(), 1u + rtmfp_session::max_queued_datagrams + 1)
        << "the first, the queued ones and the socket's receive";
    // Processing the first also drains the queue, giving one answer for it plus one per queued
    // datagram.
    s.session->process(std::move(first), from);
    s.exchange();
    EXPECT_EQ(s.client.count_chunks(0x41), 1u + rtmfp_session::max_queued_datagrams);
    // Only the socket's own receive block remains outstanding once the queue is empty.
    EXPECT_EQ(s.host.pool().outstanding(), 1u);
    // Not busy any more: the next one is decoded by its own thread.
    block_buffer later = datagram(0);
    EXPECT_FALSE(s.session->receive(later, from));
}

TEST(RtmfpSession, DatagramsFromManyThreadsAreDecodedOneAtATimeInArrivalOrder) {
    // Datagram n carries a ping with n and the n-th fragment of one flow.
    // The pings are answered in the order the datagrams are decoded, and
    // the flow takes its fragments strictly in sequence: a datagram decoded
    // out of its arrival order shows in both.
    manual_clock clock;
    // The manual clock keeps time still, so only the ticker's calls advance idleness.
    session_host host(host_options{false, clock.function()});
    test_client sealer(host.keys_for_client(), host.endpoint());
    test_client reader(host.keys_for_client(), host.endpoint());
    // The session's peer is the reader, so answers go to the reader while the sealer only builds
    // datagrams.
    std::shared_ptr<test_session> session = host.open(reader.local_endpoint());

    // Fewer datagrams than the session queues, so that none is dropped.
    constexpr int threads = 6;
    constexpr int per_thread = 40;
    const auto number = [](std::uint32_t n) {
        // Big-endian 16-bit counter, used both as the ping body and as the fragment payload after
        // 04.
        return bytes{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    };
    std::mutex arrival;
    std::uint32_t next = 1;
    std::atomic<bool> closed{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                block_buffer datagram(host.pool());
                bool decode_here = false;
                {
                    // Arrival: the order in which the receive path meets
                    // the datagrams.
                    std::lock_guard lock(arrival);
                    // Numbering and `receive` happen under the same lock, so n is exactly the
                    // order of arrival at the session.
                    const std::uint32_t n = next++;
                    // Only datagram 1 carries the signature that opens flow 1 on stream 0; every
                    // later one is fragment n of the same flow.
                    const bytes sealed = sealer.datagram(
                        {test_client::ping(number(n)),
                         test_client::user_data(
                             0x00, 1, n, 1,
                             n == 1 ? std::optional<bytes>(hex("00 54 43 04 00")) : std::nullopt,
                             cat(hex("04"), number(n)))},
                        test_client::header_fields{true, false});
                    std::copy(sealed.begin(), sealed.end(), datagram.data());
                    datagram.set_size(static_cast<std::uint32_t>(sealed.size()));
                    // The decoding itself runs outside the lock, so other senders keep arriving
                    // and are queued meanwhile.
                    decode_here = !session->receive(datagram, reader.local_endpoint());
                }
                if (decode_here) {
                    session->process(std::move(datagram), reader.local_endpoint());
                }
            }
        });
    }
    // Fewer ticks than make a silent session dead: they run beside the
    // decoding without ending it.
    std::thread ticker([&] {
        // The 2 ms sleeps spread twenty ticks over the decoding; the loop stops early once the
        // close is done.
        for (int i = 0; i < 20 && !closed; ++i) {
            session->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Closes while the datagrams come in.
    std::thread closer([&] {
        for (;;) {
            {
                std::lock_guard lock(arrival);
                // Closes after about a third (80) of the 240 datagrams have arrived, so the close
                // overlaps both decoding and arrival.
                if (next > threads * per_thread / 3) {
                    break;
                }
            }
            std::this_thread::yield();
        }
        session->close();
        closed = true;
    });
    std::vector<std::uint32_t> answered;
    const auto read_answers = [&] {
        // `packets()` holds every packet received so far, so the answer list is rebuilt rather
        // than extended.
        reader.receive(std::chrono::milliseconds(1));
        answered.clear();
        for (const received_packet& packet : reader.packets()) {
            for (const received_chunk& c : packet.chunks) {
                if (c.type == 0x41) {
                    answered.push_back(
                        static_cast<std::uint32_t>(c.body.at(0) << 8 | c.body.at(1)));
                }
            }
        }
    };
    while (!closed) {
        read_answers();
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    ticker.join();
    closer.join();
    // Runs any work still pending on the host before the final read.
    host.poll();
    read_answers();

    const std::vector<bytes> messages =
        host.locked([](test_session& s) { return s.record_of(0).data; });
    ASSERT_FALSE(messages.empty());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The recorded messages must be exactly fragments 1, 2, 3 and so on: a gap or swap means a
        // datagram was decoded out of arrival order.
        ASSERT_EQ(messages[i], cat(hex("04"), number(static_cast<std::uint32_t>(i + 1)))) << i;
    }
    ASSERT_FALSE(answered.empty());
    for (std::size_t i = 1; i < answered.size(); ++i) {
        // Strictly increasing answers show the pings were decoded in arrival order.
        ASSERT_LT(answered[i - 1], answered[i]) << i;
    }
    // No ping may be answered beyond the last fragment the flow accepted.
    EXPECT_LE(answered.back(), messages.size()) << "a datagram decoded but its fragment refused";
    // The close emitted exactly one session end despite the concurrent ticks and datagrams.
    EXPECT_EQ(reader.count_chunks(0x4C), 1u);

    // Drops this reference before shutdown so that, once the host shuts down, every pool block has
    // been returned.
    session.reset();
    host.shutdown();
    EXPECT_EQ(host.pool().outstanding(), 0u);
}

}  // namespace
