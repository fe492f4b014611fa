#include "lumo/lumo_proc_mgr.hpp"

#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

// glibc 2.36's header lacks its C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "foundation/replace_file.hpp"
#include "foundation/unique_fd.hpp"

#include "lumo/config_checks.hpp"
#include "lumo/config_templates.hpp"
#include "platform/named_event.hpp"
#include "qen/shutdown_event.hpp"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using child = lumo_proc_mgr::child;

// How each child is named in "Can't start ... process" and in "... process
// quit unexpected".
struct child_names {
    const char* in_start_failure;
    const char* in_quit_failure;
};

const child_names& names_of(child which) {
    static const child_names names[] = {
        {"web admin", "web admin"},
        {"mysql", "Mysql"},
        {"http streaming", "http streaming"},
        {"QEN", "QEN"},
    };
    return names[static_cast<std::size_t>(which)];
}

constexpr child all_children[] = {child::web_admin, child::mysql, child::http_streaming,
                                  child::media_server};

void log_to_syslog(const std::string& text) {
    ::syslog(LOG_WARNING, "%s", text.c_str());
}

// A process's command line, one word per argument; empty when it is gone.
std::vector<std::string> command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word, '\0');) {
        words.push_back(word);
    }
    return words;
}

// The parent's pid from /proc; -1 when the process is gone.
pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("PPid:")) {
            return static_cast<pid_t>(std::stol(line.substr(5)));
        }
    }
    return -1;
}

