#include "qen/tests/qen_process.hpp"

#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/named_event.hpp"
#include "platform/testing/process_groups.hpp"
#include "qen/shutdown_event.hpp"

namespace qen_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace testing = platform::testing;

qen_process::qen_process(qen_options opts)
    : port_(testing::free_port()), max_open_files_(opts.max_open_files) {
    if (!opts.rtmfp_disabled) {
        // Three different ones: the system may hand out a port again.
        std::vector<unsigned short> ports;
        // The loop ends only when it holds three distinct ports. When RTMFP is disabled, rtmfp_
        // keeps its zeros, and those zeros are what the configuration gets.
        while (ports.size() < 3) {
            const unsigned short port = testing::free_port(testing::transport::udp);
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
                ports.push_back(port);
            }
        }
        rtmfp_ = {ports[0], ports[1], ports[2]};
    }
    fs::create_directories(www());
    // Each search starts again from the beginning. "$ROOT" is 5 characters long, and every
    // occurrence becomes the test folder's path.
    for (std::size_t at; (at = opts.domain_extra.find("$ROOT")) != std::string::npos;) {
        opts.domain_extra.replace(at, 5, root().string());
    }
    testing::write_file(
        dir_ / "qen.xml",
        "<?xml version=\"1.0\"?>\n<config><qen>"
        "<rtmp><disabled>" +
            std::string(opts.rtmp_disabled ? "1" : "0") +
            "</disabled><addr>127.0.0.1</addr><port>" + std::to_string(port_) +
            "</port></rtmp><rtmfp><disabled>" + std::string(opts.rtmfp_disabled ? "1" : "0") +
            "</disabled><port>" + std::to_string(rtmfp_.port) + "</port><detect_nat_port1>" +
            std::to_string(rtmfp_.detect_nat_port1) + "</detect_nat_port1><detect_nat_port2>" +
            std::to_string(rtmfp_.detect_nat_port2) + "</detect_nat_port2>" + opts.rtmfp_extra +
            "</rtmfp>"
            "<app_update_interval>0</app_update_interval>"
            "<domains><domain><names><name>localhost</name><name>127.0.0.1</name></names>"
            "<path>" +
            www().string() + "</path><default>true</default>" + opts.domain_extra +
            "</domain></domains></qen></config>\n");
    start();
}

qen_process::~qen_process() {
    // The destructor stops the server only if it still runs, with SIGTERM, and does not use the
    // exit code.
    if (process_ && process_->running()) {
        stop(SIGTERM);
    }
}

void qen_process::start() {
    std::vector<std::string> command{QEN_BINARY, (dir_ / "qen.xml").string()};
    testing::spawn_options options{.set_env = {{"NUMBER_OF_PROCESSORS", "4"}}};
    // The shell gets the binary as $0 and the config file as $1. Because it execs, qen keeps the
    // pid the child_process knows, and the shutdown event is named after that pid.
    if (max_open_files_) {
        // The shell sets the limit and becomes qen, keeping its pid.
        command.insert(command.begin(), {"/bin/sh", "-c",
                                         "ulimit -n " + std::to_string(*max_open_files_) +
                                             " && exec \"$0\" \"$1\""});
    }
    process_ = std::make_unique<testing::child_process>(std::move(command), std::move(options));
    // If qen does not open its port within 20 s, start throws and includes the server's stderr.
    // process_ stays set, so the destructor can still stop it.
    if (!testing::wait_for_tcp_port(port_, 20s)) {
        throw std::runtime_error("qen did not start: " + process_->stderr_text());
    }
}

void qen_process::kill() {
    process_->signal(SIGKILL);
    // The process must be gone before its event is removed. Otherwise a process that is still
    // exiting could be left with its event missing.
    if (!process_->wait_for_exit(30s)) {
        throw std::runtime_error("qen did not end when killed");
    }
    platform::remove_named_event(qen::shutdown_event_name(process_->pid()));
}

void qen_process::restart() {
    // After kill the process is no longer running, so restart only starts it again.
    if (process_->running()) {
        stop(SIGTERM);
    }
    start();
}

fs::path qen_process::app(const std::string& path) const {
    const fs::path dir = www() / path;
    fs::create_directories(dir);
    return dir;
}

void qen_process::write_settings(const fs::path& app_dir, const std::string& body) {
    testing::write_file(app_dir / ".flaccess", "<?xml version=\"1.0\"?><config><qen_app>" + body +
                                                   "</qen_app></config>\n");
}

std::string qen_process::url(std::string_view path) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

int qen_process::stop(int signal_number) {
    // With 0, stop waits until the process has exited, or until it both catches SIGTERM and its
    // semaphore opens. If the process exits first, the event stays SEM_FAILED and stop returns -1
    // without posting anything.
    if (signal_number == 0) {
        // What the supervisor does: set the process's shutdown event. The
        // server listens a moment before it makes the event, and takes the
        // stop signals right after: an event of the same name found before
        // that may be a stale one of a killed process with the same pid.
        const std::string name =
            platform::semaphore_name(qen::shutdown_event_name(process_->pid()));
        sem_t* event = SEM_FAILED;
        testing::eventually([&] {
            if (!process_->running()) {
                return true;
            }
            if (!testing::catches_signal(process_->pid(), SIGTERM)) {
                return false;
            }
            event = sem_open(name.c_str(), 0);
            return event != SEM_FAILED;
        });
        if (event == SEM_FAILED) {
            return -1;
        }
        sem_post(event);
        sem_close(event);
    } else {
        process_->signal(signal_number);
    }
    // Waits up to 30 s. An exit that does not come in that time gives -1.
    return process_->wait_for_exit(30s).value_or(-1);
}

}  // namespace qen_test
