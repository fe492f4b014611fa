/*
 * Turns the command-line words into service actions. install checks that the given configuration
 * loads and that check_startable accepts it, then registers a unit that runs this same program
 * with "run" and the absolute configuration path. remove, start and stop go to the service manager
 * chosen in the constructor; run and embed keep the path and enter the service or console loop.
 * Under app_mutex_, init builds the shutdown event, the configuration and the main application,
 * run blocks on the event until on_stop sets it, and on_exit drops all three. Pause and continue
 * stop and restart only the media services, and do nothing once a stop has been requested.
 */
#include "lumo/lumo_service.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <utility>

#include "lumo/config_checks.hpp"
#include "qen/qen_config.hpp"

namespace lumo {
namespace {

// Gives the fallback both when the variable is unset and when it is set to an empty string, so
// LUMO_UNIT_DIR= behaves as if it were absent.
std::string environment_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

// The unit folder and the service-manager command can be redirected through LUMO_UNIT_DIR and
// LUMO_SYSTEMCTL; otherwise /etc/systemd/system and systemctl are used.
lumo_service::lumo_service(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
    set_service_manager(environment_or("LUMO_UNIT_DIR", "/etc/systemd/system"),
                        environment_or("LUMO_SYSTEMCTL", "systemctl"));
}

lumo_service::~lumo_service() = default;

int lumo_service::usage() {
    std::cerr << "Usage: lumo install config_file_path\nlumo remove\nlumo start\nlumo stop\n";
    return 0;
}

// Prints the caller's message and then the base class's last_error text, and gives exit status 1.
int lumo_service::command_failed(const std::string& message) const {
    std::cerr << message << '\n' << last_error() << '\n';
    return 1;
}

// Returns the process exit status. "lumo install" alone (size 1) or "lumo run ''" (an empty path)
// fails one_path and prints usage, as does any unknown command.
int lumo_service::execute() {
    if (arguments_.empty()) {
        return usage();
    }
    const std::string& command = arguments_[0];
    const bool one_path = arguments_.size() == 2 && !arguments_[1].empty();
    if (command == "install") {
        if (!one_path) {
            return usage();
        }
        // The unit records the running executable, read through /proc/self/exe, and an absolute,
        // normalised path, so the unit does not depend on the working directory at install time:
        // from /opt, "cfg/../qen.xml" becomes /opt/qen.xml.
        const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::filesystem::path config =
            std::filesystem::absolute(arguments_[1]).lexically_normal();
        // A unit whose configuration does not load could never start.
        try {
            check_startable(qen::qen_config(config).tree());
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return 1;
        }
        return install({program, "run", config.string()})
                   ? 0
                   : command_failed("Install service failed.");
    }
    if (command == "remove") {
        return remove() ? 0 : command_failed("Remove service failed.");
    }
    if (command == "start") {
        return start() ? 0 : command_failed("Start service failed.");
    }
    if (command == "stop") {
        return stop() ? 0 : command_failed("Stop service failed.");
    }
    if (command == "run" || command == "embed") {
        if (!one_path) {
            return usage();
        }
        config_path_ = arguments_[1];
        return command == "run" ? run_as_service() : run_in_console();
    }
    return usage();
}

bool lumo_service::init() {
    std::lock_guard<std::mutex> lock(app_mutex_);
    // Made before anything starts, so that a stop during the start-up is
    // kept: its name needs nothing but our pid.
    try {
        shutdown_event_ =
            std::make_unique<platform::named_event>("lumo_shutdown_" + std::to_string(::getpid()));
    } catch (const std::exception&) {
        log("Can't create shutdown event", event_type::error);
        return false;
    }
    try {
        config_ = std::make_unique<qen::qen_config>(config_path_);
        app_ = std::make_unique<lumo_main_app>(*config_);
    } catch (const std::exception& e) {
        log(e.what(), event_type::error);
        // app_ is built from *config_, so it is dropped first. Clearing everything leaves on_stop
        // and on_exit nothing half-built to act on.
        app_.reset();
        config_.reset();
        shutdown_event_.reset();
        return false;
    }
    // The supervisor serves without the media services too: the
    // administration site may start them once their cause is mended.
    if (!stop_requested()) {
        std::string error;
        if (!app_->process_manager().start_media_services(error)) {
            log(error, event_type::error);
        }
    }
    return true;
}

void lumo_service::run() {
    // Blocks until on_stop sets the shutdown event; nothing else in this file sets it.
    shutdown_event_->wait();
}

void lumo_service::on_exit() {
    std::lock_guard<std::mutex> lock(app_mutex_);
    app_.reset();
    config_.reset();
    shutdown_event_.reset();
}

void lumo_service::on_stop() {
    std::lock_guard<std::mutex> lock(app_mutex_);
    if (app_) {
        // The application is stopped before run is woken. Both steps happen under app_mutex_, so
        // init cannot be part way through building app_ meanwhile.
        app_->stop();
    }
    if (shutdown_event_) {
        shutdown_event_->set();
    }
}

void lumo_service::on_pause() {
    std::lock_guard<std::mutex> lock(app_mutex_);
    // Ignored before init has built the application, and once a stop is pending.
    if (!app_ || stop_requested()) {
        return;
    }
    app_->process_manager().stop_media_services();
    set_status(state::paused);
}

void lumo_service::on_continue() {
    std::lock_guard<std::mutex> lock(app_mutex_);
    if (!app_ || stop_requested()) {
        return;
    }
    std::string error;
    if (!app_->process_manager().start_media_services(error)) {
        log(error, event_type::error);
    }
    // Reports running even when the media services failed to start, after logging why, as init
    // does.
    set_status(state::running);
}

}  // namespace lumo
