// The streams of a server session through a running server: NetGroups,
// NetStreams with an application's handlers and sinks, and NAT detection
// with the retry and the deadline in the test's hands.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_support.hpp"
#include "rtmfp/netgroup_stream.hpp"
#include "rtmfp/server.hpp"
#include "rtmfp/server_netstream.hpp"
#include "rtmfp/tests/server_harness.hpp"
#include "rtmfp/tests/test_bytes.hpp"
#include "rtmfp/tests/test_client.hpp"

namespace {

using namespace rtmfp_test;
using namespace std::chrono_literals;
using platform::testing::eventually;
namespace ip = boost::asio::ip;

constexpr std::uint8_t punch_request = 0x0F;

// Timers that fire when the test says.
class manual_timers : public rtmfp_timers {
  public:
    // Only records the callback with its delay under the lock; nothing runs until a test calls
    // fire with exactly the same delay, so the server's NAT retry and deadline wait on the test.
    void after(std::chrono::milliseconds delay, std::function<void()> due) override {
        std::lock_guard lock(mutex_);
        pending_.push_back({delay, std::move(due)});
    }

    // Fires the timers set so far for `delay`; how many.
    std::size_t fire(std::chrono::milliseconds delay) {
        // Matching callbacks are moved out under the lock and run only after it is released, so a
        // callback that sets a new timer through after does not block on the same mutex; timers
        // set while firing stay pending for a later call.
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            // Only exact matches are taken: fire(500ms) leaves a pending 2000ms timer where it is,
            // and erase keeps the others in their order.
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->delay == delay) {
                    due.push_back(std::move(it->due));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& call : due) {
            call();
        }
        // The count lets a test assert how many timers of that delay were outstanding, such as
        // exactly one retry with fire(500ms) == 1u, or none with 0u.
        return due.size();
    }

  private:
    struct timer {
        std::chrono::milliseconds delay;
        std::function<void()> due;
    };
    // Guards pending_, since after is called from server threads while fire runs on the test
    // thread.
    std::mutex mutex_;
    std::vector<timer> pending_;
};

// What the application saw of its streams.
struct stream_record {
    struct play {
        std::string name;
        double start = 0;
        double duration = 0;
        bool reset = true;
        // Defaulted equality compares all four fields, so EXPECT_EQ on plays also checks the
        // values the server filled in for missing arguments, such as duration -1 and reset false
        // for a bare play.
        bool operator==(const play&) const = default;
    };
    std::vector<play> plays;
    std::vector<std::string> publishes;
    std::vector<std::string> other_commands;
    // Incremented once per on_close the handler receives.
    int closes = 0;
    // "audio 7 aabb", "video ..."
    std::vector<std::string> media;
    // Counted in the sink's destructor, so it rises only when the server destroys a sink that was
    // handed to it.
    int sinks_released = 0;
};

// Every read and write of the record goes through locked, because handlers and sinks run on server
// threads while the test thread reads the same record.
class recorder {
  public:
    // Runs f on the record while holding the mutex and returns whatever f returns; the record must
    // not be used outside f, since the lock is gone once f returns.
    template <class F>
    auto locked(F&& f) {
        std::lock_guard lock(mutex_);
        return f(record_);
    }

  private:
    std::mutex mutex_;
    stream_record record_;
};

// Turns an amf0 string into a std::string so the record keeps its own text.
std::string text_of(const amf0_string& value) {
    return value.value.str();
}

class recording_sink : public rtmfp_media_sink {
  public:
    explicit recording_sink(recorder& record) : record_(record) {}
    ~recording_sink() override {
        record_.locked([](stream_record& r) { return ++r.sinks_released; });
    }
    void on_video(std::uint32_t time, const std::uint8_t* b, std::uint32_t length) override {
        add("video", time, b, length);
    }
    void on_audio(std::uint32_t time, const std::uint8_t* b, std::uint32_t length) override {
        add("audio", time, b, length);
    }

  private:
    void add(const char* kind, std::uint32_t time, const std::uint8_t* b, std::uint32_t length) {
        // An entry is the kind, the time in decimal and then the raw payload: audio at time 7 with
        // payload "aa" becomes "audio 7 aa".
        std::string entry = std::string(kind) + " " + std::to_string(time) + " ";
        // The payload is appended by length, so bytes that are not text go into the entry as they
        // are.
        entry.append(reinterpret_cast<const char*>(b), length);
        record_.locked([&](stream_record& r) {
            r.media.push_back(entry);
            return 0;
        });
    }
    recorder& record_;
};

// Takes every play and publish: a play marks the stream playing, a publish
// marks it publishing and attaches a sink.
class recording_handler : public rtmfp_netstream_handler {
  public:
    // Holds references only: the recorder lives in the stream_application and must outlive the
    // handler, and the stream is the one the handler was added to.
    recording_handler(rtmfp_server_netstream& stream, recorder& record)
        : stream_(stream), record_(record) {}

