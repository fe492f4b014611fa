/*
 * Exercises platform_process by starting the program at STAND_IN_PROGRAM under a per-test name. A
 * stand_in writes a ".behaviour" file beside the link telling the child what to do; the child
 * reports what it found in a ".<pid>.seen" file and appends events such as "ready <pid>" to the
 * log named by STAND_IN_LOG. Each test builds the child, declares a kill_before_reaping guard
 * after it so the guard is destroyed first, runs the child, waits, and checks exit codes and
 * reports. unfriendly_parent spoils inheritable state (signal mask, ignored signals, open
 * descriptors, NOTIFY_SOCKET) so the first test can check that the child starts without it.
 */
#include "platform/platform_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/testing/process_groups.hpp"
#include "platform/testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::platform_process;
using platform::testing::read_file;
using platform::testing::write_file;
namespace fs = std::filesystem;

// The stand-in under a name of the test's, behaving as told.
class stand_in {
  public:
    // STAND_IN_LOG is set in this process's environment so every child started afterwards inherits
    // the log path; the destructor unsets it, whichever stand_in set it last.
    explicit stand_in(const std::string& behaviour) {
        // The link lives in the temp directory, so the behaviour and seen files derived from its
        // path go away with the directory.
        fs::create_symlink(STAND_IN_PROGRAM, program_);
        write_file(program_.string() + ".behaviour", "* " + behaviour + "\n");
        ::setenv("STAND_IN_LOG", log().c_str(), 1);
    }
    ~stand_in() { ::unsetenv("STAND_IN_LOG"); }

    const fs::path& program() const { return program_; }
    // One log is shared by all children started through this link, which is why the lines carry a
    // pid.
    std::string log() const { return (dir_ / "events.log").string(); }

    // Waits until the child has its signal handling in place.
    bool wait_ready(pid_t pid) const {
        // The trailing newline keeps one pid from matching a longer one: "ready 12\n" is not found
        // in "ready 123\n".
        const std::string line = "ready " + std::to_string(pid) + "\n";
        return platform::testing::eventually(
            [&] { return read_file(log()).find(line) != std::string::npos; }, 60s);
    }

    // What the child with that id reported: its lines by their first word.
    std::multimap<std::string, std::string> seen(pid_t pid) const {
        // The file name carries the pid, e.g. "child.4021.seen" beside the link, so each child
        // started through the same link reports separately.
        std::istringstream lines(
            read_file(program_.string() + "." + std::to_string(pid) + ".seen"));
        std::multimap<std::string, std::string> result;
        // Each line splits at its first space. "arg two words" gives key "arg" and value "two
        // words", and "arg " gives an empty value for an empty argument. A line with no space
        // becomes the whole key with an empty value. Equal keys keep file order, since multimap
        // emplace inserts after existing equal keys, so the "arg" lines come back in argv order.
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            result.emplace(line.substr(0, space),
                           space == std::string::npos ? "" : line.substr(space + 1));
        }
        return result;
    }

  private:
    platform::testing::temp_dir dir_;
    // Declared after dir_, so dir_ already exists when this initialiser reads it.
    fs::path program_ = dir_ / "child";
};

// Kills the child and its group, and so keeps the child's destructor from
// waiting for ever, when a test fails half-way. The child is not reaped
// before its destructor, so its pid and group are still its own here.
class kill_before_reaping {
  public:
    // Keeps only a reference, so the guard must be declared after the child to be destroyed before
    // it.
    explicit kill_before_reaping(const platform_process& child) : child_(child) {}
    ~kill_before_reaping() {
        // A negative id signals the whole group the child leads, reaching any workers it forked.
        // The id > 0 check matters because an id of -1 would turn these calls into kill(1) and
        // kill(-1), signalling init or every process we may signal.
        if (child_.id() > 0) {
            ::kill(-child_.id(), SIGKILL);
            ::kill(child_.id(), SIGKILL);
        }
    }
    kill_before_reaping(const kill_before_reaping&) = delete;
    kill_before_reaping& operator=(const kill_before_reaping&) = delete;

  private:
    const platform_process& child_;
};

// Records a failure unless the key occurs exactly once, and returns "" when it is missing so the
// test can go on comparing.
std::string only(const std::multimap<std::string, std::string>& seen, const std::string& key) {
    EXPECT_EQ(seen.count(key), 1u) << key;
    const auto found = seen.find(key);
    return found == seen.end() ? "" : found->second;
}

// A descriptor above 2 that is inherited across exec unless the spawn
// closes it.
int inheritable(int fd) {
    // A failed socket() yields -1; fcntl on it then fails too, so -1 is returned.
    EXPECT_GE(fd, 0);
    // F_DUPFD takes the lowest free number from 3 up and leaves close-on-exec off on the copy, so
    // the descriptor lies outside the three standard ones the child may keep.
    const int moved = ::fcntl(fd, F_DUPFD, 3);
    ::close(fd);
    return moved;
}

