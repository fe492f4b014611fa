// The streaming Apache on the files the supervisor renders for it, serving
// folders that addVirtualDir and the channel manager made: what it serves of
// a channel and what it never does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "foundation/hex.hpp"
#include "lumo/channel_manager.hpp"
#include "lumo/config_templates.hpp"
#include "lumo/configuration_editor.hpp"
#include "lumo/tests/channel_test_support.hpp"
#include "lumo/tests/children_test_support.hpp"
#include "platform/platform_process.hpp"
#include "platform/testing/process_groups.hpp"
#include "platform/testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::testing::read_file;
using platform::testing::write_file;
namespace fs = std::filesystem;

// A URL path with every byte but the unreserved ones and "/" escaped.
std::string url_path(const std::string& path) {
    std::string escaped;
    for (const char c : path) {
        if (std::isalnum(static_cast<unsigned char>(c)) ||
            std::string_view("/-._~").find(c) != std::string_view::npos) {
            escaped += c;
        } else {
            const auto byte = static_cast<std::uint8_t>(c);
            escaped += "%" + hex_encode(&byte, 1);
        }
    }
    return escaped;
}

// The virtual directory "media" of the domain localhost, its channels, and
// the streaming Apache serving them on a port of the test's.
class streaming_site {
  public:
    streaming_site() {
        // Apache's workers run as www-data and read these folders.
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::create_directories(root_ / "mysql/data");  // no database wanted
        lumo_test::make_root(root_, {STAND_IN_PROGRAM, STAND_IN_PROGRAM, {}});
        fs::create_directories(dir_ / "www");
        fs::create_directories(media_);
        fs::permissions(media_, fs::perms(0755));
        port_ = lumo_test::distinct_free_ports(1).at(0);
        lumo_test::write_config(config_file_, "", {{{"localhost"}, (dir_ / "www").string(), {}}},
                                "<path>" + root_.string() + "</path><http_streaming_port>" +
                                    std::to_string(port_) + "</http_streaming_port>");
        config_ = std::make_unique<qen::qen_config>(config_file_);
        std::string error;
        {
            lumo::configuration_editor editor(*config_, lock_);
            EXPECT_TRUE(editor.addVirtualDir("media", media_.string(), error)) << error;
        }
        channels_ = std::make_unique<lumo::lumo_channel_manager>(*config_, lock_);
    }

    ~streaming_site() {
        if (apache_) {
            apache_->signal(SIGTERM);
            if (!apache_->wait_for_exit(30s)) {
                apache_->terminate();
            }
        }
    }

    streaming_site(const streaming_site&) = delete;
    streaming_site& operator=(const streaming_site&) = delete;

    // Renders the files and starts Apache on them, as the supervisor does.
    void serve() {
        lumo::config_templates(*config_, root_).render_http_streaming_files();
        apache_ = std::make_unique<platform::platform_process>(
            std::vector<std::string>{(root_ / "apache/bin/apache2").string(), "-f",
                                     (root_ / "apache/conf/stream.conf").string(), "-DFOREGROUND"},
            true);
        ASSERT_TRUE(apache_->run());
        killer_.add(apache_->id());
        ASSERT_TRUE(platform::testing::wait_for_tcp_port(port_, 30s)) << error_log();
    }

    // A live channel's virtual path and folder.
    std::pair<std::string, fs::path> live_channel(const std::string& name) {
        lumo::string_map info;
        std::string error;
        EXPECT_TRUE(channels_->create_channel(0, "media", {{"stream_name", name}}, info, error))
            << name << ": " << error;
        return {info["virtualPath"], info["localPath"]};
    }

    // A live channel recorded, stopped and converted to vod: the old
    // virtual path, and the folder its files are in now.
    std::pair<std::string, fs::path> converted_channel(const std::string& name) {
        const auto [path, folder] = live_channel(name);
        channel_testing::record(folder, name);
        std::string error;
        EXPECT_TRUE(channels_->stop_channel(path, error)) << name << ": " << error;
        lumo::string_map info;
        EXPECT_TRUE(channels_->convertLiveChannelToVod(path, info, error)) << name << ": " << error;
        return {path, info["localPath"]};
    }

    // The status of a GET of the path, escaped as a URL path.
    std::string status(const std::string& path) const {
        return lumo_test::http_status(port_, url_path(path));
    }
    std::string body(const std::string& path) const {
        return lumo_test::http_get(port_, url_path(path));
    }