    // Records the play and switches the stream to playing; returning true accepts it. Arguments
    // the client left out arrive already filled in, as the bare play recorded as {"first", 0, -1,
    // false} shows.
    bool on_play(const amf0_string& name, double start, double duration, bool reset) override {
        record_.locked([&](stream_record& r) {
            r.plays.push_back({text_of(name), start, duration, reset});
            return 0;
        });
        stream_.set_mode(rtmfp_server_netstream::playing);
        return true;
    }
    // Records name and type joined by a space, for example "live record", switches to publishing
    // and hands the server a fresh recording_sink as a unique_ptr; the sink's destructor later
    // marks its release.
    bool on_publish(const amf0_string& name, const amf0_string& type) override {
        record_.locked([&](stream_record& r) {
            r.publishes.push_back(text_of(name) + " " + text_of(type));
            return 0;
        });
        stream_.set_mode(rtmfp_server_netstream::publishing);
        stream_.add_sink(std::make_unique<recording_sink>(record_));
        return true;
    }
    bool on_pause(bool pause, double time) override {
        // Recorded as "pause", the flag as 1 or 0, then the time cut to an int: pause true at 1500
        // gives "pause 1 1500".
        return note(std::string("pause ") + (pause ? "1 " : "0 ") + std::to_string(int(time)));
    }
    bool on_seek(double time) override { return note("seek " + std::to_string(int(time))); }
    void on_close() override {
        record_.locked([](stream_record& r) { return ++r.closes; });
    }

  private:
    // Pause and seek share this path: the text goes into other_commands and the command is
    // accepted.
    bool note(const std::string& what) {
        record_.locked([&](stream_record& r) {
            r.other_commands.push_back(what);
            return 0;
        });
        return true;
    }
    rtmfp_server_netstream& stream_;
    recorder& record_;
};

// Accepts every connect; gives NetStreams the recording handler; groups
// meet under "app/" and their id, except ids that begin with 0xEE.
class stream_application : public rtmfp_server_handler {
  public:
    // Each connect registers its own connection object under key 0 on that session; all of them
    // share the application's one recorder.
    bool on_connect(const std::shared_ptr<rtmfp_server_session>& session, amf0_object&,
                    buffer_reader&) override {
        session->add_connection_handler(0, std::make_unique<connection>(record_));
        return true;
    }
    void on_disconnect(const std::shared_ptr<rtmfp_server_session>&) override {}

    recorder& record() { return record_; }

  private:
    class connection : public rtmfp_connection_handler {
      public:
        explicit connection(recorder& record) : record_(record) {}
        void on_stream_created(const std::shared_ptr<rtmfp_netstream>& stream) override {
            // Only server NetStreams get the recording handler; any other kind of stream is left
            // without one.
            if (auto* netstream = dynamic_cast<rtmfp_server_netstream*>(stream.get())) {
                netstream->add_handler(0, std::make_unique<recording_handler>(*netstream, record_));
            }
        }
        void on_stream_deleted(const std::shared_ptr<rtmfp_netstream>&) override {}
        // Every id gets the key "app/" plus the raw id bytes, but the return value decides whether
        // the join goes ahead: false when the first byte is 0xEE, true for every other first byte
        // and for the empty id, which is tested first so group_id[0] is not taken from an empty
        // string.
        bool resolve_group_name(const std::string& group_id, std::string& group_key) override {
            group_key = "app/" + group_id;
            return group_id.empty() || static_cast<std::uint8_t>(group_id[0]) != 0xEE;
        }
        // Every call is accepted and nothing is recorded.
        bool on_call(light_string, double, amf0_based&, buffer_reader&) override { return true; }

      private:
        recorder& record_;
    };

    // The one record shared by all connections, handlers and sinks of this application, alive as
    // long as the application.
    recorder record_;
};

struct fixture_setup {
    // allow_create_stream is set so createStream succeeds in the NetStream tests; other limits
    // keep their defaults unless a test passes its own.
    rtmfp_server_limits limits{.allow_create_stream = 1};
    std::size_t threads = 2;
};

// A server with the stream application and manual NAT timers.
class stream_server {
  public:
    // The server listens on loopback port 0, so the system picks a free port; its tick timer is
    // off and its timers are the manual ones, so NAT retries and deadlines happen only when a test
    // calls fire.
    explicit stream_server(fixture_setup setup = {})
        : timers_(std::make_shared<manual_timers>()),
          application_(std::make_shared<stream_application>()),
          server_({udp_endpoint(ip::make_address("127.0.0.1"), 0)}, 0, 0, setup.limits,
                  {.tick_timer = false, .timers = timers_}) {
        // Registered before start, so the first connect already finds the application.
        server_.sessions().add_handler(0, application_);
        server_.start(setup.threads);
    }
    // Waits for the server's threads before the members are destroyed.
    ~stream_server() { server_.join(); }

    // The first bound address; at(0) throws if the server has none, which stops the test rather
    // than sending to nowhere.
    udp_endpoint endpoint() const { return server_.local_endpoints().at(0); }
    udp_endpoint detect_nat_endpoint() const { return server_.detect_nat_endpoints().at(0); }
    rtmfp_server_netgroups& netgroups() { return *server_.state().netgroups; }
    manual_timers& timers() { return *timers_; }
    recorder& record() { return application_->record(); }
    // Looks the session up by the id the client learned in its handshake, to inspect server-side
    // state such as nat_type.
    std::shared_ptr<rtmfp_server_session> session_of(netconnection_client& c) {
        return server_.sessions().find_session(c.server_session_id());
    }

