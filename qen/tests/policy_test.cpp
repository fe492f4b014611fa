// What the applications' settings let clients do, as a client sees it:
// each case writes .flaccess files and drives the real server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include "platform/testing/hex.hpp"
#include "platform/testing/media.hpp"
#include "platform/testing/test_support.hpp"
#include "qen/tests/qen_process.hpp"
#include "rtmp/tests/rtmp_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qen_test::qen_process;
using rtmp_test::rtmp_client;
namespace fs = std::filesystem;
namespace testing = platform::testing;

// An FLV file to play: its content does not matter to the policy.
const fs::path& playable() {
    // The folder is static so the sample outlives every case that copies it; the lambda runs only
    // on the first call. A non-empty result from make_sample_flv is taken as failure.
    static testing::temp_dir dir;
    static const fs::path file = [] {
        const fs::path made = dir / "clip.flv";
        if (!testing::make_sample_flv(made, 1).empty()) {
            throw std::runtime_error("ffmpeg could not make a sample");
        }
        return made;
    }();
    return file;
}

enum class action { play, publish };

// One row of the table. Each row gets an application of its own (p0, p1, …), so one case's
// settings never reach the next.
struct policy_case {
    const char* what;
    std::string parent_settings;  // of the application "p<n>"
    std::string child_settings;   // of its child "p<n>/c"; empty: play in the parent
    std::string query;            // appended to the tcUrl
    action act;
    std::string name;
    const char* expected;  // the status code the client gets
};

// Builds one element of a settings file. With allow_override, a nested element follows the value:
// setting("allow_publish", "false", false) gives
// "<allow_publish>false<allow_override>false</allow_override></allow_publish>". The value is
// pasted in raw, so callers escape XML themselves ("a&amp;b=c" reads as a&b=c).
std::string setting(const std::string& key, const std::string& value,
                    std::optional<bool> allow_override = std::nullopt) {
    std::string inner = value;
    if (allow_override) {
        inner += std::string("<allow_override>") + (*allow_override ? "true" : "false") +
                 "</allow_override>";
    }
    return "<" + key + ">" + inner + "</" + key + ">";
}

