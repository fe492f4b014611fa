/*
 * Reads and writes the client's task lists and settings as XML in the data folder. A save first
 * writes the new list as a pending replacement. It then copies the current task file over the
 * backup, but only when that file parses as a task list, and then commits the replacement. A load
 * tries the task file and then the backup, moving each unreadable one aside under a free
 * '.unreadable' name so later saves cannot overwrite it. The save, load and settings functions
 * catch exceptions and report failure through their result.
 */
#include "lumo_upl/task_file.hpp"

#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/replace_file.hpp"
#include "lumo_upl/upload_tasks.hpp"
#include "vornebased/sysutils.hpp"

namespace lumo_upl {
namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

std::string xml_text(const pt::ptree& tree) {
    std::ostringstream text;
    // An indent count of 0 writes elements without indentation, after a utf-8 declaration.
    pt::write_xml(text, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return text.str();
}

std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    // Checked after reading, so both a file that did not open and a read error end in the
    // exception.
    if (!in.is_open() || in.bad()) {
        throw std::runtime_error("Can't read " + file.string());
    }
    return bytes;
}

pt::ptree parse_xml(const std::string& bytes) {
    std::istringstream text(bytes);
    pt::ptree tree;
    // read_xml throws on malformed text, which callers count as unreadable.
    pt::read_xml(text, tree);
    return tree;
}

// The current task file's bytes go over the backup only when they hold a
// whole list: a damaged task file (the one a load passed over) must not
// take the place of the good backup.
void back_up(const fs::path& task_file, const fs::path& backup) {
    // With no task file yet, as on a first save, the backup is left as it is.
    if (!fs::is_regular_file(task_file)) {
        return;
    }
    std::string bytes;
    try {
        bytes = file_bytes(task_file);
        // Parsed only as a check and the result discarded; a throw from any step keeps the old
        // backup.
        read_task_records(parse_xml(bytes));
    } catch (const std::exception&) {
        return;
    }
    // Writes the bytes just checked rather than reading the file a second time.
    replace_file(backup, bytes);
}

enum class read_outcome { missing, read, unreadable };

read_outcome read_list(upload_tasks& tasks, const fs::path& file) {
    std::error_code error;
    // Uses symlink_status, so a dangling symlink counts as present and is then reported unreadable
    // rather than missing.
    if (!fs::exists(fs::symlink_status(file, error))) {
        return read_outcome::missing;
    }
    try {
        tasks.read_task_list(parse_xml(file_bytes(file)));
        return read_outcome::read;
    } catch (const std::exception&) {
        return read_outcome::unreadable;
    }
}

// Moves `file` to the first free name of "<file>.unreadable", ".unreadable1"
// and so on, so that no earlier one is lost either; nothing when it cannot.
std::optional<fs::path> set_aside(const fs::path& file) {
    // For example, with 'a.xml.unreadable' taken, the next names tried are 'a.xml.unreadable1',
    // then 'a.xml.unreadable2'.
    for (int number = 0;; ++number) {
        fs::path aside = file;
        aside += ".unreadable";
        if (number > 0) {
            aside += std::to_string(number);
        }
        std::error_code error;
        if (fs::exists(fs::symlink_status(aside, error))) {
            continue;
        }
        // A status error other than not-found means the name cannot be checked, so nothing is
        // moved.
        if (error && error != std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        fs::rename(file, aside, error);
        if (error) {
            return std::nullopt;
        }
        return aside;
    }
}

}  // namespace

fs::path data_folder() {
    return fs::path(VorneBased::GetHomeDir() + "/LUMO");
}

fs::path task_file_path(const std::string& instance_name) {
    return data_folder() / (instance_name + ".xml");
}

fs::path task_backup_path(const std::string& instance_name) {
    return data_folder() / (instance_name + ".bak");
}

fs::path settings_file_path() {
    return data_folder() / ".lumof";
}

bool save_task_file(const upload_tasks& tasks, const std::string& instance_name) noexcept {
    try {
        fs::create_directories(data_folder());
        pt::ptree tree;
        tasks.write_task_list(tree);
        const fs::path task_file = task_file_path(instance_name);
        file_replacement fresh(task_file, xml_text(tree));
        // Must come before commit, because after it the task file would already hold the new list.
        back_up(task_file, task_backup_path(instance_name));
        fresh.commit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

task_file_load load_task_file(upload_tasks& tasks, const std::string& instance_name) noexcept {
    task_file_load load;
    // The first candidate that reads wins; when the task file reads, the backup is not touched.
    const std::pair<fs::path, task_file_source> candidates[] = {
        {task_file_path(instance_name), task_file_source::task_file},
        {task_backup_path(instance_name), task_file_source::backup},
    };
    try {
        for (const auto& [file, source] : candidates) {
            switch (read_list(tasks, file)) {
                case read_outcome::read:
                    load.source = source;
                    return load;
                case read_outcome::unreadable:
                    // A file that cannot be moved aside stays in place and is not listed.
                    if (auto aside = set_aside(file)) {
                        load.set_aside.push_back(std::move(*aside));
                    }
                    break;
                case read_outcome::missing:
                    break;
            }
        }
    } catch (const std::exception&) {
    }
    return load;
}

pt::ptree load_settings() noexcept {
    try {
        const fs::path file = settings_file_path();
        // A missing file gives the same empty tree as an unreadable one.
        if (fs::exists(file)) {
            return parse_xml(file_bytes(file));
        }
    } catch (const std::exception&) {
    }
    return {};
}

bool save_settings(const pt::ptree& settings) noexcept {
    try {
        fs::create_directories(data_folder());
        replace_file(settings_file_path(), xml_text(settings));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace lumo_upl