  private:
    std::shared_ptr<manual_timers> timers_;
    std::shared_ptr<stream_application> application_;
    rtmfp_server server_;
};

// The value preceded by its length as a vlu, the length-prefixed form that probe_answer uses for
// the tag and the cookie.
bytes vlu_bytes(const bytes& value) {
    return cat(test_client::vlu(static_cast<std::uint32_t>(value.size())), value);
}

// --- NetGroups -----------------------------------------------------------------

// A NetGroup stream that waits for the NetConnection to answer a stat:
// then everything sent before it has been handled.
class group_member : public netgroup_member {
  public:
    explicit group_member(netconnection_client& c) : netgroup_member(c), c_(c) {}
    // ASSERT_TRUE inside this helper returns only from settle, so the calling test carries on
    // after a failed stat.
    void settle() { ASSERT_TRUE(c_.call(stat_call(50))); }

  private:
    netconnection_client& c_;
};

// The group the NetGroup and NAT tests join; group_key_of gives the key the server keeps it under.
const char* const specifier = "G:0101010200010e";

std::string group_key_of(const std::string& text) {
    // Parses the specifier, takes its group id and prefixes "app/", the same form
    // resolve_group_name produces, so tests can query netgroups with the server's own key.
    return "app/" + rtmfp_group_id(parse_group_specifier(text));
}

// GCC 12 takes the comparison of two lists of byte vectors below for a
// memcmp past their ends (-Wstringop-overread); each vector compares its
// own size first.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
TEST(RtmfpNetGroup, MembersOfAGroupLearnEachOther) {
    stream_server server;
    netconnection_client a(server.endpoint()), b(server.endpoint()), c(server.endpoint());
    ASSERT_TRUE(a.connect() && b.connect() && c.connect());
    group_member ga(a), gb(b), gc(c);

    // The first joiner finds an empty group, so its member list stays empty.
    ga.join_by_specifier(specifier);
    ga.settle();
    EXPECT_TRUE(ga.members().empty());
    // The same group by its id.
    const std::string id = rtmfp_group_id(parse_group_specifier(specifier));
    // join_by_id sends the raw id bytes; since it is the specifier's id, b lands in a's group.
    gb.join_by_id(bytes(id.begin(), id.end()));
    ASSERT_TRUE(b.client().run_until([&] { return gb.members().size() == 1; }, 5s));
    EXPECT_EQ(gb.members(), std::vector<bytes>{peer_id_bytes(a.client())});
    // Specifiers that differ only after the separator name one group.
    gc.join_by_specifier("G:01010102000216ff");
    // c must learn both earlier members, a and b.
    ASSERT_TRUE(c.client().run_until([&] { return gc.members().size() == 2; }, 5s));
    std::vector<bytes> expected{peer_id_bytes(a.client()), peer_id_bytes(b.client())};
    // members() is compared against a sorted list, so this expects the client to report members in
    // sorted order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(gc.members(), expected);

    const std::string key = group_key_of(specifier);
    EXPECT_EQ(server.netgroups().member_count({key}), 3);
    // Each message on c's group flow is expected to be 33 bytes beginning with 0x0B; only their
    // shape is checked here, not which peer each carries.
    for (const bytes& message : gc.messages()) {
        EXPECT_EQ(message.size(), 33u);
        EXPECT_EQ(message.at(0), 0x0B);
    }
    // "stat" counts the members of the groups the session joined.
    EXPECT_EQ(c.call(stat_call(9)),
              cat(command_message("_result", 9, amf0_null_value()),
                  amf0_object_of({{"sessions", amf0_num(3)}, {"groupSessions", amf0_num(3)}})));

    // A session that ends leaves its groups; the last member takes the
    // group with it.
    c.client().send_chunks({test_client::chunk(0x4C, {})});
    // eventually polls, because the server removes the member on its own threads after the session
    // ends.
    ASSERT_TRUE(eventually([&] { return server.netgroups().member_count({key}) == 2; }));
    // b saw a join but must see no notice of c leaving.
    EXPECT_EQ(gb.members().size(), 1u) << "nothing more for the others";
    a.client().send_chunks({test_client::chunk(0x4C, {})});
    b.client().send_chunks({test_client::chunk(0x4C, {})});
    // Once a and b end as well, no group is left at all.
    EXPECT_TRUE(eventually([&] { return server.netgroups().group_count() == 0; }));
}
#pragma GCC diagnostic pop