TEST(Policy, SettingsDecideWhatClientsMayDo) {
    if (!testing::have_program("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is missing";
    }
    // In the encoded-separator rows, the query "?x=1&play_password=a%26b%3Dc" is expected to match
    // the setting a&b=c. That only holds if the query is split at '&' and '=' before
    // percent-decoding. "inherited refusal" writes a child with a dummy element, so the child
    // exists with no setting of its own and must take the parent's refusal.
    const policy_case cases[] = {
        {"play allowed by default", "", "", "", action::play, "clip", "NetStream.Play.Start"},
        {"publish allowed by default", "", "", "", action::publish, "cam",
         "NetStream.Publish.Start"},
        {"allow_play false", setting("allow_play", "false"), "", "", action::play, "clip",
         "NetStream.Play.NotAllow"},
        {"allow_publish false", setting("allow_publish", "false"), "", "", action::publish, "cam",
         "NetStream.Publish.NotAllow"},
        {"play password missing", setting("play_password", "s3cret"), "", "", action::play, "clip",
         "NetStream.Play.BadPassword"},
        {"play password wrong", setting("play_password", "s3cret"), "", "?play_password=guess",
         action::play, "clip", "NetStream.Play.BadPassword"},
        {"play password given", setting("play_password", "s3cret"), "", "?play_password=s3cret",
         action::play, "clip", "NetStream.Play.Start"},
        {"empty play password", setting("play_password", ""), "", "", action::play, "clip",
         "NetStream.Play.Start"},
        {"a play password with separators, encoded", setting("play_password", "a&amp;b=c"), "",
         "?x=1&play_password=a%26b%3Dc", action::play, "clip", "NetStream.Play.Start"},
        {"a publish password with separators, encoded", setting("publish_password", "k=v&amp;"), "",
         "?publish_password=k%3dv%26", action::publish, "cam", "NetStream.Publish.Start"},
        {"a password in the play name does not count", setting("play_password", "s3cret"), "", "",
         action::play, "clip?play_password=s3cret", "NetStream.Play.BadPassword"},
        {"publish password missing", setting("publish_password", "pw"), "", "", action::publish,
         "cam", "NetStream.Publish.BadPassword"},
        {"publish password given", setting("publish_password", "pw"), "", "?publish_password=pw",
         action::publish, "cam", "NetStream.Publish.Start"},
        {"only_publish_name other", setting("only_publish_name", "cam"), "", "", action::publish,
         "other", "NetStream.Publish.BadName"},
        {"only_publish_name itself", setting("only_publish_name", "cam"), "", "", action::publish,
         "cam?x=1", "NetStream.Publish.Start"},
        {"publish_format none", setting("publish_format", "none"), "", "", action::publish, "cam",
         "NetStream.Publish.Start"},
        {"publish_format of another kind", setting("publish_format", "mp4"), "", "",
         action::publish, "cam", "NetStream.Publish.Start"},
        {"inherited refusal", setting("allow_publish", "false"), "<dummy/>", "", action::publish,
         "cam", "NetStream.Publish.NotAllow"},
        {"the child overrides", setting("allow_publish", "false"), setting("allow_publish", "true"),
         "", action::publish, "cam", "NetStream.Publish.Start"},
        {"override forbidden", setting("allow_publish", "false", false),
         setting("allow_publish", "true"), "", action::publish, "cam",
         "NetStream.Publish.NotAllow"},
        {"override allowed", setting("allow_publish", "false", true),
         setting("allow_publish", "true"), "", action::publish, "cam", "NetStream.Publish.Start"},
        {"a play of nothing", "", "", "", action::play, "nothing", "NetStream.Play.StreamNotFound"},
        {"an unknown format", "", "", "", action::play, "mp3:clip.flv",
         "NetStream.Play.StreamNotFound"},
    };
    qen_process qen;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh application per case. path grows to "p<n>/c" when the case has a child.
        const std::string parent = "p" + std::to_string(n++);
        std::string path = parent;
        const fs::path parent_dir = qen.app(parent);
        fs::path dir = parent_dir;
        // With no parent settings no file is written, so the server's defaults apply.
        if (!c.parent_settings.empty()) {
            qen_process::write_settings(parent_dir, c.parent_settings);
        }
        if (!c.child_settings.empty()) {
            path += "/c";
            dir = qen.app(path);
            qen_process::write_settings(dir, c.child_settings);
        }
        // The clip goes into the folder that is played in (the child when there is one), so play
        // cases find "clip" there.
        fs::copy_file(playable(), dir / "clip.flv");

        rtmp_client client(qen.port());
        // The query rides on the tcUrl, where the password checks look. It is not part of the
        // stream name.
        ASSERT_TRUE(client.connect_url(qen.url(path) + c.query));
        const std::uint32_t id = client.create_stream();
        if (c.act == action::play) {
            client.play(id, c.name);
        } else {
            client.publish(id, c.name);
        }
        EXPECT_TRUE(client.wait_for_status(c.expected));
    }
    EXPECT_EQ(qen.stop(), 0);
}

// The onStatus messages a client received from its `from`th message on, in
// order, as "level code".
std::vector<std::string> statuses_of(rtmp_client& client, std::size_t from) {
    // Captures level and code from the AMF0 description of an onStatus command. Only type 20
    // (RTMP's AMF0 command) is described; any other message gets empty text and never matches.
    static const std::regex status_pattern("^'onStatus'.*level:'([^']*)'.*code:'([^']*)'");
    std::vector<std::string> statuses;
    // Copies the received messages from index `from` to the end. `from` must not exceed the count
    // received.
    for (const auto& m : std::vector(client.received().begin() + static_cast<long>(from),
                                     client.received().end())) {
        std::smatch match;
        const std::string text = m.type == 20 ? rtmp_test::describe_amf0(m.body) : std::string();
        if (std::regex_search(text, match, status_pattern)) {
            statuses.push_back(match[1].str() + " " + match[2].str());
        }
    }
    return statuses;
}