// While alive, the test process blocks SIGTERM, ignores SIGINT and SIGPIPE,
// holds a listening socket and a connection, neither close-on-exec, and has a
// service manager's notification socket.
class unfriendly_parent {
  public:
    unfriendly_parent() {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // pthread_sigmask changes only this thread's mask. A forked child inherits that mask, and
        // exec keeps it just as it keeps SIG_IGN dispositions, so the child sees both unless the
        // spawn resets them.
        pthread_sigmask(SIG_BLOCK, &term, &old_mask_);
        old_int_ = ::signal(SIGINT, SIG_IGN);
        old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
        ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);

        listener_ = inheritable(::socket(AF_INET, SOCK_STREAM, 0));
        // Port 0 lets the kernel pick a free loopback port, which getsockname reads back into
        // address for the connect.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        connection_ = inheritable(::socket(AF_INET, SOCK_STREAM, 0));
        // A loopback connect completes into the listen backlog without any accept.
        EXPECT_EQ(::connect(connection_, reinterpret_cast<sockaddr*>(&address), length), 0);
        for (const int fd : {listener_, connection_}) {
            // Confirms both descriptors really would be inherited, so the first test's fds check
            // is meaningful.
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    // Undoes the constructor in reverse order, restoring the signal mask last.
    ~unfriendly_parent() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(connection_);
        ::close(listener_);
        ::signal(SIGPIPE, old_pipe_);
        ::signal(SIGINT, old_int_);
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }

  private:
    sigset_t old_mask_;
    sighandler_t old_int_;
    sighandler_t old_pipe_;
    int listener_ = -1;
    int connection_ = -1;
};

TEST(PlatformProcess, ChildStartsCleanInAGroupOfItsOwnWithItsArgumentsWhole) {
    stand_in program("exit 0");
    std::string standard_fds;
    // Records which of 0, 1 and 2 are open before unfriendly_parent opens more, e.g. "0 1 2", or
    // "1 2" when stdin is closed; the child must have exactly those and neither socket.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            standard_fds += (standard_fds.empty() ? "" : " ") + std::to_string(fd);
        }
    }

    const unfriendly_parent parent;
    // Spaces, quotes, a trailing backslash and an empty argument must all reach the child
    // unchanged, one "arg" line each.
    const std::vector<std::string> argv = {program.program().string(), "two words",
                                           "say \"hi\" 'there' \\", ""};
    platform_process child(argv, true);
    const kill_before_reaping guard(child);
    ASSERT_TRUE(child.run());
    ASSERT_TRUE(child.wait_for_exit(60s));
    EXPECT_EQ(child.try_exit_code(), 0);

    const auto seen = program.seen(child.id());
    EXPECT_EQ(only(seen, "pid"), std::to_string(child.id()));
    // A pgid equal to the pid means the child leads a new group.
    EXPECT_EQ(only(seen, "pgid"), std::to_string(child.id())) << "a group of its own";
    // An empty "blocked" and "ignored" mean an empty mask and no ignored signals, despite
    // unfriendly_parent.
    EXPECT_EQ(only(seen, "blocked"), "");
    EXPECT_EQ(only(seen, "ignored"), "");
    EXPECT_EQ(only(seen, "fds"), standard_fds);
    // The child must not see NOTIFY_SOCKET even though this process has it set.
    EXPECT_EQ(seen.count("notify_socket"), 0u);
    std::vector<std::string> arguments;
    for (auto [at, end] = seen.equal_range("arg"); at != end; ++at) {
        arguments.push_back(at->second);
    }
    EXPECT_EQ(arguments, argv);
}

TEST(PlatformProcess, RefusesToRunTwiceAndToBeUsedBeforeRunning) {
    stand_in program("exit 0");
    platform_process child({program.program().string()}, true);
    const kill_before_reaping guard(child);
    // Before run, each operation must throw std::logic_error with exactly this text; reaching
    // ADD_FAILURE means it did not throw.
    const std::pair<const char*, std::function<void()>> before_run[] = {
        {"try_exit_code", [&] { child.try_exit_code(); }},
        {"wait_for_exit", [&] { child.wait_for_exit(0ms); }},
        {"signal", [&] { child.signal(SIGTERM); }},
        {"terminate", [&] { child.terminate(); }},
    };
    for (const auto& [name, operation] : before_run) {
        try {
            operation();
            ADD_FAILURE() << name;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "The process has not run") << name;
        }
    }

    ASSERT_TRUE(child.run());
    try {
        child.run();
        ADD_FAILURE() << "ran twice";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "The process has run already");
    }
    // Lets the child end before the object is destroyed.
    EXPECT_TRUE(child.wait_for_exit(60s));
}

TEST(PlatformProcess, ProgramsThatCannotStartGiveFalse) {
    platform::testing::temp_dir dir;
    write_file(dir / "not-executable", "#!/bin/sh\n");
    // A missing file, a file without execute permission, a directory and a bare name not on PATH
    // must each make run return false and leave the id at -1.
    for (const fs::path& program : {dir / "missing", dir / "not-executable", dir.path(),
                                    fs::path("no-such-program-on-the-path")}) {
        platform_process child({program.string()}, true);
        EXPECT_FALSE(child.run()) << program;
        EXPECT_EQ(child.id(), -1);
    }
}

