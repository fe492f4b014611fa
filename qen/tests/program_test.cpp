// The qen program as its supervisor and operators see it: arguments, exit
// codes, messages and the ways to stop it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/process_groups.hpp"
#include "platform/testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::testing::child_process;
using platform::testing::temp_dir;
using platform::testing::write_file;

// Both listeners are disabled, so no port has to be free for the server to start, and the one
// domain points at the test's own folder, which exists for as long as the test runs.
std::string valid_config(const temp_dir& dir) {
    return "<config><qen><rtmp><disabled>1</disabled></rtmp><rtmfp><disabled>1</disabled></rtmfp>"
           "<domains><domain><names><name>localhost</name></names><path>" +
           dir.path().string() + "</path></domain></domains></qen></config>";
}

// The event is a POSIX named semaphore whose name carries the pid, so pid 4242 gives
// "/qen_shutdown_4242".
std::string semaphore_of(pid_t pid) {
    return "/qen_shutdown_" + std::to_string(pid);
}

bool semaphore_exists(pid_t pid) {
    // Opening with no flags only finds a semaphore that already exists and never creates one, so
    // this check leaves nothing behind. The handle is closed straight away.
    sem_t* s = sem_open(semaphore_of(pid).c_str(), 0);
    if (s == SEM_FAILED) {
        return false;
    }
    sem_close(s);
    return true;
}