// A refused client first gets a status saying why, then an error status that ends its wait. The
// same refusal through ffmpeg must fail quickly and show the server's description.
TEST(Policy, RefusedClientsAreToldWhyThenGetTheErrorThatEndsTheirWait) {
    if (!testing::have_program("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is missing";
    }
    const std::string publish_error = "Publish failed, bad name";
    const std::string play_error = "Play stream error";
    const struct {
        const char* what;
        std::string settings;
        std::string query;
        action act;
        std::string name;
        std::vector<std::string> statuses;  // what the client sees, in order
    } cases[] = {
        {"allow_publish false",
         setting("allow_publish", "false"),
         "",
         action::publish,
         "cam",
         {"status NetStream.Publish.NotAllow", "error NetStream.Publish.BadName"}},
        {"publish password wrong",
         setting("publish_password", "pw"),
         "?publish_password=guess",
         action::publish,
         "cam",
         {"status NetStream.Publish.BadPassword", "error NetStream.Publish.BadName"}},
        {"publish password missing",
         setting("publish_password", "pw"),
         "",
         action::publish,
         "cam",
         {"status NetStream.Publish.BadPassword", "error NetStream.Publish.BadName"}},
        {"only_publish_name",
         setting("only_publish_name", "cam"),
         "",
         action::publish,
         "other",
         {"error NetStream.Publish.BadName"}},
        {"allow_play false",
         setting("allow_play", "false"),
         "",
         action::play,
         "clip",
         {"status NetStream.Play.NotAllow", "error NetStream.Play.StreamNotFound"}},
        {"play password wrong",
         setting("play_password", "pw"),
         "?play_password=guess",
         action::play,
         "clip",
         {"status NetStream.Play.BadPassword", "error NetStream.Play.StreamNotFound"}},
        {"max_concurrents",
         setting("max_concurrents", "1"),
         "",
         action::play,
         "clip",
         {"status NetStream.Play.TooMany", "error NetStream.Play.StreamNotFound"}},
    };
    qen_process qen;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string app = "r" + std::to_string(n++);
        const fs::path dir = qen.app(app);
        qen_process::write_settings(dir, c.settings);
        fs::copy_file(playable(), dir / "clip.flv");
        // Takes the one place max_concurrents leaves.
        rtmp_client holder(qen.port());
        ASSERT_TRUE(holder.connect_url(qen.url(app)));

        const std::string tc_url = qen.url(app) + c.query;
        rtmp_client client(qen.port());
        ASSERT_TRUE(client.connect_url(tc_url));
        const std::uint32_t id = client.create_stream();
        const std::size_t before = client.received().size();
        if (c.act == action::play) {
            client.play(id, c.name);
        } else {
            client.publish(id, c.name);
        }
        const std::string& last = c.statuses.back();
        // Waits for the code of the last expected status: "error NetStream.Publish.BadName" gives
        // "NetStream.Publish.BadName".
        ASSERT_TRUE(client.wait_for_status(last.substr(last.find(' ') + 1)));
        // Listens a little longer, so a status sent after the last expected one is caught and
        // breaks the equality below.
        client.receive_for(100ms);
        EXPECT_EQ(statuses_of(client, before), c.statuses);

        std::vector<std::string> command{"ffmpeg", "-hide_banner", "-loglevel", "warning"};
        // Gives ffmpeg the same tcUrl, query included, as the rtmp_client used, plus the app and
        // play path.
        const std::vector<std::string> url_options{"-rtmp_tcurl", tc_url,           "-rtmp_app",
                                                   app,           "-rtmp_playpath", c.name};
        if (c.act == action::play) {
            command.insert(command.end(), url_options.begin(), url_options.end());
            // Reads the stream into the null muxer, discarding the output.
            command.insert(command.end(), {"-i", qen.url(app + "/" + c.name), "-f", "null", "-"});
        } else {
            // Publishes the sample at its own pace (-re), with codecs copied into FLV.
            command.insert(command.end(),
                           {"-re", "-i", playable().string(), "-c", "copy", "-f", "flv"});
            command.insert(command.end(), url_options.begin(), url_options.end());
            command.push_back(qen.url(app + "/" + c.name));
        }
        const auto began = std::chrono::steady_clock::now();
        // An exit code of -1 is taken as the 30 s limit running out, as the message on the next
        // check says.
        const auto ffmpeg = testing::run(command, 30s);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_NE(ffmpeg.exit_code, 0);
        EXPECT_NE(ffmpeg.exit_code, -1) << "still waiting after 30 s";
        // Under 3 s shows that the server's error, and not a timeout, ended ffmpeg's wait.
        EXPECT_LT(took, 3s);
        EXPECT_NE(ffmpeg.err.find("Server error: " +
                                  (c.act == action::play ? play_error : publish_error)),
                  std::string::npos)
            << ffmpeg.err;
    }
    EXPECT_EQ(qen.stop(), 0);
}