TEST(RtmfpNetGroup, SessionsThatHaveNotConnectedMeetNobody) {
    stream_server server;
    netconnection_client a(server.endpoint()), b(server.endpoint());
    // open completes only the handshake, without the connect command.
    ASSERT_TRUE(a.open() && b.open());
    group_member ga(a), gb(b);

    // The handshake alone: no application has named their group.
    ga.join_by_specifier(specifier);
    ga.settle();
    gb.join_by_specifier(specifier);
    gb.settle();
    EXPECT_TRUE(gb.members().empty());
    // Joins from unconnected sessions create no group on the server.
    EXPECT_EQ(server.netgroups().group_count(), 0u);

    // Connected, the same joins meet.
    ASSERT_TRUE(a.call(command_message("connect", 1, connect_object())));
    ASSERT_TRUE(b.call(command_message("connect", 1, connect_object())));
    ga.join_by_specifier(specifier);
    ga.settle();
    gb.join_by_specifier(specifier);
    ASSERT_TRUE(gb.wait_for_members(1, 5s));
    EXPECT_EQ(gb.members(), std::vector<bytes>{peer_id_bytes(a.client())});
    // a was already in the group, so b's later join adds nothing to a's list.
    EXPECT_TRUE(ga.members().empty());
}

TEST(RtmfpNetGroup, ASessionJoiningManyPopulatedGroupsAtOnceLearnsEveryMember) {
    constexpr int groups = 1000;
    // The per-session group limit is raised to the full thousand so no join is dropped.
    stream_server server({.limits = {.max_groups_per_session = groups}});
    // Few enough members that each is handed out to every newcomer.
    std::vector<rtmfp_peer_id> others(4);
    for (std::size_t i = 0; i < others.size(); ++i) {
        // Each outside peer id is 32 bytes of one value, 0xA0 to 0xA3, so all four differ.
        others[i].fill(static_cast<std::uint8_t>(0xA0 + i));
    }
    std::vector<bytes> group_ids;
    for (int n = 0; n < groups; ++n) {
        // Each id is 32 bytes of 0x5A with the index big-endian in the first two bytes: n = 258
        // gives 0x01 0x02, so the thousand ids are distinct.
        bytes id(32, 0x5A);
        id[0] = static_cast<std::uint8_t>(n >> 8);
        id[1] = static_cast<std::uint8_t>(n);
        for (const rtmfp_peer_id& other : others) {
            // The four peers join straight into the server's netgroups, with no session of their
            // own.
            server.netgroups().join("app/" + std::string(id.begin(), id.end()), other, 0);
        }
        group_ids.push_back(std::move(id));
    }

    client_options burst;
    // The client's window is raised to 512 for the burst of a thousand joins.
    burst.window = 512;
    netconnection_client c(server.endpoint(), burst);
    ASSERT_TRUE(c.connect());
    group_member member(c);
    for (const bytes& id : group_ids) {
        member.join_by_id(id);
    }
    // 4 peers in each of 1000 groups: 4000 member entries owed to the newcomer.
    const std::size_t owed = others.size() * groups;
    // Stops early if the session ends, so a dropped session fails the checks below instead of
    // waiting out the full time.
    c.client().run_until(
        [&] { return member.members().size() >= owed || c.client().session_ended(); },
        netconnection_client::wait);
    EXPECT_FALSE(c.client().session_ended());
    const std::vector<bytes> members = member.members();
    ASSERT_EQ(members.size(), owed);
    for (const rtmfp_peer_id& other : others) {
        // Each outside peer must be reported exactly once per group, 1000 times in all.
        EXPECT_EQ(std::count(members.begin(), members.end(), bytes(other.begin(), other.end())),
                  groups);
    }
}

TEST(RtmfpNetGroup, JoinsOutsideTheRulesAreIgnored) {
    stream_server server({.limits = {.max_groups_per_session = 3}});
    netconnection_client a(server.endpoint()), b(server.endpoint());
    ASSERT_TRUE(a.connect() && b.connect());
    group_member ga(a), gb(b);
    const bytes id32(32, 0x42);

    ga.join_by_id(id32);
    ga.join_by_id(bytes(31, 0x43));  // no digest
    ga.join_by_id(bytes(33, 0x44));  // no digest
    ga.join_by_id(bytes(32, 0xEE));  // refused by the application
    ga.send(cat(hex("12"), id32));   // an unknown kind of join
    ga.send(hex("15"));              // too short to be anything
    ga.join_by_id(id32);             // again
    ga.join_by_id(bytes(32, 0x45));
    ga.join_by_id(bytes(32, 0x46));  // the third group
    ga.join_by_id(bytes(32, 0x47));  // one too many
    ga.settle();
    const auto key = [](std::uint8_t fill) { return "app/" + std::string(32, char(fill)); };
    // Only 0x42, 0x45 and 0x46 make groups: the wrong lengths, the 0xEE id, the unknown kind and
    // the short message are dropped, the repeated 0x42 adds nothing, and 0x47 would be a fourth
    // group against the limit of 3.
    EXPECT_EQ(server.netgroups().group_count(), 3u);
    // member_count sums over the keys given: one member, a, in each of the three groups.
    EXPECT_EQ(server.netgroups().member_count({key(0x42), key(0x45), key(0x46)}), 3);

    // Nothing of that was answered, and the session goes on.
    gb.join_by_id(id32);
    // b joining 0x42 learns a, which shows a's session still holds its accepted joins.
    ASSERT_TRUE(b.client().run_until([&] { return gb.members().size() == 1; }, 5s));
    EXPECT_TRUE(ga.members().empty());
    EXPECT_FALSE(a.client().session_ended());
}

