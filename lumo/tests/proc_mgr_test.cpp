// The process manager on an installation root whose programs are stand-ins
// (lumo/tests/stand_in_main.cpp), with short bounds.
#include "lumo/lumo_proc_mgr.hpp"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

#include "lumo/tests/children_test_support.hpp"
#include "platform/testing/process_groups.hpp"
#include "platform/testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using child = lumo::lumo_proc_mgr::child;
using platform::testing::read_file;
using platform::testing::write_file;
namespace fs = std::filesystem;

// Every child kind the tests know. Loops over it check that none is left running after a refused
// or failed start, and running_ready collects the pids of whichever of them run.
constexpr child all_children[] = {child::web_admin, child::mysql, child::http_streaming,
                                  child::media_server};

// Both values go to the manager's constructor. The tests show two effects: a child that quits
// within start_check fails its start, and a child that ignores its stop is killed no sooner than
// stop_bound after it.
struct bounds {
    std::chrono::milliseconds start_check = 300ms;
    std::chrono::milliseconds stop_bound = 1500ms;
};

// A root of stand-ins and a process manager on it. Every child it has seen
// must be gone, with its whole process group, once the manager is.
class stand_in_root {
  public:
    explicit stand_in_root(bounds b = {}) : bounds_(b) {
        fs::create_directories(root_ / "mysql/data");  // no database wanted
        lumo_test::make_root(root_, {STAND_IN_PROGRAM, STAND_IN_PROGRAM, STAND_IN_PROGRAM});
        ::setenv("STAND_IN_LOG", log_.c_str(), 1);
        // Default behaviours: mysql and apache keep running. qen runs on "event", which the stop
        // tests show it can be stopped by. The first word picks the starts a line applies to: "*"
        // for every start, or a config name such as "stream.conf".
        behave("mysql", "* run");
        behave("apache", "* run");
        behave("qen", "* event");
        // The lumo section names root_ as the installation path. RootMustBeAFolder shows the
        // manager's constructor rejecting a bad path.
        lumo_test::write_config(config_file_, "", {{{"localhost"}, (dir_ / "www").string(), {}}},
                                "<path>" + root_.string() + "</path>");
        config_ = std::make_unique<qen::qen_config>(config_file_);
        recreate_manager();
    }

    // The manager goes first, so its own stop runs before any group is checked. Every "start
    // <pid>" line in the log adds a group, so a child the test never asked about is also waited
    // for. substr(6) drops the six characters of "start ".
    ~stand_in_root() {
        manager_.reset();
        for (const auto& line : log_lines()) {
            if (line.rfind("start ", 0) == 0) {
                groups_.insert(std::stoi(line.substr(6)));
            }
        }
        for (const pid_t group : groups_) {
            EXPECT_TRUE(platform::testing::wait_group_gone(group, 30s))
                << "a process of group " << group << " is left";
        }
        ::unsetenv("STAND_IN_LOG");
    }

    lumo::lumo_proc_mgr& manager() { return *manager_; }
    // The mutex handed to the manager. The stop_all test holds it around its call to stop_all.
    std::mutex& lock() { return lock_; }
    const fs::path& root() const { return root_; }
    const fs::path& config_file() const { return config_file_; }

    // Lines of the program's behaviour file: "mysql", "apache" or "qen".
    void behave(const std::string& program, const std::string& lines) {
        // The behaviour file sits beside the program as "<program path>.behaviour". The trailing
        // newline ends its last line.
        write_file(program_path(program).string() + ".behaviour", lines + "\n");
    }

    // Any name other than "mysql" or "apache" maps to the qen program.
    fs::path program_path(const std::string& program) const {
        if (program == "mysql") {
            return root_ / "mysql/bin/mariadbd";
        }
        if (program == "apache") {
            return root_ / "apache/bin/apache2";
        }
        return root_ / "bin/qen";
    }

