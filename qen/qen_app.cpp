/*
 * Builds one application level from its directory and reads the settings file there, recording its
 * write time and any read error. Settings lookups walk the parents through their slots, so they
 * always use each parent's current version, and the allow_override rules are applied from the root
 * downwards.
 */
#include "qen/qen_app.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qen {
namespace {

const std::string settings_file_name(folder_settings::file_name);

}  // namespace

qen_app::qen_app(app_slot_ptr parent, std::string directory, std::string key,
                 std::shared_ptr<client_count> clients)
    : parent_(std::move(parent)),
      directory_(std::move(directory)),
      key_(std::move(key)),
      clients_(std::move(clients)) {
    const std::filesystem::path dir(directory_);
    std::error_code error;
    // An error while checking is treated as absence and also throws.
    if (!std::filesystem::exists(dir, error)) {
        throw std::runtime_error("Bad app path");
    }

    const std::filesystem::path file = dir / settings_file_name;
    // symlink_status counts a link whose target is gone as present, so that file is then read like
    // any other instead of being treated as missing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        return;
    }
    settings_time_ = settings_time_of(directory_);
    try {
        settings_ = folder_settings::read(file);
    } catch (const std::exception& e) {
        // Half a file could drop a password or a refusal that the whole
        // file holds: none of it counts.
        settings_.clear();
        settings_error_ = e.what();
        // An empty what() would leave the application unmarked; the text stands in so that
        // settings_unknown still sees it.
        if (settings_error_.empty()) {
            settings_error_ = "unreadable";
        }
        return;
    }
    // Only a file that was read successfully can set finalized_.
    finalized_ = folder_settings::boolean_or_default(settings_, folder_settings::finalized);
}

bool qen_app::settings_unknown() const {
    for (app_ptr level = shared_from_this(); level; level = level->parent()) {
        if (!level->settings_error_.empty()) {
            return true;
        }
    }
    return false;
}

std::int64_t qen_app::settings_time_of(const std::string& directory) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(
        std::filesystem::path(directory) / settings_file_name, error);
    if (error) {
        // A missing file gives 0, the same value as an application that has no settings file.
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

boost::property_tree::ptree::path_type qen_app::setting_path(const std::string& key) {
    return boost::property_tree::ptree::path_type("config.qen_app." + key);
}

bool qen_app::forbids_override(const std::string& key) const {
    if (settings_.empty()) {
        return false;
    }
    const auto allowed = own<bool>(key + ".allow_override");
    // Only an explicit false forbids overriding; a missing or unparseable value allows it.
    return allowed && !*allowed;
}

app_ptr qen_app::find_final_owner(const std::string& key) const {
    std::vector<app_ptr> chain;  // this level first, the root last
    for (app_ptr level = shared_from_this(); level; level = level->parent()) {
        chain.push_back(level);
    }
    // The walk starts from the root, so the level nearest the root wins.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->forbids_override(key)) {
            return *it;
        }
    }
    return nullptr;
}

}  // namespace qen