TEST(RtmfpNetGroup, AMalformedSpecifierEndsTheSession) {
    stream_server server;
    // Each bad specifier gets a fresh connection, since each is expected to end its session.
    for (const char* bad : {"G:0101", "G:0101000001", "G:0301020300050201"}) {
        netconnection_client a(server.endpoint());
        ASSERT_TRUE(a.connect());
        group_member ga(a);
        ga.join_by_specifier(bad);
        EXPECT_TRUE(a.wait_for_end()) << bad;
    }
    // None of the ended sessions left a group behind.
    EXPECT_EQ(server.netgroups().group_count(), 0u);
}

// --- NetStreams ------------------------------------------------------------------

// A client's NetStream, made by createStream.
class stream_client {
  public:
    explicit stream_client(netconnection_client& c) : c_(c) {}

    // Sends createStream with call id 2; the reply must end in an AMF0 number, a marker byte and 8
    // bytes, so fewer than 9 bytes means there is no stream id and create fails.
    bool create() {
        const std::optional<bytes> reply =
            c_.call(command_message("createStream", 2, amf0_null_value()));
        if (!reply || reply->size() < 9) {
            return false;
        }
        id_ = static_cast<std::uint8_t>(amf0_double_at_end(*reply));
        // Opens the client's flow for the stream, its metadata a fixed prefix followed by the
        // stream id as a vlu; later sends and replies go through this flow id.
        flow_ = c_.client().open_flow(cat(hex("00 54 43 04"), test_client::vlu(id_)));
        return true;
    }
    void send(const bytes& message) {
        c_.client().send_message(flow_, message);
        c_.client().flush();
    }
    void command(std::string_view name, const std::vector<bytes>& args) {
        send(command_message(name, 0, amf0_null_value(), args));
    }
    std::vector<bytes> replies() {
        // The server's replies come on a flow answering ours; before it opens one there is
        // nothing, so an empty list is returned.
        const server_flow* flow = c_.client().flow_answering(flow_);
        return flow == nullptr ? std::vector<bytes>{} : flow->messages;
    }
    // Same settling as group_member, with call id 60: once stat is answered, earlier stream
    // commands have been handled.
    void settle() { ASSERT_TRUE(c_.call(stat_call(60))); }

  private:
    static double amf0_double_at_end(const bytes& reply) {
        // Builds the 64 bits from the last eight bytes, most significant first, then reinterprets
        // them: a reply ending in 3F F0 00 00 00 00 00 00 yields 1.0.
        std::uint64_t bits = 0;
        // Needs at least 8 bytes, which create's size check ensures.
        for (std::size_t i = reply.size() - 8; i < reply.size(); ++i) {
            bits = bits << 8 | reply[i];
        }
        return std::bit_cast<double>(bits);
    }

    netconnection_client& c_;
    std::uint32_t id_ = 0;
    std::uint32_t flow_ = 0;
};

bytes play_failed() {
    // The status the server sends when a play or publish arrives while another is in progress.
    return cat(
        command_message("onStatus", 0, amf0_null_value()),
        status_object("status", "NetStream.Play.Failed", "Another play or publish is in progress"));
}

bytes media(std::uint8_t type, std::uint32_t time, std::string_view payload) {
    // Type byte, then the time as four big-endian bytes, then the payload: media(0x08, 7, "aa") is
    // 08 00 00 00 07 61 61, which the sink records as "audio 7 aa".
    return cat(bytes{type, std::uint8_t(time >> 24), std::uint8_t(time >> 16),
                     std::uint8_t(time >> 8), std::uint8_t(time)},
               to_bytes(payload));
}

TEST(RtmfpNetStream, PlayTakesItsDefaultsAndRefusesASecondOne) {
    stream_server server;
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.connect());
    stream_client stream(c);
    ASSERT_TRUE(stream.create());

    // A bare play; the handler sees start 0, duration -1 and reset false.
    stream.command("play", {amf0_text("first")});
    // Refused because the first play is still in progress, so it never reaches the handler.
    stream.command("play", {amf0_text("second"), amf0_num(5), amf0_num(10), hex("01 01")});
    // Refused for the same reason, which makes the second play_failed.
    stream.command("publish", {amf0_text("third"), amf0_text("live")});
    // Pause and seek still reach the handler while playing.
    stream.command("pause", {hex("01 01"), amf0_num(1500)});
    stream.command("seek", {amf0_num(2500)});
    // An unknown command is neither recorded nor answered.
    stream.command("unknown", {amf0_num(1)});
    // Waits for the two refusals, then settles so pause and seek have surely been handled before
    // the record is read.
    ASSERT_TRUE(c.client().run_until([&] { return stream.replies().size() == 2; }, 5s));
    stream.settle();
    EXPECT_EQ(stream.replies(), (std::vector<bytes>{play_failed(), play_failed()}));
    server.record().locked([](stream_record& r) {
        EXPECT_EQ(r.plays, (std::vector<stream_record::play>{{"first", 0, -1, false}}));
        EXPECT_TRUE(r.publishes.empty());
        EXPECT_EQ(r.other_commands, (std::vector<std::string>{"pause 1 1500", "seek 2500"}));
        return 0;
    });

    // closeStream makes the stream idle again.
    stream.command("closeStream", {});
    // Accepted now, with every argument given: the boolean in hex("01 01") comes through as reset
    // true.
    stream.command("play", {amf0_text("again"), amf0_num(5), amf0_num(10), hex("01 01")});
    stream.settle();
    server.record().locked([](stream_record& r) {
        EXPECT_EQ(r.closes, 1);
        EXPECT_EQ(r.plays.back(), (stream_record::play{"again", 5, 10, true}));
        return 0;
    });
    // The play after closeStream was accepted, so no third refusal came.
    EXPECT_EQ(stream.replies().size(), 2u);
}