    // The running child's pid; its group is killed at the end should the
    // manager fail to.
    pid_t pid(child which) {
        // A missing id fails the test and yields -1, so the caller still gets a value. A found id
        // is registered with killer_ and groups_, so the destructor's checks cover it even if the
        // manager loses it.
        const auto id = manager_->process_id(which);
        EXPECT_TRUE(id.has_value());
        if (!id) {
            return -1;
        }
        killer_.add(*id);
        groups_.insert(*id);
        return *id;
    }

    // A child the test started itself: its group is killed at the end.
    void pid_of_test_child(pid_t pid) {
        killer_.add(pid);
        groups_.insert(pid);
    }

    // Pids of all running children, once each is ready to be stopped.
    std::map<child, pid_t> running_ready() {
        std::map<child, pid_t> pids;
        for (const child which : all_children) {
            if (manager_->is_running(which)) {
                pids[which] = pid(which);
                EXPECT_TRUE(wait_logged("ready", pids[which]));
            }
        }
        return pids;
    }

    std::vector<std::string> log_lines() const {
        // Rereads the whole log on each call; lines come back without their newline.
        std::istringstream text(read_file(log_));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    bool wait_logged(const std::string& event, pid_t pid) const {
        // The trailing newline keeps "ready 12" from matching inside "ready 123".
        const std::string line = event + " " + std::to_string(pid) + "\n";
        return platform::testing::eventually(
            [&] { return read_file(log_).find(line) != std::string::npos; }, 30s);
    }

    // The arguments a child was started with.
    std::vector<std::string> arguments(const std::string& program, pid_t pid) const {
        std::istringstream seen(
            read_file(program_path(program).string() + "." + std::to_string(pid) + ".seen"));
        std::vector<std::string> result;
        for (std::string line; std::getline(seen, line);) {
            if (line.rfind("arg ", 0) == 0) {
                result.push_back(line.substr(4));
            }
        }
        return result;
    }

    bool start_all(std::string& error) {
        // The && skips the media services when the web and db start fails, and both steps write
        // into the same error string.
        return manager_->start_web_and_db(error) && manager_->start_media_services(error);
    }

    // Lets a test time the manager's destructor on its own.
    void destroy_manager() { manager_.reset(); }
    // A new manager, as a new supervisor's, after the old one is gone.
    void recreate_manager() {
        // The reset runs the old manager's destructor before the new manager exists. The new one
        // gets the same config, lock and bounds. Its log callback takes logged_lock_, because a
        // child's own end is logged without any call into the manager, as the end-logging test
        // waits for.
        manager_.reset();
        manager_ = std::make_unique<lumo::lumo_proc_mgr>(
            *config_, lock_, bounds_.start_check, bounds_.stop_bound,
            [this](const std::string& line) {
                std::lock_guard<std::mutex> lock(logged_lock_);
                logged_.push_back(line);
            });
    }

    // What the manager logged.
    std::vector<std::string> logged() {
        // Returns a copy taken under the lock, so callers can read it without holding
        // logged_lock_.
        std::lock_guard<std::mutex> lock(logged_lock_);
        return logged_;
    }
    bool wait_manager_logged(const std::string& line) {
        return platform::testing::eventually([&] {
            const auto lines = logged();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

  private:
    platform::testing::temp_dir dir_;
    // These members are initialised from dir_, which works only because dir_ is declared before
    // them.
    fs::path root_ = dir_ / "root";
    fs::path config_file_ = dir_ / "lumo.xml";
    std::string log_ = (dir_ / "events.log").string();
    // Declared after dir_, so it is destroyed before the temporary folder is.
    platform::testing::group_killer killer_;
    // Filled by pid(), pid_of_test_child() and the destructor's scan of the log.
    std::set<pid_t> groups_;  // of every child seen
    std::mutex lock_;
    bounds bounds_;
    std::mutex logged_lock_;
    std::vector<std::string> logged_;
    // config_ and lock_ are declared before manager_, so on implicit destruction the manager is
    // gone before what it was built on.
    std::unique_ptr<qen::qen_config> config_;
    std::unique_ptr<lumo::lumo_proc_mgr> manager_;
};

TEST(ProcessManager, StartsEachGroupInOrderWithItsCommandLines) {
    stand_in_root root;
    std::string error;
    // start_web_and_db starts only mysql and web_admin; the two media children stay down until
    // start_media_services.
    ASSERT_TRUE(root.manager().start_web_and_db(error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_FALSE(root.manager().is_running(child::media_server));
    EXPECT_FALSE(root.manager().is_running(child::http_streaming));
    ASSERT_TRUE(root.manager().start_media_services(error)) << error;
    EXPECT_EQ(error, "");

    const auto pids = root.running_ready();
    ASSERT_EQ(pids.size(), 4u);
    const std::string r = root.root().string();
    std::vector<std::string> mysql = {r + "/mysql/bin/mariadbd",
                                      "--defaults-file=" + r + "/mysql/my.ini"};
    // Run as root, the manager also passes --user=root to the database, and the expected argument
    // list must include it.
    if (::geteuid() == 0) {
        mysql.push_back("--user=root");
    }
    EXPECT_EQ(root.arguments("mysql", pids.at(child::mysql)), mysql);
    EXPECT_EQ(root.arguments("apache", pids.at(child::web_admin)),
              (std::vector<std::string>{r + "/apache/bin/apache2", "-f",
                                        r + "/apache/conf/admin.conf", "-DFOREGROUND"}));
    EXPECT_EQ(root.arguments("qen", pids.at(child::media_server)),
              (std::vector<std::string>{r + "/bin/qen", root.config_file().string()}));
    EXPECT_EQ(root.arguments("apache", pids.at(child::http_streaming)),
              (std::vector<std::string>{r + "/apache/bin/apache2", "-f",
                                        r + "/apache/conf/stream.conf", "-DFOREGROUND"}));

    // A missing start time reads as 0. The checks below require start order mysql, web_admin,
    // media_server, http_streaming.
    const auto started = [&](child which) {
        return platform::testing::process_start_time(pids.at(which)).value_or(0);
    };
    EXPECT_LT(started(child::mysql), started(child::web_admin));
    EXPECT_LT(started(child::web_admin), started(child::media_server));
    EXPECT_LT(started(child::media_server), started(child::http_streaming));
    // Each of these files is produced by a start. The "database template missing" case shows
    // my.ini is rendered from conf/my.ini.
    for (const char* rendered :
         {"mysql/my.ini", "apache/conf/admin.conf", "php/php.ini", "apache/conf/stream.conf"}) {
        EXPECT_TRUE(fs::is_regular_file(root.root() / rendered)) << rendered;
    }

    // Running children are left as they are.
    ASSERT_TRUE(root.start_all(error)) << error;
    // The second start_all must succeed and keep every pid unchanged, so no running child is
    // restarted.
    for (const auto& [which, pid] : pids) {
        EXPECT_EQ(root.manager().process_id(which), pid);
    }
}

// Each case prepares a fresh root before the start. Only the beginning of the error is compared,
// since some messages go on to name a path.
TEST(ProcessManager, FailedStartOfWebAndDbStopsBothAndSaysWhy) {
    struct failure_case {
        const char* name;
        std::function<void(stand_in_root&)> prepare;
        std::string error;  // the start of the error text
    } cases[] = {
        {"database quits", [](stand_in_root& r) { r.behave("mysql", "* exit 0"); },
         "Error when running mysql: Mysql process quit unexpected"},
        {"database crashes", [](stand_in_root& r) { r.behave("mysql", "* crash"); },
         "Error when running mysql: Mysql process quit unexpected"},
        {"database program missing",
         [](stand_in_root& r) { fs::remove(r.root() / "mysql/bin/mariadbd"); },
         "Error when running mysql: Can't start mysql process"},
        {"database template missing",
         [](stand_in_root& r) { fs::remove(r.root() / "conf/my.ini"); },
         "Error when running mysql: Can't read the template "},
        {"administration server quits",
         [](stand_in_root& r) { r.behave("apache", "admin.conf exit 1"); },
         "Error when running web admin apache: web admin process quit unexpected"},
        {"a folder where admin.conf goes",
         [](stand_in_root& r) { fs::create_directories(r.root() / "apache/conf/admin.conf"); },
         "Error when running web admin apache: Can't write "},
    };
    // A new stand_in_root per case, so one case's files and children cannot affect the next.
    for (const auto& c : cases) {
        // Long enough for a child that quits at once to be seen quitting
        // on a loaded machine.
        stand_in_root root({.start_check = 3000ms});
        c.prepare(root);
        std::string error;
        EXPECT_FALSE(root.manager().start_web_and_db(error)) << c.name;
        // rfind at position 0 returns 0 only when the error starts with the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
        // All four must be down, so a mysql that had started must be stopped again when web_admin
        // fails.
        for (const child which : all_children) {
            EXPECT_FALSE(root.manager().is_running(which)) << c.name;
        }
    }
}

TEST(ProcessManager, MediaServicesWaitForWebAndDb) {
    stand_in_root root;
    std::string error;
    // Refused before anything runs, with a fixed message, and nothing is started.
    EXPECT_FALSE(root.manager().start_media_services(error));
    EXPECT_EQ(error, "Start web & db first");
    for (const child which : all_children) {
        EXPECT_FALSE(root.manager().is_running(which));
    }

    ASSERT_TRUE(root.manager().start_web_and_db(error)) << error;
    const pid_t mysql = root.pid(child::mysql);
    // Killed from outside the manager; wait_not_running waits for the manager to notice, so the
    // next refusal is due to the dead database.
    ASSERT_EQ(::kill(mysql, SIGKILL), 0);
    ASSERT_TRUE(lumo_test::wait_not_running(root.manager(), child::mysql));
    error.clear();
    EXPECT_FALSE(root.manager().start_media_services(error));
    EXPECT_EQ(error, "Start web & db first");
    EXPECT_FALSE(root.manager().is_running(child::media_server));
    EXPECT_FALSE(root.manager().is_running(child::http_streaming));
}

// Only the stream.conf apache quits. qen was started first and must stay up while the call still
// fails.
TEST(ProcessManager, FailedStreamingStartLeavesQenRunning) {
    stand_in_root root({.start_check = 3000ms});
    root.behave("apache", "stream.conf exit 1");
    std::string error;
    ASSERT_TRUE(root.manager().start_web_and_db(error)) << error;
    EXPECT_FALSE(root.manager().start_media_services(error));
    EXPECT_EQ(error,
              "Error when running QEN & Http streaming: http streaming process quit unexpected");
    EXPECT_TRUE(root.manager().is_running(child::media_server));
    EXPECT_FALSE(root.manager().is_running(child::http_streaming));
    // Waits for qen's "ready" so the destructor's stop reaches a fully set-up child.
    root.running_ready();
}

TEST(ProcessManager, StopsInOrderQenByItsEventTheOthersBySigterm) {
    stand_in_root root;
    std::string error;
    ASSERT_TRUE(root.start_all(error)) << error;
    auto pids = root.running_ready();
    ASSERT_EQ(pids.size(), 4u);
    // Collects "stop-event" and "stop-term" lines; both start with "stop".
    const auto stop_lines = [&] {
        std::vector<std::string> stops;
        for (const auto& line : root.log_lines()) {
            if (line.rfind("stop", 0) == 0) {
                stops.push_back(line);
            }
        }
        return stops;
    };
    // Captures pids by reference, so after the reassignment below it formats the new pids.
    const auto line = [&](const char* how, child which) {
        return std::string(how) + " " + std::to_string(pids.at(which));
    };

    // stop_media_services signals qen by its event first, then http_streaming by SIGTERM. mysql
    // and web_admin stay up.
    root.manager().stop_media_services();
    EXPECT_EQ(stop_lines(), (std::vector<std::string>{line("stop-event", child::media_server),
                                                      line("stop-term", child::http_streaming)}));
    EXPECT_TRUE(root.manager().is_running(child::mysql));
    EXPECT_TRUE(root.manager().is_running(child::web_admin));
    EXPECT_FALSE(root.manager().is_running(child::media_server));
    EXPECT_FALSE(root.manager().is_running(child::http_streaming));

    ASSERT_TRUE(root.manager().start_media_services(error)) << error;
    pids = root.running_ready();
    ASSERT_EQ(pids.size(), 4u);
    {
        std::lock_guard<std::mutex> lock(root.lock());
        root.manager().stop_all();
    }
    const auto stops = stop_lines();
    // Six stop lines: two from the first stop, four from stop_all. stop_all's order is web_admin,
    // mysql, http_streaming, then media_server, unlike the media-only stop.
    ASSERT_EQ(stops.size(), 6u);
    EXPECT_EQ(
        std::vector<std::string>(stops.begin() + 2, stops.end()),
        (std::vector<std::string>{
            line("stop-term", child::web_admin), line("stop-term", child::mysql),
            line("stop-term", child::http_streaming), line("stop-event", child::media_server)}));
    for (const child which : all_children) {
        EXPECT_FALSE(root.manager().is_running(which));
    }
}

TEST(ProcessManager, ChildIgnoringItsStopIsKilledAfterTheBoundWithItsWorker) {
    const bounds b{.stop_bound = 1000ms};
    stand_in_root root(b);
    // The streaming apache ignores SIGTERM and forks a worker into its own group, hence two live
    // processes below.
    root.behave("apache", "stream.conf ignore-term fork-worker");
    std::string error;
    ASSERT_TRUE(root.start_all(error)) << error;
    const auto pids = root.running_ready();
    const pid_t streaming = pids.at(child::http_streaming);
    ASSERT_EQ(platform::testing::live_processes_in_group(streaming).size(), 2u);

    const auto began = std::chrono::steady_clock::now();
    root.manager().stop_media_services();
    const auto took = std::chrono::steady_clock::now() - began;
    // The stop cannot finish before the bound, because SIGTERM does nothing. The 20s margin allows
    // for a loaded machine.
    EXPECT_GE(took, b.stop_bound);
    EXPECT_LT(took, b.stop_bound + 20s);
    // The worker must go with its parent, so the whole group is ended.
    EXPECT_TRUE(platform::testing::wait_group_gone(streaming, 30s));
    EXPECT_FALSE(root.manager().is_running(child::http_streaming));
}

TEST(ProcessManager, QenWithoutItsEventYetStopsBySigterm) {
    // A bound long enough that only SIGTERM can make the stop quick.
    stand_in_root root({.stop_bound = 60s});
    // qen now plain "run" instead of "event". With a 60s bound, a stop under 30s can only come
    // from SIGTERM.
    root.behave("qen", "* run");
    std::string error;
    ASSERT_TRUE(root.start_all(error)) << error;
    const pid_t qen = root.running_ready().at(child::media_server);

    const auto began = std::chrono::steady_clock::now();
    root.manager().stop_media_services();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_TRUE(root.wait_logged("stop-term", qen));
}

TEST(ProcessManager, DeadChildFreesItsSlotForANewStart) {
    // Run once for each media child, each with a fresh root. Only the streaming apache forks a
    // worker; qen has none.
    for (const child which : {child::media_server, child::http_streaming}) {
        stand_in_root root;
        root.behave("apache", "stream.conf fork-worker");
        std::string error;
        ASSERT_TRUE(root.start_all(error)) << error;
        const pid_t dead = root.running_ready().at(which);

        ASSERT_EQ(::kill(dead, SIGKILL), 0);
        ASSERT_TRUE(lumo_test::wait_not_running(root.manager(), which));
        EXPECT_TRUE(platform::testing::wait_group_gone(dead, 30s)) << "its worker is left";
        int status = 0;
        // -1 means the pid is no longer a child to reap, so the manager has already reaped it.
        EXPECT_EQ(::waitpid(dead, &status, WNOHANG), -1) << "not reaped";
        // A killed qen cannot remove its shutdown event; the manager does.
        sem_t* stale = sem_open(("/qen_shutdown_" + std::to_string(dead)).c_str(), 0);
        // The shutdown event is a named semaphore "/qen_shutdown_<pid>". Opening it without
        // O_CREAT must fail once the manager has cleaned up.
        EXPECT_EQ(stale, SEM_FAILED);
        if (stale != SEM_FAILED) {
            sem_close(stale);
        }

        // A restart must succeed and give a new pid, so the dead child no longer holds its slot.
        ASSERT_TRUE(root.manager().start_media_services(error)) << error;
        const pid_t restarted = root.pid(which);
        EXPECT_NE(restarted, dead);
        root.running_ready();
    }
}

TEST(ProcessManager, DestructorEndsFourStubbornChildrenWithinFourBounds) {
    const bounds b{.stop_bound = 1000ms};
    stand_in_root root(b);
    // All four children ignore SIGTERM; the database and both apaches also fork workers.
    root.behave("mysql", "* ignore-term fork-worker");
    root.behave("apache", "* ignore-term fork-worker");
    root.behave("qen", "* ignore-term");
    std::string error;
    ASSERT_TRUE(root.start_all(error)) << error;
    ASSERT_EQ(root.running_ready().size(), 4u);

    const auto began = std::chrono::steady_clock::now();
    root.destroy_manager();
    const auto took = std::chrono::steady_clock::now() - began;
    // At least four bounds means the destructor waits out each child's bound in turn, not all at
    // once.
    EXPECT_GE(took, 4 * b.stop_bound);
    EXPECT_LT(took, 4 * b.stop_bound + 20s);
}

TEST(ProcessManager, AChildsOwnEndIsLoggedWithHowItEndedARequestedOneIsNot) {
    struct end_case {
        child which;
        int signal_number;
        std::string how;
    };
    const end_case cases[] = {
        {child::mysql, SIGKILL, "mysql process (pid $PID) ended by signal 9 (SIGKILL)"},
        {child::media_server, SIGTERM, "QEN process (pid $PID) ended with exit code 0"},
    };
    for (const auto& c : cases) {
        stand_in_root root;
        std::string error;
        ASSERT_TRUE(root.start_all(error)) << error;
        const pid_t pid = root.running_ready().at(c.which);
        ASSERT_EQ(::kill(pid, c.signal_number), 0);
        std::string line = c.how;
        // "$PID" is four characters, replaced by the child's actual pid.
        line.replace(line.find("$PID"), 4, std::to_string(pid));
        // Told when it ends, not when the manager is next used.
        EXPECT_TRUE(root.wait_manager_logged(line)) << line;

        // These requested stops must log nothing more, so the log holds exactly the one line.
        root.manager().stop_media_services();
        root.destroy_manager();
        EXPECT_EQ(root.logged(), std::vector<std::string>{line});
    }
}

TEST(ProcessManager, AStartEndsWhatAnEndedSupervisorLeftAndNothingElse) {
    stand_in_root root;
    root.behave("mysql", "* ignore-term");
    const auto argv_of = [&](const std::string& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), root.program_path(program).string());
        return arguments;
    };
    std::vector<std::string> mysql =
        argv_of("mysql", {"--defaults-file=" + (root.root() / "mysql/my.ini").string()});
    if (::geteuid() == 0) {
        mysql.push_back("--user=root");
    }
    struct leftover_case {
        const char* name;
        const char* pid_file;
        std::vector<std::string> argv;
        bool supervisor_alive;
        bool ended;
    };
    // Only the first case fits the ending rule: its parent is not alive and its argv matches the
    // mysql start. The second has an argv no start would use. The third's parent is this live test
    // process.
    const leftover_case cases[] = {
        {"a child whose supervisor ended", "mysql.pid", mysql, false, true},
        {"a reused pid", "web_admin.pid",
         argv_of("apache", {"-f", (root.root() / "other.conf").string(), "-DFOREGROUND"}), false,
         false},
        {"a child of a running supervisor", "qen.pid",
         argv_of("qen", {root.config_file().string()}), true, false},
    };
    std::vector<std::unique_ptr<platform::platform_process>> processes;
    for (const auto& c : cases) {
        auto& process =
            processes.emplace_back(std::make_unique<platform::platform_process>(c.argv, true));
        // Started by the test itself. Each one is waited for until "ready" before its pid file is
        // written.
        ASSERT_TRUE(process->run()) << c.name;
        root.pid_of_test_child(process->id());
        ASSERT_TRUE(root.wait_logged("ready", process->id())) << c.name;
        // This process is the parent: alive, or some other, long gone.
        write_file(root.root() / "run" / c.pid_file,
                   std::to_string(process->id()) + " " +
                       std::to_string(c.supervisor_alive ? ::getpid() : 1) + "\n");
    }

    // Building the new manager is what handles the pid files; no start call is needed for it.
    root.recreate_manager();
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& c = cases[i];
        auto& process = *processes[i];
        if (c.ended) {
            EXPECT_TRUE(process.wait_for_exit(30s)) << c.name;
            EXPECT_EQ(process.try_exit_code(), 128 + SIGKILL) << c.name << ": it ignores SIGTERM";
            // Ending the leftover also removes its pid file.
            EXPECT_FALSE(fs::exists(root.root() / "run" / c.pid_file)) << c.name;
            EXPECT_TRUE(root.wait_manager_logged("Ending mysql process (pid " +
                                                 std::to_string(process.id()) +
                                                 ") left by an earlier supervisor"));
        } else {
            // Ended by us alone: a signal of the manager's would show.
            ASSERT_TRUE(process.signal(SIGTERM)) << c.name;
            ASSERT_TRUE(process.wait_for_exit(30s)) << c.name;
            EXPECT_EQ(process.try_exit_code(), 0) << c.name;
        }
    }
    std::string error;
    // After the leftovers, a full start must still succeed.
    EXPECT_TRUE(root.start_all(error)) << error;
    root.running_ready();
}

// Each case rewrites the same lumo.xml. The manager is built without bounds, and its constructor
// must throw the expected runtime_error.
TEST(ProcessManager, RootMustBeAFolder) {
    platform::testing::temp_dir dir;
    write_file(dir / "file", "");
    struct root_case {
        const char* name;
        std::string lumo;
        std::string error;
    } cases[] = {
        {"no root", "", "lumo configuration bad, no config.lumo.path"},
        {"missing", "<path>" + (dir / "missing").string() + "</path>",
         "lumo configuration bad, config.lumo.path is bad"},
        {"a file", "<path>" + (dir / "file").string() + "</path>",
         "lumo configuration bad, config.lumo.path is bad"},
        {"empty", "<path></path>", "lumo configuration bad, config.lumo.path is bad"},
    };
    for (const auto& c : cases) {
        lumo_test::write_config(dir / "lumo.xml", "", {{{"localhost"}, dir.path().string(), {}}},
                                c.lumo);
        const qen::qen_config config(dir / "lumo.xml");
        std::mutex lock;
        try {
            lumo::lumo_proc_mgr manager(config, lock);
            // Reached only if the constructor did not throw.
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
        }
    }
}

}  // namespace
