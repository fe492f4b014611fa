// A configuration the media server or the supervisor would refuse to start
// with is never saved: not by the administration port's updateSetting, not
// by the installer library's save_config_file. The supervisor then still
// starts from the file, so the administration site that would mend it is
// still served.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "lumo/tests/lumo_program_support.hpp"
#include "lumo_install/tests/installer_library.hpp"
#include "platform/testing/test_support.hpp"

namespace {

using namespace lumo_test;
using lumo_install_testing::library;
using platform::testing::read_file;

constexpr auto stop_bound = 60s;

struct refused_setting {
    std::string key;
    std::string value;
    std::string reason;  // a part of the refusal's reason
};

// Every one of these keeps one of the programs from starting, or one of the
// supervisor's children from having its configuration file rendered.
std::vector<refused_setting> refused_anywhere(const lumo_fixture& f) {
    const std::string not_a_port = " for the configuration files: not a port number";
    const std::string quoted =
        " for the configuration files: control character, '\"' or '\\' in its value";
    return {
        {"config.lumo.server_admin_ipc_port", "8o84",
         "lumo configuration bad, config.lumo.server_admin_ipc_port is not a port: 8o84"},
        {"config.lumo.server_admin_ipc_port", "65536",
         "config.lumo.server_admin_ipc_port is not a port: 65536"},
        {"config.lumo.server_admin_ipc_port", "0",
         "config.lumo.server_admin_ipc_port is not a port: 0"},
        {"config.lumo.server_admin_ipc_ip", "localhost",
         "config.lumo.server_admin_ipc_ip is not an IP address: localhost"},
        // An address for documentation, never one of this machine's.
        {"config.lumo.server_admin_ipc_ip", "192.0.2.1",
         "config.lumo.server_admin_ipc_ip can't be listened on: 192.0.2.1"},
        {"config.qen.rtmp.addr", "not-an-addr",
         "config.qen.rtmp.addr is not an IP address: not-an-addr"},
        {"config.qen.rtmp.addr", "localhost",
         "config.qen.rtmp.addr is not an IP address: localhost"},
        {"config.qen.rtmp.addr", "192.0.2.1",
         "config.qen.rtmp.addr can't be listened on: 192.0.2.1"},
        {"config.lumo.web_admin_port", "99999", "Refused config.lumo.web_admin_port" + not_a_port},
        {"config.lumo.mysql_port", "0", "Refused config.lumo.mysql_port" + not_a_port},
        {"config.lumo.http_streaming_port", "80 80",
         "Refused config.lumo.http_streaming_port" + not_a_port},
        {"config.lumo.web_admin_ssl_port", "", "Refused config.lumo.web_admin_ssl_port"},
        {"config.lumo.mysql_password", "pass\"word", "Refused config.lumo.mysql_password" + quoted},
        {"config.qen.rtmp.port", "port", "config.qen.rtmp.port"},
        {"config.qen.rtmfp.port", "-1", "config.qen.rtmfp.port"},
        {"config.qen.rtmfp.detect_nat_port2", "70000",
         "config.qen.rtmfp.detect_nat_port2 is not a port from 1 to 65535: 70000"},
        {"config.qen.idle_timeout", "-1",
         "config.qen.idle_timeout is not a time from 0 to 2147483647: -1"},
        {"config.qen.domains.domain.path", "", "Domain path is not set"},
        {"config.qen.domains.domain.virtual_dirs.virtual_dir.name", "two words",
         "virtual directory name \"two words\""},
        {"config.qen.domains.domain.virtual_dirs.virtual_dir.path", f.media().string() + "\"",
         "path of virtual directory \"media\""},
    };
}

struct config_deleter {
    void operator()(lumo_config* config) const { library().delete_config(config); }
};
using config_handle = std::unique_ptr<lumo_config, config_deleter>;

config_handle load(const fs::path& file) {
    return config_handle(library().load_config_file(file.string().c_str()));
}

void expect_lumo_starts(lumo_fixture& f) {
    f.start();
    f.wait_started();
}

TEST(StartableSettings, WhatEitherProgramWouldRefuseIsNeverSaved) {
    lumo_fixture f;
    const std::string original = read_file(f.config_file());

    // The installer's library: every such change fails to save and leaves
    // the file as it was. The root moves only this way, and only to a path
    // the configuration files can hold.
    std::vector<refused_setting> through_library = refused_anywhere(f);
    through_library.push_back({"config.lumo.path", "", "config.lumo.path is bad"});
    through_library.push_back({"config.lumo.path", f.root().string() + "\"",
                               "Refused config.lumo.path for the configuration files"});
    for (const auto& c : through_library) {
        SCOPED_TRACE(c.key + " = " + c.value);
        const auto config = load(f.config_file());
        ASSERT_NE(config, nullptr);
        library().set_config(config.get(), c.key.c_str(), c.value.c_str());
        EXPECT_FALSE(library().save_config_file(config.get()));
        EXPECT_EQ(read_file(f.config_file()), original);
    }
    expect_lumo_starts(f);

    // The administration port: refused with the reason, nothing saved, and
    // nothing kept in the loaded configuration either.
    auto admin = f.logged_in_client();
    const auto settings_before = admin->call<rpc::string_map>(17).result;
    std::vector<refused_setting> over_the_port = refused_anywhere(f);
    const std::string root_is_fixed =
        "config.lumo.path is not changed over the administration port";
    over_the_port.push_back({"config.lumo.path", f.dir().string(), root_is_fixed});
    over_the_port.push_back({"config.lumo.path.x", "1", root_is_fixed});
    for (const auto& c : over_the_port) {
        SCOPED_TRACE(c.key + " = " + c.value);
        const auto reply = admin->call<bool>(16, c.key, c.value);
        ASSERT_EQ(reply.status, rpc::call_status::success);
        EXPECT_FALSE(reply.result);
        EXPECT_TRUE(reply.error.starts_with("BAD_PARAM:")) << reply.error;
        EXPECT_NE(reply.error.find(c.reason), std::string::npos) << reply.error;
        EXPECT_EQ(read_file(f.config_file()), original);
    }
    EXPECT_EQ(admin->call<rpc::string_map>(17).result, settings_before);

    // What both programs take is still saved, both ways.
    const auto reply =
        admin->call<bool>(16, std::string("config.lumo.mysql_port"), std::string("8090"));
    EXPECT_TRUE(reply.result) << reply.error;
    admin.reset();
    f.program().signal(SIGTERM);
    EXPECT_EQ(f.program().wait_for_exit(stop_bound), 0) << f.program().stderr_text();
    const auto config = load(f.config_file());
    ASSERT_NE(config, nullptr);
    library().set_config(config.get(), "config.lumo.web_admin_port", "8091");
    EXPECT_TRUE(library().save_config_file(config.get()));
    const std::string saved = read_file(f.config_file());
    EXPECT_NE(saved.find("<mysql_port>8090</mysql_port>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<web_admin_port>8091</web_admin_port>"), std::string::npos) << saved;
    expect_lumo_starts(f);
}

// A dotted key of `levels` parts under "config".
std::string deep_key(std::size_t levels) {
    std::string key = "config";
    for (std::size_t i = 1; i < levels; ++i) {
        key += ".c";
    }
    return key;
}

TEST(StartableSettings, KeysTooDeepAndTextsNotUtf8AreRefusedAndNothingEnds) {
    lumo_fixture f;
    const std::string original = read_file(f.config_file());
    const std::string not_utf8 = "\xff\xfe";

    // The installer's library: nothing is put, nothing found, and nothing
    // of it saved.
    {
        const auto config = load(f.config_file());
        ASSERT_NE(config, nullptr);
        const std::vector<std::pair<std::string, std::string>> refused = {
            {deep_key(65), "v"},
            {deep_key(50000), "v"},
            {"config.lumo.x" + not_utf8, "v"},
            {"config.lumo.notice", not_utf8},
        };
        for (const auto& [key, value] : refused) {
            SCOPED_TRACE(key.substr(0, 40));
            library().set_config(config.get(), key.c_str(), value.c_str());
            char found[16];
            std::int32_t length = sizeof found;
            library().get_config(config.get(), key.c_str(), "none", found, &length);
            EXPECT_EQ(std::string(found, length), "none");
        }
        // The deepest key the bound allows is still taken, and read again.
        library().set_config(config.get(), deep_key(64).c_str(), "deepest");
        EXPECT_TRUE(library().save_config_file(config.get()));
        const auto saved = read_file(f.config_file());
        EXPECT_EQ(saved.find("\xff"), std::string::npos);
        EXPECT_EQ(saved.find("<c>v</c>"), std::string::npos);
        const auto reloaded = load(f.config_file());
        ASSERT_NE(reloaded, nullptr);
        char found[16];
        std::int32_t length = sizeof found;
        library().get_config(reloaded.get(), deep_key(64).c_str(), "", found, &length);
        EXPECT_EQ(std::string(found, length), "deepest");
    }
    // A file nested past the bound does not load.
    const fs::path deep_file = f.dir() / "deep.xml";
    std::string deep = "<config>";
    for (int i = 0; i < 25000; ++i) {
        deep += "<c>";
    }
    platform::testing::write_file(deep_file, deep);
    EXPECT_EQ(load(deep_file), nullptr);
    const std::string loaded = read_file(f.config_file());
    expect_lumo_starts(f);

    auto admin = f.logged_in_client();
    const auto refused_over_the_port = [&](std::uint32_t method, const auto&... arguments) {
        const auto reply = admin->call<bool>(method, arguments...);
        ASSERT_EQ(reply.status, rpc::call_status::success);
        EXPECT_FALSE(reply.result);
        EXPECT_TRUE(reply.error.starts_with("BAD_PARAM:")) << reply.error;
        EXPECT_EQ(read_file(f.config_file()), loaded);
    };
    // 32 700 levels make a key of 65 KB, inside a frame.
    for (const std::size_t levels : {65, 25000, 32700}) {
        SCOPED_TRACE(levels);
        refused_over_the_port(16, deep_key(levels), std::string("v"));
    }
    refused_over_the_port(16, "config.lumo.x" + not_utf8, std::string("v"));
    refused_over_the_port(16, std::string("config.lumo.authentication_notice"), not_utf8);
    refused_over_the_port(18, not_utf8);
    const auto created = admin->call<rpc::string_map>(2, std::int32_t{0}, std::string("media"),
                                                      rpc::string_map{{"stream_name", not_utf8}});
    EXPECT_TRUE(created.error.starts_with("BAD_PARAM:")) << created.error;
    EXPECT_EQ(platform::testing::folder_entries(f.media() / "live"),
              std::vector<std::string>{".flaccess"});

    // Still serving, and still starting from its file.
    EXPECT_TRUE(admin->call<bool>(16, deep_key(64), std::string("v")).result);
    admin.reset();
    f.program().signal(SIGTERM);
    EXPECT_EQ(f.program().wait_for_exit(stop_bound), 0) << f.program().stderr_text();
    expect_lumo_starts(f);
}

}  // namespace