TEST(RtmfpNetStream, MalformedCommandsEndTheSession) {
    stream_server server;
    const std::vector<std::pair<std::string, std::vector<bytes>>> cases = {
        {"play", {amf0_text("a"), amf0_num(5)}},  // a start without a duration
        {"play", {amf0_num(1)}},                  // a number for a name
        {"publish", {amf0_text("a")}},            // no type
        {"pause", {amf0_num(1), amf0_num(1)}},    // a number for the flag
        {"seek", {}},                             // no time
    };
    // A fresh connection per case, because each malformed command is expected to end its session.
    for (const auto& [name, args] : cases) {
        netconnection_client c(server.endpoint());
        ASSERT_TRUE(c.connect());
        stream_client stream(c);
        ASSERT_TRUE(stream.create());
        stream.command(name, args);
        EXPECT_TRUE(c.wait_for_end()) << name;
    }
}

TEST(RtmfpNetStream, MediaReachTheSinksOnlyWhilePublishing) {
    stream_server server;
    netconnection_client c(server.endpoint());
    ASSERT_TRUE(c.connect());
    stream_client stream(c);
    ASSERT_TRUE(stream.create());

    // The publish attaches a sink that collects the media below.
    stream.command("publish", {amf0_text("live"), amf0_text("record")});
    stream.send(media(0x08, 7, "aa"));
    stream.send(media(0x09, 8, "vv"));
    // closeStream destroys the sink, so sinks_released becomes 1.
    stream.command("closeStream", {});
    stream.settle();
    server.record().locked([](stream_record& r) {
        EXPECT_EQ(r.publishes, std::vector<std::string>{"live record"});
        EXPECT_EQ(r.media, (std::vector<std::string>{"audio 7 aa", "video 8 vv"}));
        EXPECT_EQ(r.sinks_released, 1) << "closeStream drops the sinks";
        return 0;
    });

    // Idle again: media now end the session.
    stream.send(media(0x09, 9, "late"));
    // Media on an idle stream end the session.
    EXPECT_TRUE(c.wait_for_end());
    server.record().locked([](stream_record& r) {
        // The late media never reached a sink.
        EXPECT_EQ(r.media.size(), 2u);
        return 0;
    });

    // Never published at all.
    netconnection_client other(server.endpoint());
    ASSERT_TRUE(other.connect());
    stream_client never(other);
    ASSERT_TRUE(never.create());
    // Media on a stream that never published end that session too.
    never.send(media(0x08, 1, "x"));
    EXPECT_TRUE(other.wait_for_end());
}

// --- NAT detection -----------------------------------------------------------------

std::string address_text(const udp_endpoint& at) {
    return at.address().to_string() + ":" + std::to_string(at.port());
}

// What the client answers a probe with: 0x70 with the tag, then a cookie
// and a certificate of its own lengths, sealed with the default key.
bytes probe_answer(test_client& client, const bytes& tag) {
    // Only the tag varies between answers; the cookie is 8 bytes of 0xC0 and the certificate 10
    // bytes of 0xCE.
    const bytes body = cat(vlu_bytes(tag), vlu_bytes(bytes(8, 0xC0)), bytes(10, 0xCE));
    return client.handshake_datagram({test_client::chunk(0x70, body)});
}

// A client on the loopback address whose NAT the server probes.
class probed_client {
  public:
    explicit probed_client(stream_server& server) : server_(server), c_(server.endpoint()) {}

    bool connect() { return c_.connect(); }
    netconnection_client& connection() { return c_; }
    udp_endpoint at() { return c_.client().local_endpoint(); }

    // The probes that came so far.
    std::vector<introduction> probes() { return punch_requests(c_.client()); }
    bool wait_for_probes(std::size_t count) {
        return c_.client().run_until([&] { return probes().size() >= count; }, 5s);
    }

    // The answer to a probe: from our own socket, or from another one.
    void answer(const bytes& tag, bool from_our_socket = true) {
        // The datagram is built once, whichever socket it leaves from.
        const bytes datagram = probe_answer(c_.client(), tag);
        if (from_our_socket) {
            // The client's target is switched to the detection endpoint just for this send and
            // restored, so later traffic goes back to the server's main port.
            c_.client().set_server(server_.detect_nat_endpoint());
            c_.client().send_datagram(datagram);
            c_.client().set_server(server_.endpoint());
            return;
        }
        boost::asio::io_context io;
        // A new socket on a port the system picks, so the answer reaches the server from a source
        // port other than the session's.
        ip::udp::socket other(io, udp_endpoint(ip::make_address("127.0.0.1"), 0));
        other.send_to(boost::asio::buffer(datagram), server_.detect_nat_endpoint());
    }