// Runs ffmpeg playing or publishing `name` in the application at `app`.
testing::run_result ffmpeg_at(const qen_process& qen, const std::string& app, action act,
                              const std::string& name) {
    // A play stops after one second (-t 1), so a play that is let through ends on its own with
    // exit code 0.
    std::vector<std::string> command{"ffmpeg", "-hide_banner", "-loglevel", "warning"};
    const std::string url = qen.url(app + "/" + name);
    if (act == action::play) {
        command.insert(command.end(), {"-i", url, "-t", "1", "-f", "null", "-"});
    } else {
        command.insert(command.end(),
                       {"-re", "-i", playable().string(), "-c", "copy", "-f", "flv", url});
    }
    return testing::run(command, 30s);
}

// The number of times the text occurs in the server's standard error.
std::size_t times_logged(qen_process& qen, const std::string& text) {
    // The search restarts one character after each hit, so overlapping occurrences count too.
    const std::string err = qen.process().stderr_text();
    std::size_t count = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// Settings files that cannot be parsed refuse both play and publish in the folder and in folders
// below it. They are logged once, serve again after being mended or removed without a restart, and
// are logged again when broken again.
TEST(Policy, SettingsThatCannotBeReadRefusePlayAndPublish) {
    if (!testing::have_program("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is missing";
    }
    const struct {
        const char* what;
        std::string parent_file;  // raw content; empty: none
        std::string file;         // of the folder played in; empty: none
    } cases[] = {
        {"truncated", "", "<?xml version=\"1.0\"?><config><qen_app><allow_play>1</allow_pl"},
        {"bad entity", "",
         "<config><qen_app><play_password>a&nbsp;b</play_password></qen_app></config>"},
        {"wrong root", "", "<settings><qen_app><allow_play>0</allow_play></qen_app></settings>"},
        {"two roots", "", "<config/><config/>"},
        {"empty", "", " "},
        {"broken above", "<config><qen_app><publish_password>pw</publish_password>", ""},
    };
    qen_process qen;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent = "m" + std::to_string(n++);
        const fs::path parent_dir = qen.app(parent);
        const fs::path dir = qen.app(parent + "/c");
        // When the case gives no file for the child, the parent's file is the broken one. The
        // child then has no settings file yet must still refuse, because the fault is inherited.
        const fs::path broken = c.file.empty() ? parent_dir : dir;
        testing::write_file(broken / ".flaccess", c.file.empty() ? c.parent_file : c.file);
        fs::copy_file(playable(), dir / "clip.flv");
        const std::string app = parent + "/c";

        // Each action is refused twice: with NotAllow to the rtmp_client, then as a server error
        // to ffmpeg.
        for (const action act : {action::play, action::publish}) {
            rtmp_client client(qen.port());
            ASSERT_TRUE(client.connect_url(qen.url(app)));
            const std::uint32_t id = client.create_stream();
            if (act == action::play) {
                client.play(id, "clip");
                EXPECT_TRUE(client.wait_for_status("NetStream.Play.NotAllow"));
            } else {
                client.publish(id, "cam");
                EXPECT_TRUE(client.wait_for_status("NetStream.Publish.NotAllow"));
            }
            const auto ffmpeg = ffmpeg_at(qen, app, act, act == action::play ? "clip" : "cam");
            EXPECT_NE(ffmpeg.exit_code, 0) << ffmpeg.err;
            EXPECT_NE(ffmpeg.err.find("Server error"), std::string::npos) << ffmpeg.err;
        }
        // The refused publishes left no lock file behind.
        EXPECT_FALSE(fs::exists(dir / "cam.locked"));
        const std::string logged = "Settings of " + broken.string() + " cannot be read";
        // Exactly one log line across all the refusals above, which shows the fault is reported
        // once and not on every request.
        EXPECT_EQ(times_logged(qen, logged), 1u) << qen.process().stderr_text();

        // Mended, or removed, the folder serves again without a restart.
        if (c.file.empty()) {
            // Removing the parent's broken file leaves the child with no settings, or the child's
            // own file is rewritten with no entries.
            fs::remove(broken / ".flaccess");
        } else {
            qen_process::write_settings(broken, "");
        }
        // Retried because the server picks up the change only after a while. StreamNotFound also
        // ends a try, but only Play.Start counts as served.
        EXPECT_TRUE(testing::eventually([&] {
            rtmp_client client(qen.port());
            if (!client.connect_url(qen.url(app))) {
                return false;
            }
            client.play(client.create_stream(), "clip");
            const auto status = client.wait_for([](const rtmp_test::message& m) {
                const std::string text = m.type == 20 ? rtmp_test::describe_amf0(m.body) : "";
                return text.find("NetStream.Play.Start") != std::string::npos ||
                       text.find("NetStream.Play.StreamNotFound") != std::string::npos;
            });
            return status &&
                   rtmp_test::describe_amf0(status->body).find("Play.Start") != std::string::npos;
        }));
        const auto played = ffmpeg_at(qen, app, action::play, "clip");
        EXPECT_EQ(played.exit_code, 0) << played.err;

        // Broken again, it is reported again.
        testing::write_file(broken / ".flaccess", "<config>");
        // Each try connects to the application before counting, and it succeeds once the log holds
        // the message a second time.
        EXPECT_TRUE(testing::eventually([&] {
            rtmp_client client(qen.port());
            client.connect_url(qen.url(app));
            return times_logged(qen, logged) == 2;
        })) << qen.process().stderr_text();
    }
    EXPECT_EQ(qen.stop(), 0);
}

// A small file system of its own over a folder, for as long as it lives:
// one that is full, or read-only. Needs the right to mount.
class mounted_tmpfs {
  public:
    // mount returns 0 on success. Any failure, such as lacking the right to mount, leaves mounted_
    // false, and the destructor then does nothing.
    mounted_tmpfs(const fs::path& at, unsigned long flags, const std::string& options)
        : at_(at), mounted_(::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0) {}
    // MNT_DETACH unmounts even while the server still holds files there.
    ~mounted_tmpfs() {
        if (mounted_) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }
    mounted_tmpfs(const mounted_tmpfs&) = delete;
    mounted_tmpfs& operator=(const mounted_tmpfs&) = delete;

    bool mounted() const { return mounted_; }

    // Writes into a file until no byte more fits.
    void fill() const {
        // Writes and flushes 4096-byte blocks, so the block that no longer fits fails at once. The
        // loop stops at the first failed write or flush; with size=64k that is after about sixteen
        // blocks.
        std::ofstream out(at_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }

  private:
    fs::path at_;
    bool mounted_;
};

// A 64 KiB tmpfs over the application's folder, either filled or read-only. The publish must get
// only Publish.Failed with "The recording cannot be written", leave no lock file, and log the lock
// file's path with the system's reason.
TEST(Policy, APublishWhoseRecordingCannotBeWrittenFailsAndSaysWhy) {
    if (!testing::have_program("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is missing";
    }
    qen_process qen;
    const struct {
        const char* what;
        unsigned long flags;
        bool fill;
        std::string reason;  // the system's, as logged
    } cases[] = {
        {"a full disk", 0, true, "No space left on device"},
        {"a read-only folder", MS_RDONLY, false, "Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string app = std::string("unwritable_") + (c.fill ? "full" : "ro");
        const fs::path dir = qen.app(app);
        // Mounted over the folder qen.app has made, so the server writes into the small file
        // system. GTEST_SKIP inside the loop ends the whole test.
        const mounted_tmpfs tmpfs(dir, c.flags, "size=64k");
        if (!tmpfs.mounted()) {
            GTEST_SKIP() << "no right to mount a file system";
        }
        if (c.fill) {
            tmpfs.fill();
        }

        rtmp_client client(qen.port());
        ASSERT_TRUE(client.connect_url(qen.url(app)));
        const std::uint32_t id = client.create_stream();
        const std::size_t before = client.received().size();
        client.publish(id, "cam");
        ASSERT_TRUE(client.wait_for_status("NetStream.Publish.Failed"));
        client.receive_for(100ms);
        EXPECT_EQ(statuses_of(client, before),
                  std::vector<std::string>{"error NetStream.Publish.Failed"});
        std::string told;
        for (const auto& m : client.received()) {
            // Joins the descriptions of every AMF0 command received, so the reason can be found in
            // any of them.
            told += m.type == 20 ? rtmp_test::describe_amf0(m.body) : "";
        }
        EXPECT_NE(told.find("The recording cannot be written"), std::string::npos) << told;

        const auto ffmpeg = ffmpeg_at(qen, app, action::publish, "cam");
        EXPECT_NE(ffmpeg.exit_code, 0);
        EXPECT_NE(ffmpeg.err.find("Server error: The recording cannot be written"),
                  std::string::npos)
            << ffmpeg.err;

        EXPECT_FALSE(fs::exists(dir / "cam.locked"));
        const std::string err = qen.process().stderr_text();
        // The logged line is the lock file's path, then the system's error text from the table.
        const std::string logged = (dir / "cam.locked").string() + ": " + c.reason;
        EXPECT_NE(err.find(logged), std::string::npos) << err;
    }
    EXPECT_EQ(qen.stop(), 0);
}

// zpk leaves a lock file and live segments. none leaves neither, because nothing is recorded. mp4
// takes the lock but records nothing, matching add_format's "counts as added".
TEST(Policy, PublishFormatsDecideWhatIsWritten) {
    qen_process qen;
    const struct {
        const char* format;
        bool locked;
        bool recorded;
    } cases[] = {{"zpk", true, true}, {"none", false, false}, {"mp4", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const fs::path dir = qen.app(std::string("f_") + c.format);
        qen_process::write_settings(dir, setting("publish_format", c.format));
        {
            rtmp_client client(qen.port());
            ASSERT_TRUE(client.connect_url(qen.url(dir.filename().string())));
            const std::uint32_t id = client.create_stream();
            client.publish(id, "cam");
            ASSERT_TRUE(client.wait_for_status("NetStream.Publish.Start"));
            // Two video messages (type 9), sent after Publish.Start so the recorder has something
            // to write.
            client.send(9, id, 0, testing::hex_bytes("17 00 00 00 00 01 64 00 1F FF E1"));
            client.send(9, id, 0, testing::hex_bytes("17 01 00 00 00 65 88 84"));
            client.receive_for(200ms);
        }
        // Gives the server time to end the publish after the client's scope closes, before the
        // files are checked. The expected files remain once the publish has ended.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(fs::exists(dir / "cam.locked"), c.locked);
        EXPECT_EQ(fs::exists(dir / "cam.livesegments"), c.recorded);
    }
    EXPECT_EQ(qen.stop(), 0);
}

// The first client only connects and never makes a stream, yet it counts. With limit 2 the second
// client is within the limit and the third is refused.
TEST(Policy, MaxConcurrentsCountsTheApplicationsHolders) {
    qen_process qen;
    const fs::path dir = qen.app("limited");
    qen_process::write_settings(dir, setting("max_concurrents", "2"));

    rtmp_client first(qen.port());
    ASSERT_TRUE(first.connect_url(qen.url("limited")));
    rtmp_client second(qen.port());
    ASSERT_TRUE(second.connect_url(qen.url("limited")));
    const std::uint32_t id = second.create_stream();
    second.play(id, "nothing");
    EXPECT_TRUE(second.wait_for_status("NetStream.Play.StreamNotFound"))
        << "one other holder is within the limit";

    rtmp_client third(qen.port());
    ASSERT_TRUE(third.connect_url(qen.url("limited")));
    third.play(third.create_stream(), "nothing");
    EXPECT_TRUE(third.wait_for_status("NetStream.Play.TooMany"));
    EXPECT_EQ(qen.stop(), 0);
}

// Plays a name that does not exist: the status tells whether the play got
// past the application's checks.
bool play_is_refused_as_too_many(const qen_process& qen, const std::string& app) {
    rtmp_client client(qen.port());
    if (!client.connect_url(qen.url(app))) {
        return false;
    }
    client.play(client.create_stream(), "nothing");
    const auto status = client.wait_for([](const rtmp_test::message& m) {
        const std::string text = m.type == 20 ? rtmp_test::describe_amf0(m.body) : "";
        return text.find("NetStream.Play.TooMany") != std::string::npos ||
               text.find("NetStream.Play.StreamNotFound") != std::string::npos;
    });
    return status && rtmp_test::describe_amf0(status->body).find("NetStream.Play.TooMany") !=
                         std::string::npos;
}

// A rewrite of the settings file must not reset the count. The held connection keeps counting
// through each re-read, and its place is freed only when it disconnects.
TEST(Policy, MaxConcurrentsHoldsAcrossASettingsChange) {
    qen_process qen;
    const fs::path dir = qen.app("limited");
    qen_process::write_settings(dir, setting("max_concurrents", "1"));

    // Held in an optional so the connection can be closed mid-test with reset().
    std::optional<rtmp_client> first(std::in_place, qen.port());
    ASSERT_TRUE(first->connect_url(qen.url("limited")));
    ASSERT_TRUE(play_is_refused_as_too_many(qen, "limited"));

    // As the channel manager changes a channel: its settings file is
    // rewritten, and the server reads it again within a second or two.
    qen_process::write_settings(dir,
                                setting("max_concurrents", "1") + setting("allow_publish", "0"));
    // Three checks about a second apart, spanning the server's re-reads of the file.
    for (int second = 0; second < 3; ++second) {
        std::this_thread::sleep_for(1100ms);
        EXPECT_TRUE(play_is_refused_as_too_many(qen, "limited")) << "after " << second + 1 << " s";
    }

    // The place is free again once the client of the old settings has gone.
    first.reset();
    EXPECT_TRUE(
        testing::eventually([&] { return !play_is_refused_as_too_many(qen, "limited"); }, 10s));
    EXPECT_EQ(qen.stop(), 0);
}

TEST(Policy, ApplicationsThatCannotBeReached) {
    // Vod is a virtual folder whose path lies under the server's root in vod.
    qen_process qen({.domain_extra = "<virtual_dirs><virtual_dir><name>Vod</name>"
                                     "<path>$ROOT/vod</path></virtual_dir></virtual_dirs>"});
    fs::create_directories(qen.root() / "vod/season1");
    const fs::path locked = qen.app("locked");
    qen_process::write_settings(locked, setting("finalized", "true"));
    qen.app("locked/inner");
    const fs::path hop = qen.app("hop");
    qen_process::write_settings(hop, setting("app_redirection", "/vodless"));
    const fs::path loop = qen.app("loop");
    qen_process::write_settings(loop, setting("app_redirection", "/loop"));
    const fs::path moved = qen.app("moved");
    qen_process::write_settings(moved, setting("app_redirection", "/Vod/season1"));

    // locked (finalized) accepts itself but none of its children. hop points to an application
    // that does not exist, loop points to itself, and moved reaches the virtual Vod/season1. vod,
    // the folder's own name in lower case, is refused.
    const struct {
        std::string path;
        bool accepted;
    } cases[] = {
        {"locked", true}, {"locked/inner", false}, {"missing", false},
        {"hop", false},   {"loop", false},         {"moved", true},
        {"Vod", true},    {"Vod/season1", true},   {"vod", false},
    };
    for (const auto& c : cases) {
        rtmp_client client(qen.port());
        EXPECT_EQ(client.connect_url(qen.url(c.path)), c.accepted) << c.path;
    }

    // A redirected publish lands in the target's directory.
    rtmp_client client(qen.port());
    ASSERT_TRUE(client.connect_url(qen.url("moved")));
    client.publish(client.create_stream(), "cam");
    ASSERT_TRUE(client.wait_for_status("NetStream.Publish.Start"));
    // The publish through moved takes its lock in the target folder of the redirection.
    EXPECT_TRUE(fs::exists(qen.root() / "vod/season1/cam.locked"));
    EXPECT_EQ(qen.stop(), 0);
}

// Every file under the folder.
std::set<fs::path> files_under(const fs::path& dir) {
    // Holds directories as well as files, so a new empty folder would also show up as a
    // difference.
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        files.insert(entry.path());
    }
    return files;
}

// Application paths that climb, encode dots, or hide separators or NUL must be refused at connect.
// Such stream names must get BadName on publish and StreamNotFound on play. Nothing may be made
// under the root, or beside any folder above it.
TEST(Policy, HostilePathsAndNamesReachNoFile) {
    qen_process qen;
    qen.app("live");
    const auto before = files_under(qen.root());
    // The process id makes the marker unique, so leftovers from another run are not mistaken for
    // files made here.
    const std::string marker = "qen_hostile_" + std::to_string(::getpid());

    for (const std::string path : {"..", "live/..", "live/../..", "%2e%2e", "%2E%2e/%2e%2e/tmp",
                                   "live%00", "live%5c..", "live%2f..%2f..", "live/%2e", "."}) {
        rtmp_client client(qen.port());
        EXPECT_FALSE(client.connect_url(qen.url(path))) << path;
    }

    const std::string names[] = {
        "../" + marker, "../../" + marker,     "a/b", "..\\" + marker, "a:b", ".",
        "..",           std::string("a\0b", 3)};
    for (const auto& name : names) {
        rtmp_client client(qen.port());
        ASSERT_TRUE(client.connect_url(qen.url("live")));
        client.publish(client.create_stream(), name);
        EXPECT_TRUE(client.wait_for_status("NetStream.Publish.BadName")) << name;
    }
    const std::string play_names[] = {"../" + marker,     "flv:../../" + marker + ".flv",
                                      "zpk:../" + marker, "zpk:/etc/passwd",
                                      "flv:..",           "x\\..\\.."};
    for (const auto& name : play_names) {
        rtmp_client client(qen.port());
        ASSERT_TRUE(client.connect_url(qen.url("live")));
        client.play(client.create_stream(), name);
        EXPECT_TRUE(client.wait_for_status("NetStream.Play.StreamNotFound")) << name;
    }

    EXPECT_EQ(files_under(qen.root()), before) << "no file was made";
    // Checks each folder from the root upward for the marker with each suffix. The loop stops
    // before the file system root itself, whose path has no relative part.
    for (fs::path up = qen.root(); up.has_relative_path(); up = up.parent_path()) {
        for (const char* suffix : {"", ".locked", ".livesegments", ".segments"}) {
            EXPECT_FALSE(fs::exists(up / (marker + suffix))) << up;
        }
    }
    EXPECT_EQ(qen.stop(), 0);
}

}  // namespace