// Waits until the server is running: it has created its shutdown event and
// then taken SIGTERM and SIGINT to set it. The event alone could be a stale
// one of the same pid, left by a killed process whose pid was reused.
bool wait_until_serving(child_process& qen) {
    // Polls every 10 ms for up to 20 s.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Both are needed. The semaphore alone may be a stale one, and the signal check shows that
        // this very process has reached the point where it sets the event.
        if (semaphore_exists(qen.pid()) && platform::testing::catches_signal(qen.pid(), SIGTERM)) {
            return true;
        }
        // A server that fails while starting is reported as soon as it exits, not after the whole
        // 20 s.
        if (!qen.running()) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Program, MoreThanOneArgumentPrintsUsageAndReadsNothing) {
    temp_dir dir;
    // It runs in an empty folder, so no qen.xml there could be read by mistake.
    auto result = platform::testing::run({QEN_BINARY, "a", "b"}, 20s, {.working_dir = dir.path()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Usage: qen [config file]\n");
}

// Writes `levels` opening tags and then as many closing ones, so the XML stays well formed. For
// example, 2 gives "<c><c></c></c>".
std::string nested_elements(std::size_t levels) {
    std::string xml;
    for (std::size_t i = 0; i < levels; ++i) {
        xml += "<c>";
    }
    for (std::size_t i = 0; i < levels; ++i) {
        xml += "</c>";
    }
    return xml;
}

TEST(Program, ConfigurationErrorsExitWithCode3AndTheReason) {
    const struct {
        const char* what;
        std::string xml;
        std::string message;
    } cases[] = {
        {"no domains", "<config><qen><domains/></qen></config>",
         "You should at least have one domain\n"},
        {"no domain list", "<config><qen/></config>", "No such node (config.qen.domains)\n"},
        {"bad names",
         "<config><qen><domains><d><names/><path>/x</path></d></domains></qen></config>",
         "Bad domain names\n"},
        {"empty path",
         "<config><qen><domains><d><names><n>a</n></names><path/></d></domains></qen></config>",
         "Domain path is not set\n"},
        {"malformed", "<config><qen>", "qen.xml"},
        {"a port past 65535",
         "<config><qen><rtmp><port>70000</port></rtmp><domains><d><names><n>a</n></names>"
         "<path>/x</path></d></domains></qen></config>",
         "config.qen.rtmp.port is not a port from 1 to 65535: 70000\n"},
        {"a negative idle time-out",
         "<config><qen><idle_timeout>-1</idle_timeout><domains><d><names><n>a</n></names>"
         "<path>/x</path></d></domains></qen></config>",
         "config.qen.idle_timeout is not a time from 0 to 2147483647: -1\n"},
        {"a host name to listen on",
         "<config><qen><rtmp><addr>localhost</addr></rtmp><domains><d><names><n>a</n></names>"
         "<path>/x</path></d></domains></qen></config>",
         "config.qen.rtmp.addr is not an IP address: localhost\n"},
        {"elements nested past the bound",
         "<config><qen>" + nested_elements(25000) +
             "<domains><d><names><n>a</n></names>"
             "<path>/x</path></d></domains></qen></config>",
         "qen.xml(1): Configuration nested deeper than 64 levels\n"},
    };
    // Each case gets a folder and a file of its own. The expected message only has to appear
    // somewhere in stderr, so for the malformed case only the file's name is pinned, not the
    // parser's wording.
    for (const auto& c : cases) {
        temp_dir dir;
        write_file(dir / "qen.xml", c.xml);
        auto result = platform::testing::run({QEN_BINARY, (dir / "qen.xml").string()}, 20s, {});
        EXPECT_EQ(result.exit_code, 3) << c.what;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
    }
}

// A socket that holds a port on every address, IPv4 and IPv6, while it
// lives.
std::shared_ptr<void> occupy_everywhere(int type, unsigned short port) {
    // With IPV6_V6ONLY turned off, an IPv6 socket bound to the any-address also holds the IPv4
    // port. Whichever family qen binds, its bind then fails.
    const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    const int dual_stack = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual_stack, sizeof dual_stack);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Only a stream socket listens. A UDP socket holds its port by the bind alone.
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    // The shared_ptr holds no object. Its deleter runs when the last copy goes, even though the
    // pointer is null, and that closes the descriptor.
    return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
}

TEST(Program, AListenerThatCannotStartNamesItsProtocolAddressAndPort) {
    temp_dir dir;
    // A TCP port for RTMP and a UDP port for RTMFP, each one taken by occupy_everywhere in its own
    // case.
    const unsigned short rtmp = platform::testing::free_port();
    const unsigned short rtmfp = platform::testing::free_port(platform::testing::transport::udp);
    const std::string domain = "<domains><domain><names><name>localhost</name></names><path>" +
                               dir.path().string() + "</path></domain></domains>";
    const struct {
        const char* what;
        int type;
        unsigned short port;
        std::string qen;
        std::vector<std::string> reason;  // parts of its one line
    } cases[] = {
        {"RTMP",
         SOCK_STREAM,
         rtmp,
         "<rtmp><addr>127.0.0.1</addr><port>" + std::to_string(rtmp) +
             "</port></rtmp><rtmfp><disabled>1</disabled></rtmfp>",
         {"RTMP on TCP 127.0.0.1:" + std::to_string(rtmp) + ": bind: Address already in use"}},
        {"RTMFP",
         SOCK_DGRAM,
         rtmfp,
         "<rtmp><disabled>1</disabled></rtmp><rtmfp><port>" + std::to_string(rtmfp) +
             "</port><detect_nat_port1>" + std::to_string(rtmfp + 1) +
             "</detect_nat_port1><detect_nat_port2>" + std::to_string(rtmfp + 2) +
             "</detect_nat_port2></rtmfp>",
         {"RTMFP on UDP port " + std::to_string(rtmfp), "UDP ",
          ":" + std::to_string(rtmfp) + ": bind: Address already in use"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // `busy` lives until the end of the iteration, so the port stays held for the whole run of
        // qen in this case.
        const auto busy = occupy_everywhere(c.type, c.port);
        write_file(dir / "qen.xml", "<config><qen>" + c.qen + domain + "</qen></config>");
        const auto result =
            platform::testing::run({QEN_BINARY, (dir / "qen.xml").string()}, 20s, {});
        EXPECT_EQ(result.exit_code, 3);
        // The reason must be a single line: exactly one newline in all of stderr.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // The RTMFP reason is checked in parts because the address between "UDP " and the port is
        // not fixed by the test.
        for (const auto& part : c.reason) {
            EXPECT_NE(result.err.find(part), std::string::npos) << part << " in " << result.err;
        }
    }
}

TEST(Program, WithoutArgumentReadsQenXmlInTheWorkingDirectory) {
    temp_dir dir;
    // With no qen.xml in the working folder, the error must name the full path it looked for. That
    // shows that the working folder is where qen looks.
    auto missing = platform::testing::run({QEN_BINARY}, 20s, {.working_dir = dir.path()});
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_NE(missing.err.find((dir / "qen.xml").string()), std::string::npos) << missing.err;

    write_file(dir / "qen.xml", valid_config(dir));
    child_process qen({QEN_BINARY}, {.working_dir = dir.path()});
    ASSERT_TRUE(wait_until_serving(qen)) << qen.stderr_text();
    // SIGTERM is sent only after wait_until_serving, because before that the server may not yet
    // turn the signal into its shutdown event.
    qen.signal(SIGTERM);
    EXPECT_EQ(qen.wait_for_exit(20s), 0);
}

TEST(Program, TheShutdownEventStopsTheServerAndLeavesNothingBehind) {
    temp_dir dir;
    write_file(dir / "qen.xml", valid_config(dir));
    child_process qen({QEN_BINARY, (dir / "qen.xml").string()});
    ASSERT_TRUE(wait_until_serving(qen)) << qen.stderr_text();
    std::this_thread::sleep_for(1500ms);  // let the housekeeping tick run
    EXPECT_TRUE(qen.running());

    // What the supervisor does from its own process.
    sem_t* event = sem_open(semaphore_of(qen.pid()).c_str(), 0);
    // The semaphore must exist while the server runs. Posting it is the whole request to stop.
    ASSERT_NE(event, SEM_FAILED);
    sem_post(event);
    sem_close(event);

    EXPECT_EQ(qen.wait_for_exit(20s), 0) << qen.stderr_text();
    // On a clean exit the server removes its own event, so no later process with the same pid
    // finds it.
    EXPECT_FALSE(semaphore_exists(qen.pid()));
    // Where it listened, and nothing else.
    std::istringstream told(qen.stderr_text());
    for (std::string line; std::getline(told, line);) {
        // rfind with position 0 is a prefix test. Every line qen wrote must start with "Listening
        // for ", so any other message fails the test.
        EXPECT_EQ(line.rfind("Listening for ", 0), 0u) << line;
    }
}

TEST(Program, SigtermAndSigintStopTheServer) {
    temp_dir dir;
    write_file(dir / "qen.xml", valid_config(dir));
    // A fresh process for each signal. Each one must exit with 0 and remove its event.
    for (int signal_number : {SIGTERM, SIGINT}) {
        child_process qen({QEN_BINARY, (dir / "qen.xml").string()});
        ASSERT_TRUE(wait_until_serving(qen)) << qen.stderr_text();
        qen.signal(signal_number);
        EXPECT_EQ(qen.wait_for_exit(20s), 0) << "signal " << signal_number;
        EXPECT_FALSE(semaphore_exists(qen.pid()));
    }
}

}  // namespace