    // The connectivity results the NetConnection sent so far.
    std::vector<bytes> results() {
        // Results are found by this code text in any reply on the NetConnection.
        const std::string code = "NetConnection.ConnectivityCheck.Results";
        std::vector<bytes> found;
        for (const bytes& reply : c_.replies()) {
            if (std::search(reply.begin(), reply.end(), code.begin(), code.end()) != reply.end()) {
                found.push_back(reply);
            }
        }
        return found;
    }
    bool wait_for_results(std::size_t count) {
        return c_.client().run_until([&] { return results().size() >= count; }, 5s);
    }
    // Gives stray answers time to arrive and be dropped.
    void linger() { c_.client().pump(200ms); }

  private:
    stream_server& server_;
    netconnection_client c_;
};

bytes amf0_bool_value(bool value) {
    // An AMF0 boolean: marker byte 0x01, then 1 or 0.
    return {0x01, std::uint8_t(value ? 1 : 0)};
}

struct expected_results {
    std::string public_address;
    std::vector<std::string> local_addresses;
    // An index into the names in connectivity_results, so it must be between 0 and 4.
    std::int32_t nat_type = 0;
    bool public_is_local = false;
    bool ports_match = false;
};

bytes connectivity_results(const expected_results& e) {
    const char* const names[] = {"unknown", "noNat", "cone", "restricCone", "symmetric"};
    // Only noNat (1) and cone (2) accept packets from a different address or port.
    const bool easy = e.nat_type == 1 || e.nat_type == 2;
    // A strict array header with its count in the last byte only, so the expected list must hold
    // fewer than 256 addresses.
    bytes locals = {0x0A, 0, 0, 0, std::uint8_t(e.local_addresses.size())};
    for (const std::string& local : e.local_addresses) {
        locals = cat(locals, amf0_text(local));
    }
    // The reply is compared byte for byte, so the keys must stay in the order the server writes
    // them.
    return cat(command_message("onStatus", 0, amf0_null_value()),
               amf0_object_of({
                   {"level", amf0_text("status")},
                   {"code", amf0_text("NetConnection.ConnectivityCheck.Results")},
                   {"description", amf0_text("Connectivity Check Results")},
                   {"publicAddress", amf0_text(e.public_address)},
                   {"localAddresses", locals},
                   {"sendAfterIntroductionPreservesSourceAddress", amf0_bool_value(true)},
                   {"sendAfterIntroductionAllowed", amf0_bool_value(true)},
                   {"receiveSameAddressDifferentPortAllowed", amf0_bool_value(easy)},
                   {"publicAddressIsLocal", amf0_bool_value(e.public_is_local)},
                   {"receiveDifferentAddressDifferentPortAllowed", amf0_bool_value(easy)},
                   {"sendAfterIntroductionPreservesSourcePort", amf0_bool_value(e.nat_type != 4)},
                   {"publicPortMatchesLocalPort", amf0_bool_value(e.ports_match)},
                   {"receiveSameAddressSamePortAllowed", amf0_bool_value(true)},
                   {"natType", amf0_text(names[e.nat_type])},
               }));
}

TEST(RtmfpNatDetection, AClientThatAnnouncesWhereItIsHasNoNat) {
    stream_server server;
    probed_client c(server);
    ASSERT_TRUE(c.connect());
    const std::string own = address_text(c.at());
    // The client's own address is among those it announces, so the server can already see no NAT.
    c.connection().send(set_peer_info({own, "[fe80::1]:2222", "10.0.0.5:1111"}));
    ASSERT_TRUE(c.wait_for_results(1));
    EXPECT_EQ(c.results()[0],
              connectivity_results({.public_address = own,
                                    .local_addresses = {own, "[fe80::1]:2222", "10.0.0.5:1111"},
                                    .nat_type = 1,
                                    .public_is_local = true,
                                    .ports_match = true}));
    c.linger();
    EXPECT_TRUE(c.probes().empty());
    // No probe was sent and no deadline is pending.
    EXPECT_EQ(server.timers().fire(2000ms), 0u);
}

// How the client deals with the probes, and what the server makes of it.
enum class probe_reaction { answer_first, answer_retry, answer_from_elsewhere, stay_silent };