    std::string error_log() const { return read_file(root_ / "apache/logs/stream_error.log"); }

  private:
    platform::testing::temp_dir dir_;
    fs::path root_ = dir_ / "root";
    fs::path media_ = dir_ / "media";
    fs::path config_file_ = dir_ / "lumo.xml";
    unsigned short port_ = 0;
    std::mutex lock_;
    std::unique_ptr<qen::qen_config> config_;
    std::unique_ptr<lumo::lumo_channel_manager> channels_;
    platform::testing::group_killer killer_;
    std::unique_ptr<platform::platform_process> apache_;
};

bool missing_apache() {
    return lumo_test::missing_for_real_servers().has_value();
}

TEST(StreamingSite, ALinkInAFolderServesNothingOutsideItNorADotFile) {
    if (missing_apache()) {
        GTEST_SKIP() << *lumo_test::missing_for_real_servers() << " is missing";
    }
    streaming_site site;
    const auto [path, folder] = site.live_channel("cam");
    write_file(folder / "clip.txt", "streamed bytes\n");
    fs::permissions(folder / "clip.txt", fs::perms(0644));
    struct link_case {
        const char* name;
        fs::path target;
        std::string requested;  // below the link
        bool owned_by_another;  // than the target's owner, as an uploader's
    };
    const link_case links[] = {
        {"passwd.txt", "/etc/passwd", "", true},      {"own-passwd.txt", "/etc/passwd", "", false},
        {"etc", "/etc", "/hostname", true},           {"settings.txt", ".flaccess", "", true},
        {"own-settings.txt", ".flaccess", "", false},
    };
    for (const auto& link : links) {
        fs::create_symlink(link.target, folder / link.name);
        if (link.owned_by_another) {
            ASSERT_EQ(::lchown((folder / link.name).c_str(), 65534, 65534), 0);
        }
    }
    // The old place of a converted channel is rewritten to its new one,
    // which needs links followed in some form.
    const auto [old_path, vod_folder] = site.converted_channel("abc");
    write_file(vod_folder / "clip.txt", "converted bytes\n");
    fs::permissions(vod_folder / "clip.txt", fs::perms(0644));
    site.serve();

    EXPECT_EQ(site.body(path + "/clip.txt"), "streamed bytes\n") << site.error_log();
    EXPECT_EQ(site.body(old_path + "/clip.txt"), "converted bytes\n") << site.error_log();
    for (const auto& link : links) {
        const std::string status = site.status(path + "/" + link.name + link.requested);
        EXPECT_TRUE(status == "403" || status == "404") << link.name << ": " << status;
    }
}

// The rewrite rule of a converted channel's old place names the new one: a
// name must come through mod_rewrite's reading of the rule, its expansion
// of "$" and "%", and the URL it makes.
TEST(StreamingSite, TheOldPlaceOfAConvertedChannelLeadsToItsFilesWhateverItsName) {
    if (missing_apache()) {
        GTEST_SKIP() << *lumo_test::missing_for_real_servers() << " is missing";
    }
    streaming_site site;
    const std::string names[] = {"plain", "s p", "two  spaces", "100%", "%41", "a#b",   "a$1",
                                 "$0",    "a'b", "'quoted'",    "a&b",  "a+b", "a;b=c", "[x]",
                                 "{y}",   "a!b", "caf\xc3\xa9", "~x",   "a,b", "x.",    "-dash"};
    std::vector<std::pair<std::string, std::string>> old_paths;
    for (const auto& name : names) {
        const auto [old_path, folder] = site.converted_channel(name);
        // In a folder below it as well, named as its recordings are: the
        // rest of the path comes along.
        fs::create_directories(folder / "sub dir");
        for (const fs::path& file : {folder / "clip.txt", folder / "sub dir" / (name + ".txt")}) {
            write_file(file, name + "\n");
            fs::permissions(file, fs::perms(0644));
        }
        fs::permissions(folder / "sub dir", fs::perms(0755));
        old_paths.emplace_back(name, old_path);
    }
    site.serve();
    for (const auto& [name, old_path] : old_paths) {
        for (const std::string& file : {"/clip.txt"s, "/sub dir/" + name + ".txt"}) {
            EXPECT_EQ(site.body(old_path + file), name + "\n")
                << name << file << ": " << site.status(old_path + file) << site.error_log();
        }
    }
}

}  // namespace
