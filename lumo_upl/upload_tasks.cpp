/*
 * Keeps the client's list of upload tasks and the settings they share, and drives them. The
 * user-interface thread calls schedule() to start each task's transcode or upload within the
 * limits. A thread started by the first successful login() polls the site's free space and turns
 * the run's byte total into a speed. Settings, the byte total and the callbacks live under one
 * mutex and are copied out by the getters, while free space and speed are atomics. stop() has to
 * run before the tasks are destroyed, and the destructor calls it itself.
 */
#include "lumo_upl/upload_tasks.hpp"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace lumo_upl {

namespace pt = boost::property_tree;

namespace {

// The free-space poll asks the site once in this many cycles.
constexpr std::uint64_t cycles_per_request = 16;

// Uses a steady clock, so the meter's elapsed seconds do not jump when the wall clock is set; only
// differences between readings count.
std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A call within the same second changes nothing, so the next call still measures from the older
// point. Otherwise the bytes count as whole KiB times 8: 2,048,000 new bytes over 2 s give
// (2,048,000 >> 10) * 8 = 16,000 kbit, which is 8,000 kbit/s. A clock that went back or a
// shrinking total gives 0, yet still becomes the new starting point.
std::optional<std::int32_t> upload_speed_meter::update(std::int64_t seconds,
                                                       std::int64_t total_bytes) {
    if (seconds == seconds_) {
        return std::nullopt;
    }
    const std::int64_t elapsed = seconds - seconds_;
    const std::int64_t kbit = ((total_bytes - total_bytes_) >> 10) * 8;
    seconds_ = seconds;
    total_bytes_ = total_bytes;
    if (elapsed < 0 || kbit < 0) {
        return 0;
    }
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(kbit / elapsed, std::numeric_limits<std::int32_t>::max()));
}

std::vector<task_record> read_task_records(const pt::ptree& list) {
    std::vector<task_record> records;
    for (const auto& [name, child] : list.get_child("tasks")) {
        if (name == "task") {
            records.push_back(read_task_record(child));
        }
    }
    return records;
}

upload_tasks::upload_tasks(std::string work_folder, int max_transcoding, int max_uploading,
                           std::chrono::milliseconds retry_pause,
                           std::chrono::milliseconds free_size_cycle)
    : max_transcoding_(max_transcoding),
      max_uploading_(max_uploading),
      retry_pause_(retry_pause),
      free_size_cycle_(free_size_cycle),
      work_folder_(std::move(work_folder)) {}

// Calls stop() first, so no worker thread still runs while the tasks are destroyed.
upload_tasks::~upload_tasks() {
    stop();
    tasks_.clear();
}

// The login is probed with a fresh uploader. The categories are stored before the status is looked
// at, so a refused login sets them too.
bool upload_tasks::login(const std::string& site_address, const std::string& launch_code,
                         std::int32_t& status, std::string& msg) {
    lumo_channel_uploader uploader(site_address);
    uploader.set_auth_token(launch_code);
    set_categories(uploader.get_category_list());
    status = uploader.status();
    msg = uploader.msg();
    if (status != lumo_channel_uploader::status_success) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        server_url_ = site_address;
        launch_code_ = launch_code;
    }
    // The poll starts at most once per list and never after stop(). Its uploader keeps the address
    // it started with, so a later login changes only what the tasks read.
    if (!free_size_thread_.joinable() && !stop_.is_set()) {
        free_size_thread_ = std::thread([this] { poll_free_size(); });
    }
    return true;
}

void upload_tasks::schedule() {
    if (stop_.is_set()) {
        return;
    }
    // The counts are taken once and raised on each successful start, so one pass cannot go past
    // either limit; a task that fails to start does not count.
    int transcoding = count_transcoding();
    int uploading = count_uploading();
    for (const auto& task : tasks_) {
        const std::int32_t state = task->state();
        if (state == task_state::queued && transcoding < max_transcoding_) {
            transcoding += task->start_convert() ? 1 : 0;
        } else if (state == task_state::transcoded && uploading < max_uploading_) {
            uploading += task->start_upload() ? 1 : 0;
        }
    }
}

void upload_tasks::stop() {
    // All are told before any is waited for, so that they wind down side
    // by side: the poll's request in flight takes as long as a task's.
    stop_.set();
    for (const auto& task : tasks_) {
        task->request_stop();
    }
    if (free_size_thread_.joinable()) {
        free_size_thread_.join();
    }
    for (const auto& task : tasks_) {
        task->stop_workers();
    }
}