TEST(PlatformProcess, ANameWithoutASlashIsLookedUpAlongThePath) {
    platform::testing::temp_dir dir;
    write_file(dir / "exit-five", "#!/bin/sh\nexit 5\n");
    fs::permissions(dir / "exit-five", fs::perms(0755));
    // Saves PATH, using "" when it is unset, then puts a nonexistent directory first so the lookup
    // has to skip past it.
    const std::string old_path = std::getenv("PATH") == nullptr ? "" : std::getenv("PATH");
    ::setenv("PATH", ("/nonexistent:" + dir.path().string()).c_str(), 1);
    platform_process child({"exit-five"}, true);
    // PATH is restored right after run, before any ASSERT can leave the test early with it still
    // changed.
    const bool ran = child.run();
    ::setenv("PATH", old_path.c_str(), 1);
    const kill_before_reaping guard(child);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(child.wait_for_exit(60s));
    EXPECT_EQ(child.try_exit_code(), 5);
}

TEST(PlatformProcess, ExitCodesAreReadWithoutReapingTheChild) {
    struct exit_case {
        const char* behaviour;
        int signal_to_send;  // 0: none
        int code;
    } cases[] = {
        {"exit 7", 0, 7},
        {"crash", 0, 128 + SIGKILL},
        {"run", SIGTERM, 0},  // the stand-in stops cleanly on SIGTERM
        {"ignore-term", SIGINT, 128 + SIGINT},
    };
    // "exit 7" gives 7. "crash" ends by SIGKILL, so 128 + 9 = 137. "ignore-term" sent SIGINT gives
    // 128 + 2 = 130.
    for (const auto& c : cases) {
        stand_in program(c.behaviour);
        platform_process child({program.program().string()}, true);
        const kill_before_reaping guard(child);
        ASSERT_TRUE(child.run()) << c.behaviour;
        if (c.signal_to_send != 0) {
            // Signals are sent only after the child logs ready, so its handlers decide the
            // outcome; until then it must still be running, with no exit code.
            ASSERT_TRUE(program.wait_ready(child.id())) << c.behaviour;
            EXPECT_FALSE(child.wait_for_exit(100ms)) << c.behaviour;
            EXPECT_EQ(child.try_exit_code(), std::nullopt) << c.behaviour;
            EXPECT_TRUE(child.signal(c.signal_to_send)) << c.behaviour;
        }
        ASSERT_TRUE(child.wait_for_exit(60s)) << c.behaviour;
        EXPECT_EQ(child.try_exit_code(), c.code) << c.behaviour;
        EXPECT_EQ(child.try_exit_code(), c.code) << c.behaviour << ": read again";
        // kill with signal 0 succeeds while the pid still exists, here as an unreaped zombie,
        // which shows that reading the code did not reap it.
        EXPECT_EQ(::kill(child.id(), 0), 0) << c.behaviour << ": reaped too early";
    }
}

TEST(PlatformProcess, TerminateKillsTheWholeGroup) {
    stand_in program("ignore-term fork-worker");
    // The group id is given to group_killer so the forked worker is killed even if an assertion
    // leaves the block early.
    platform::testing::group_killer killer;
    pid_t group = -1;
    {
        platform_process child({program.program().string()}, true);
        const kill_before_reaping guard(child);
        ASSERT_TRUE(child.run());
        group = child.id();
        killer.add(group);
        // The behaviour forks before it reports ready, so by then the group holds both the child
        // and its worker.
        ASSERT_TRUE(program.wait_ready(group));  // after the fork
        ASSERT_EQ(platform::testing::live_processes_in_group(group).size(), 2u);
        child.signal(SIGTERM);
        EXPECT_FALSE(child.wait_for_exit(200ms)) << "ignores SIGTERM";
        // terminate must go beyond the SIGTERM the child ignores and also reach the worker.
        child.terminate();
        EXPECT_TRUE(child.wait_for_exit(60s));
    }  // reaped here
    // Once the child's destructor has reaped it, the group must empty.
    EXPECT_TRUE(platform::testing::wait_group_gone(group, 60s)) << "the worker is left";
}

// The kernel signals the child when the thread that started it ends, as it
// does when the parent is killed.
TEST(PlatformProcess, AChildToldToEndWithItsParentEndsWhenItsStartingThreadEnds) {
    stand_in program("");
    platform_process child({program.program().string()}, true);
    const kill_before_reaping guard(child);
    // Set before run so that it applies to the spawn.
    child.end_with_parent(SIGTERM);
    bool started = false;
    // The thread is joined at once, so the thread that started the child ends just after run;
    // started is read only after the join.
    std::thread([&] { started = child.run(); }).join();
    ASSERT_TRUE(started);
    // Before or after its handler is in place: either way SIGTERM ends it.
    EXPECT_TRUE(child.wait_for_exit(60s)) << "outlives the thread that started it";
}

}  // namespace