TEST(RtmfpNatDetection, TheAnswerToTheProbeTellsTheNatType) {
    struct outcome {
        probe_reaction reaction;
        std::int32_t nat_type;
    };
    // Answering the first probe gives cone (2), answering only the retry restricCone (3),
    // answering from another port symmetric (4), and silence unknown (0).
    for (const outcome o :
         {outcome{probe_reaction::answer_first, 2}, outcome{probe_reaction::answer_retry, 3},
          outcome{probe_reaction::answer_from_elsewhere, 4},
          outcome{probe_reaction::stay_silent, 0}}) {
        SCOPED_TRACE(o.nat_type);
        // One server thread, so probes, timers and answers are handled one at a time.
        stream_server server({.threads = 1});
        probed_client c(server);
        ASSERT_TRUE(c.connect());
        // Only a private address is announced, so the server has to probe.
        c.connection().send(set_peer_info({"10.0.0.5:1111"}));
        ASSERT_TRUE(c.wait_for_probes(1));

        // The probe introduces the client to the first detection port.
        const introduction first = c.probes()[0];
        EXPECT_EQ(first.peer_id, peer_id_bytes(c.connection().client()));
        EXPECT_EQ(first.address, rtmfp_make_address(server.detect_nat_endpoint(), true));
        ASSERT_EQ(first.tag.size(), 16u);
        EXPECT_EQ(bytes(first.tag.end() - 4, first.tag.end()), to_bytes("DNAT"));
        // The tag carries the session's id, which is how an answer to the detection port finds its
        // session.
        EXPECT_EQ(rtmfp_probe_tag_session(first.tag), c.connection().server_session_id());

        switch (o.reaction) {
            case probe_reaction::answer_first:
                c.answer(first.tag);
                break;
            case probe_reaction::answer_from_elsewhere:
                c.answer(first.tag, false);
                break;
            case probe_reaction::answer_retry: {
                // The 500ms timer is the retry: firing it sends a second probe with a new tag.
                ASSERT_EQ(server.timers().fire(500ms), 1u);
                ASSERT_TRUE(c.wait_for_probes(2));
                const bytes retry = c.probes()[1].tag;
                EXPECT_NE(retry, first.tag);
                // Neither an answer to the first probe nor a longer tag
                // counts (from elsewhere they would mean "symmetric").
                c.answer(first.tag, false);
                // A tag with one extra byte must not match the retry either.
                c.answer(cat(retry, hex("00")), false);
                c.linger();
                EXPECT_TRUE(c.results().empty());
                c.answer(retry);
                break;
            }
            case probe_reaction::stay_silent:
                // The retry goes unanswered too, and firing the 2000ms deadline ends detection
                // with unknown.
                ASSERT_EQ(server.timers().fire(500ms), 1u);
                ASSERT_TRUE(c.wait_for_probes(2));
                ASSERT_EQ(server.timers().fire(2000ms), 1u);
                break;
        }
        ASSERT_TRUE(c.wait_for_results(1));
        EXPECT_EQ(c.results()[0], connectivity_results({.public_address = address_text(c.at()),
                                                        .local_addresses = {"10.0.0.5:1111"},
                                                        .nat_type = o.nat_type}));
        // The session keeps the same type it reported.
        EXPECT_EQ(server.session_of(c.connection())->nat_type(), o.nat_type);

        // Whatever comes later changes nothing: an answer after the result
        // or the deadline, a retry or deadline that fires late.
        c.answer(c.probes().back().tag);
        server.timers().fire(500ms);
        server.timers().fire(2000ms);
        c.linger();
        EXPECT_EQ(c.results().size(), 1u);
        // A retry goes out only when the first probe was not answered in time, so the answer cases
        // show one probe and the others two.
        EXPECT_EQ(c.probes().size(), o.reaction == probe_reaction::answer_first ||
                                             o.reaction == probe_reaction::answer_from_elsewhere
                                         ? 1u
                                         : 2u);
    }
}

TEST(RtmfpNatDetection, TheGroupsLearnTheNatTypeOfAMember) {
    stream_server server;
    probed_client c(server);
    ASSERT_TRUE(c.connect());
    group_member member(c.connection());
    member.join_by_specifier(specifier);
    member.settle();

    // Members that sort after the client, so that a later joiner at the
    // end has only them as neighbours.
    const std::string key = group_key_of(specifier);
    // An id of 0xFF bytes with n last sorts after the client, so a joiner placed last has these
    // members as its neighbours.
    const auto last_place = [](std::uint8_t n) {
        rtmfp_peer_id id;
        id.fill(0xFF);
        id[31] = n;
        return id;
    };
    for (std::uint8_t n = 0; n < 6; ++n) {
        // Six members that are not sessions, joined straight into the server's netgroups with an
        // unknown NAT type.
        server.netgroups().join(key, last_place(n), rtmfp_nat_unknown);
    }
    const auto handed_to_a_joiner = [&](std::uint8_t n) {
        const std::vector<rtmfp_peer_id> members =
            server.netgroups().join(key, last_place(n), rtmfp_nat_unknown);
        return std::find(members.begin(), members.end(), c.connection().client().peer_id()) !=
               members.end();
    };
    // While the client's NAT type is unknown, it is not handed to the joiner.
    EXPECT_FALSE(handed_to_a_joiner(0x10));

    c.connection().send(set_peer_info({"10.0.0.5:1111"}));
    ASSERT_TRUE(c.wait_for_probes(1));
    // Answering the first probe makes the client cone, as TheAnswerToTheProbeTellsTheNatType
    // shows.
    c.answer(c.probes()[0].tag);
    ASSERT_TRUE(c.wait_for_results(1));
    // After detection the same kind of join hands the client out.
    EXPECT_TRUE(handed_to_a_joiner(0x11)) << "behind a cone NAT, it is easy to reach";
}

}  // namespace