// Whether the process ends within the timeout; a pidfd's wait needs no
// parenthood.
bool wait_for_end(int pidfd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{.fd = pidfd, .events = POLLIN};
        const int ready =
            ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

lumo_proc_mgr::lumo_proc_mgr(const qen::qen_config& config, std::mutex& config_lock,
                             std::chrono::milliseconds start_check,
                             std::chrono::milliseconds stop_bound, child_watch::log_function log)
    : config_(config),
      config_lock_(config_lock),
      start_check_(start_check),
      stop_bound_(stop_bound),
      root_(installation_root(config_.tree())),
      watch_(log ? std::move(log) : log_to_syslog) {
    std::error_code error;
    if (!fs::is_directory(root_, error)) {
        throw std::runtime_error("lumo configuration bad, config.lumo.path is bad");
    }
    fs::create_directories(root_ / "run");
    for (const child which : all_children) {
        remove_replacement_leftovers(pid_file(which));
        end_leftover(which);
    }
}

lumo_proc_mgr::~lumo_proc_mgr() {
    std::lock_guard<std::mutex> lock(config_lock_);
    stop_all();
}

bool lumo_proc_mgr::start_web_and_db(std::string& error) {
    std::lock_guard<std::mutex> lock(config_lock_);
    const std::pair<child, const char*> steps[] = {
        {child::mysql, "Error when running mysql: "},
        {child::web_admin, "Error when running web admin apache: "},
    };
    for (const auto& [which, failure] : steps) {
        try {
            release_if_ended(which);
            if (!slot(which)) {
                start(which);
            }
        } catch (const std::exception& e) {
            error = failure + std::string(e.what());
            stop_all();
            return false;
        }
    }
    return true;
}

bool lumo_proc_mgr::start_media_services(std::string& error) {
    std::lock_guard<std::mutex> lock(config_lock_);
    try {
        release_if_ended(child::mysql);
        release_if_ended(child::web_admin);
        if (!slot(child::mysql) || !slot(child::web_admin)) {
            error = "Start web & db first";
            return false;
        }
        for (const child which : {child::media_server, child::http_streaming}) {
            release_if_ended(which);
            if (!slot(which)) {
                start(which);
            }
        }
    } catch (const std::exception& e) {
        error = "Error when running QEN & Http streaming: " + std::string(e.what());
        return false;
    }
    return true;
}

void lumo_proc_mgr::stop_media_services() {
    std::lock_guard<std::mutex> lock(config_lock_);
    try {
        stop(child::media_server);
        stop(child::http_streaming);
    } catch (const std::exception&) {
    }
}

void lumo_proc_mgr::stop_all() {
    for (const child which : all_children) {
        try {
            stop(which);
        } catch (const std::exception&) {
        }
    }
}

bool lumo_proc_mgr::is_running(child which) {
    std::lock_guard<std::mutex> lock(config_lock_);
    release_if_ended(which);
    return static_cast<bool>(slot(which));
}

std::optional<pid_t> lumo_proc_mgr::process_id(child which) {
    std::lock_guard<std::mutex> lock(config_lock_);
    release_if_ended(which);
    if (!slot(which)) {
        return std::nullopt;
    }
    return slot(which).process->id();
}

void lumo_proc_mgr::start(child which) {
    render_configuration(which);
    process_slot& started = slot(which);
    started.process = std::make_unique<platform::platform_process>(command_line(which), true);
    started.end = std::make_shared<child_end>(names_of(which).in_start_failure);
    // An end during the start check is told by the start's failure.
    started.end->requested = true;
    if (!watch_.start(*started.process, started.end)) {
        started = {};
        throw std::runtime_error("Can't start " + std::string(names_of(which).in_start_failure) +
                                 " process");
    }
    // Before the start check: a supervisor killed during it leaves the
    // child known to the next one.
    try {
        replace_file(pid_file(which), std::to_string(started.process->id()) + " " +
                                          std::to_string(::getpid()) + "\n");
    } catch (const std::exception&) {
        release(which);
        throw;
    }
    if (started.process->wait_for_exit(start_check_)) {
        release(which);
        throw std::runtime_error(std::string(names_of(which).in_quit_failure) +
                                 " process quit unexpected");
    }
    started.end->requested = false;
}

void lumo_proc_mgr::stop(child which) {
    if (!slot(which)) {
        return;
    }
    platform::platform_process* const process = slot(which).process.get();
    if (!process->try_exit_code()) {
        slot(which).end->requested = true;
        // qen has no shutdown event until its servers run; SIGTERM stops it
        // as well, and is the only request the other children know.
        const bool event_set = which == child::media_server &&
                               platform::set_named_event(qen::shutdown_event_name(process->id()));
        if (!event_set) {
            process->signal(SIGTERM);
        }
        process->wait_for_exit(stop_bound_);
    }
    release(which);
}

// Kills the child's process group, which is all of it when the child ignored
// its stop and only what it left behind otherwise, then reaps the child. The
// child is unreaped until then, so the group id is still its own.
void lumo_proc_mgr::release(child which) {
    process_slot& released = slot(which);
    const auto& process = released.process;
    watch_.tell_end(process->id(), *released.end);
    process->terminate();
    if (which == child::media_server) {
        // A killed qen leaves its event behind, where it would catch the
        // stop of a later process with the same id.
        platform::remove_named_event(qen::shutdown_event_name(process->id()));
    }
    std::error_code ignored;
    fs::remove(pid_file(which), ignored);
    released = {};
}

fs::path lumo_proc_mgr::pid_file(child which) const {
    static const char* const names[] = {"web_admin", "mysql", "http_streaming", "qen"};
    return root_ / "run" / (std::string(names[static_cast<std::size_t>(which)]) + ".pid");
}

// The pid file names a child of an earlier supervisor. Ended when it is that
// child still: the same command line (a reused pid has another) in a group
// of its own, and its supervisor gone (a running one is its parent).
void lumo_proc_mgr::end_leftover(child which) {
    const fs::path file = pid_file(which);
    pid_t pid = 0;
    pid_t supervisor = 0;
    {
        std::ifstream in(file);
        if (!(in >> pid >> supervisor) || pid <= 1) {
            std::error_code ignored;
            fs::remove(file, ignored);
            return;
        }
    }
    const unique_fd pidfd(pidfd_open(pid, 0));
    if (parent_of(pid) == supervisor) {
        return;  // its supervisor runs
    }
    std::vector<std::string> expected = command_line(which);
    if (which == child::media_server) {
        expected.resize(1);  // the configuration file may be another
    }
    const std::vector<std::string> found = command_line_of(pid);
    if (pidfd && ::getpgid(pid) == pid && found.size() >= expected.size() &&
        std::equal(expected.begin(), expected.end(), found.begin())) {
        watch_.log("Ending " + std::string(names_of(which).in_start_failure) + " process (pid " +
                   std::to_string(pid) + ") left by an earlier supervisor");
        pidfd_send_signal(pidfd.get(), SIGTERM, nullptr, 0);
        wait_for_end(pidfd.get(), stop_bound_);
        // What is left of its group, a web server's workers say.
        ::kill(-pid, SIGKILL);
        if (which == child::media_server) {
            platform::remove_named_event(qen::shutdown_event_name(pid));
        }
    }
    std::error_code ignored;
    fs::remove(file, ignored);
}

void lumo_proc_mgr::release_if_ended(child which) {
    if (slot(which) && slot(which).process->try_exit_code()) {
        release(which);
    }
}

void lumo_proc_mgr::render_configuration(child which) const {
    const config_templates templates(config_, root_);
    switch (which) {
        case child::mysql:
            templates.render_mysql_files();
            break;
        case child::web_admin:
            templates.render_web_admin_files();
            break;
        case child::http_streaming:
            templates.render_http_streaming_files();
            break;
        case child::media_server:
            break;
    }
}

std::vector<std::string> lumo_proc_mgr::command_line(child which) const {
    const auto under_root = [this](const char* relative) { return (root_ / relative).string(); };
    switch (which) {
        case child::mysql: {
            std::vector<std::string> argv{under_root("mysql/bin/mariadbd"),
                                          "--defaults-file=" + under_root("mysql/my.ini")};
            // The database server refuses to run as root unless told to.
            if (::geteuid() == 0) {
                argv.push_back("--user=root");
            }
            return argv;
        }
        case child::web_admin:
            return {under_root("apache/bin/apache2"), "-f", under_root("apache/conf/admin.conf"),
                    "-DFOREGROUND"};
        case child::http_streaming:
            return {under_root("apache/bin/apache2"), "-f", under_root("apache/conf/stream.conf"),
                    "-DFOREGROUND"};
        case child::media_server:
            return {under_root("bin/qen"), config_.path().string()};
    }
    throw std::logic_error("unknown child");
}

}  // namespace lumo