void upload_tasks::poll_free_size() {
    // Address and code are read once here. After a refusal the token is read again from the list,
    // where set_launch_code may have put a newer one.
    lumo_channel_uploader uploader(get_server_url());
    uploader.set_auth_token(get_launch_code());
    upload_speed_meter meter(seconds_now(), uploaded_bytes());
    for (std::uint64_t cycle = 0; !stop_.is_set(); ++cycle) {
        const auto cycle_start = std::chrono::steady_clock::now();
        // With the default 1000 ms cycle, the site is asked and the speed updated once every 16 s;
        // the other cycles only wait.
        if (cycle % cycles_per_request == 0) {
            const std::int64_t size = uploader.get_free_size();
            if (uploader.status() == lumo_channel_uploader::status_success) {
                free_size_ = size;
            } else if (uploader.status() == lumo_channel_uploader::status_auth_refused) {
                uploader.set_auth_token(get_launch_code());
            }
            // uploaded_bytes_ is read directly under this lock, because calling uploaded_bytes()
            // here would lock mutex_ a second time.
            std::lock_guard lock(mutex_);
            if (const auto speed = meter.update(seconds_now(), uploaded_bytes_)) {
                speed_kbps_ = *speed;
            }
        }
        // The deadline is measured from the cycle's start, so time spent on the request shortens
        // the wait instead of stretching the cycle.
        stop_.wait_until(cycle_start + free_size_cycle_);
    }
}

bool upload_tasks::add_task(const task_info& info, std::string& error) {
    try {
        // No preset would transcode it.
        if (info.preset_index < 0 || info.preset_index > 2) {
            throw std::invalid_argument("Bad preset index");
        }
        // Errors from the task's constructor land in the same catch and become the reason text.
        tasks_.push_back(std::make_unique<upload_task>(*this, info));
        return true;
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
}

void upload_tasks::remove_task(std::size_t index) {
    // task_at throws on a bad index before anything is cancelled or erased.
    task_at(index).cancel();
    tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(index));
}

upload_task& upload_tasks::task_at(std::size_t index) const {
    if (index >= tasks_.size()) {
        throw std::runtime_error("Bad task index");
    }
    return *tasks_[index];
}

// Tasks are matched by address, not by content.
std::optional<std::size_t> upload_tasks::index_of(const upload_task& task) const {
    const auto found = std::find_if(tasks_.begin(), tasks_.end(),
                                    [&](const auto& listed) { return listed.get() == &task; });
    if (found == tasks_.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - tasks_.begin());
}

int upload_tasks::count_transcoding() const {
    return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& task) {
        return task->state() == task_state::transcoding;
    }));
}

int upload_tasks::count_uploading() const {
    return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& task) {
        return task->state() == task_state::uploading;
    }));
}

std::string upload_tasks::get_launch_code() const {
    std::lock_guard lock(mutex_);
    return launch_code_;
}

void upload_tasks::set_launch_code(std::string code) {
    std::lock_guard lock(mutex_);
    launch_code_ = std::move(code);
}

std::string upload_tasks::get_server_url() const {
    std::lock_guard lock(mutex_);
    return server_url_;
}

void upload_tasks::set_server_url(std::string url) {
    std::lock_guard lock(mutex_);
    server_url_ = std::move(url);
}

std::string upload_tasks::get_work_folder() const {
    std::lock_guard lock(mutex_);
    return work_folder_;
}

std::vector<std::string> upload_tasks::categories() const {
    std::lock_guard lock(mutex_);
    return categories_;
}

void upload_tasks::set_categories(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    categories_ = std::move(names);
}

void upload_tasks::add_uploaded_bytes(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    uploaded_bytes_ += bytes;
}

std::int64_t upload_tasks::uploaded_bytes() const {
    std::lock_guard lock(mutex_);
    return uploaded_bytes_;
}

void upload_tasks::set_need_password(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    need_password_ = std::move(callback);
}

// The callback is copied under the lock and run outside it, so it can call members that take
// mutex_ without deadlocking.
void upload_tasks::request_password() const {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        callback = need_password_;
    }
    if (callback) {
        callback();
    }
}

void upload_tasks::set_save_request(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    save_request_ = std::move(callback);
}

// Copies the callback under the lock and runs it outside, as request_password does.
void upload_tasks::request_save() const {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        callback = save_request_;
    }
    if (callback) {
        callback();
    }
}

void upload_tasks::write_task_list(pt::ptree& tree) const {
    // Replaces any earlier "tasks" with an empty one. add_child then appends a new "task" under it
    // on each call, even though the path is the same.
    tree.put_child("tasks", pt::ptree());
    for (const auto& task : tasks_) {
        task->write(tree.add_child("tasks.task", pt::ptree()));
    }
}

void upload_tasks::read_task_list(const pt::ptree& tree) {
    // Built aside first: a list is taken whole or not at all.
    std::vector<std::unique_ptr<upload_task>> read;
    // read_task_records or any constructor may throw here, before tasks_ has been touched.
    for (const task_record& record : read_task_records(tree)) {
        read.push_back(std::make_unique<upload_task>(*this, record));
    }
    for (auto& task : read) {
        tasks_.push_back(std::move(task));
    }
}

}  // namespace lumo_upl
