/*
 * Saves and rebuilds upload tasks as property-tree records, names each task's work folder, and
 * guards the task's shared fields with one mutex. write_task_record and read_task_record use the
 * same keys. Reading turns out-of-range numbers into 0 and sends interrupted work back to a state
 * the scheduler starts again. All of a task's paths come from its list's work folder and its local
 * file name, which ensure_local_file_name creates only once. The transcode and upload threads are
 * signalled by request_stop and joined by stop_workers, which the destructor and cancel run before
 * they touch the server or the files.
 */
#include "lumo_upl/upload_task.hpp"

#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "foundation/file_name.hpp"
#include "lumo_upl/decimal_text.hpp"
#include "lumo_upl/lumo_av_encoder.hpp"
#include "lumo_upl/upload_tasks.hpp"

namespace lumo_upl {
namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

// append_log clears the whole log once it is over this many characters, so the log can briefly
// exceed it by one line.
constexpr std::size_t log_limit = 64000;

// Strips spaces, tabs and line ends from both ends. For example, "  12\n" gives "12"; a string of
// blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// An absent key reads as an empty string.
std::string read_text(const pt::ptree& task, const char* key) {
    return task.get<std::string>(key, "");
}

// A number in [low, high]; anything else, like an absent key, is 0. A list
// written by another version of the client may hold values this one does
// not expect, and one such value must not cost the task its place.
std::int32_t read_integer(const pt::ptree& task, const char* key,
                          std::int32_t low = std::numeric_limits<std::int32_t>::min(),
                          std::int32_t high = std::numeric_limits<std::int32_t>::max()) {
    const auto text = task.get_optional<std::string>(key);
    if (!text) {
        return 0;
    }
    // Surrounding blanks are allowed. For example, currentBlock " -3" read with low = 0 gives 0.
    const std::optional<std::int32_t> value = decimal_value<std::int32_t>(trimmed(*text));
    if (!value || *value < low || *value > high) {
        return 0;
    }
    return *value;
}

// Written as a floating number; read as one and cut to a whole number of
// milliseconds, as the site is sent. Anything else is 0.
double read_whole_milliseconds(const pt::ptree& task, const char* key) {
    const auto text = task.get_optional<std::string>(key);
    if (!text) {
        return 0;
    }
    const std::string_view number = trimmed(*text);
    double value = 0;
    // The whole trimmed text must parse. For example, "1234.9" gives 1234, while "12ms", "inf" or
    // "1e20", which is beyond int32, give 0.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(value) || std::trunc(value) < std::numeric_limits<std::int32_t>::min() ||
        std::trunc(value) > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return std::trunc(value);
}

// Returns a number from 0 to 2^31 − 1, appended to local file names.
std::uint32_t draw_name_number() {
    // Seeded anew each time: two clients that start at the same moment
    // must not draw alike.
    std::random_device seed;
    return std::uniform_int_distribution<std::uint32_t>(0, 0x7FFFFFFF)(seed);
}

}  // namespace

// Keys must match read_task_record one for one; a value written here under another key would read
// back as 0 or empty.
void write_task_record(const task_record& record, pt::ptree& task) {
    task.put("state", record.state);
    task.put("task_info.caption", record.info.caption);
    task.put("task_info.cat", record.info.category);
    task.put("task_info.duration", record.info.duration_ms);
    task.put("task_info.labels", record.info.labels);
    task.put("task_info.note", record.info.note);
    task.put("task_info.path", record.info.path);
    task.put("task_info.presetIndex", record.info.preset_index);
    task.put("convertedWidth", record.converted.width);
    task.put("convertedHeight", record.converted.height);
    task.put("convertedVideoBtr", record.converted.video_kbps);
    task.put("convertedAudioBtr", record.converted.audio_kbps);
    task.put("convertedDuration", record.converted.duration_ms);
    task.put("convertedFramerate", record.converted.framerate);
    task.put("totalBitrate", record.converted.total_bitrate);
    task.put("streamName", record.stream_name);
    task.put("localFileName", record.local_file_name);
    task.put("currentBlock", record.current_block);
    task.put("countBlock", record.count_block);
}

task_record read_task_record(const pt::ptree& task) {
    // Used as the upper bound so that negative block numbers read as 0.
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    task_record record;
    // A state or preset this client does not know is kept as it is: such a
    // task stays where it is, shown as failed or of an unknown preset.
    record.state = read_integer(task, "state");
    record.info.caption = read_text(task, "task_info.caption");
    record.info.category = read_text(task, "task_info.cat");
    record.info.duration_ms = read_integer(task, "task_info.duration");
    record.info.labels = read_text(task, "task_info.labels");
    record.info.note = read_text(task, "task_info.note");
    record.info.path = read_text(task, "task_info.path");
    record.info.preset_index = read_integer(task, "task_info.presetIndex");
    record.converted.width = read_integer(task, "convertedWidth");
    record.converted.height = read_integer(task, "convertedHeight");
    record.converted.video_kbps = read_integer(task, "convertedVideoBtr");
    record.converted.audio_kbps = read_integer(task, "convertedAudioBtr");
    record.converted.duration_ms = read_whole_milliseconds(task, "convertedDuration");
    record.converted.framerate = read_integer(task, "convertedFramerate");
    record.converted.total_bitrate = read_integer(task, "totalBitrate");
    record.stream_name = read_text(task, "streamName");
    record.local_file_name = read_text(task, "localFileName");
    record.current_block = read_integer(task, "currentBlock", 0, max);
    record.count_block = read_integer(task, "countBlock", 0, max);

    // Interrupted work starts again: a transcoding from the beginning, an
    // upload from its current block.
    if (record.state == task_state::transcoding) {
        record.state = task_state::queued;
    } else if (record.state == task_state::uploading) {
        record.state = task_state::transcoded;
    }
    // A transcoded task without a usable name has no files to upload, so it goes back to queued.
    // An interrupted upload also lands here, having been turned into transcoded just above.
    if (!is_valid_file_name(record.local_file_name)) {
        record.local_file_name.clear();
        if (record.state == task_state::transcoded) {
            record.state = task_state::queued;
        }
    }
    return record;
}

// Makes "T" + seconds + drawn number as a new folder in the work folder; seconds 100 and a draw of
// 42 give "T10042". A name whose path already exists, whatever it is, is drawn again. Any other
// creation failure returns the name as it is. draw is a parameter so that a fixed sequence can be
// passed in.
std::string make_local_file_name(const fs::path& work_folder, std::int64_t seconds,
                                 const std::function<std::uint32_t()>& draw) {
    for (;;) {
        std::string name = "T";
        name += std::to_string(seconds);
        name += std::to_string(draw());
        std::error_code error;
        if (fs::create_directory(work_folder / name, error)) {
            return name;
        }
        // Taken: draw again. Any other failure is the transcoder's to
        // report when it makes the folder.
        if (!fs::exists(fs::symlink_status(work_folder / name, error))) {
            return name;
        }
    }
}

// The uploader is bound to the list's server URL; the launch code is set later, before each use.
upload_task::upload_task(upload_tasks& tasks, task_info info)
    : tasks_(tasks), info_(std::move(info)), uploader_(tasks.get_server_url()) {}

upload_task::upload_task(upload_tasks& tasks, const task_record& record)
    : tasks_(tasks),
      info_(record.info),
      state_(record.state),
      current_block_(record.current_block),
      count_block_(record.count_block),
      converted_(record.converted),
      stream_name_(record.stream_name),
      local_file_name_(record.local_file_name),
      uploader_(tasks.get_server_url()) {}

// Joins both worker threads, so a task is never destroyed while one of them still runs.
upload_task::~upload_task() {
    stop_workers();
}

converted_parameters upload_task::converted() const {
    std::lock_guard lock(mutex_);
    return converted_;
}

void upload_task::set_converted(const converted_parameters& converted) {
    std::lock_guard lock(mutex_);
    converted_ = converted;
}

std::string upload_task::stream_name() const {
    std::lock_guard lock(mutex_);
    return stream_name_;
}

void upload_task::set_stream_name(std::string name) {
    std::lock_guard lock(mutex_);
    stream_name_ = std::move(name);
}

std::string upload_task::local_file_name() const {
    std::lock_guard lock(mutex_);
    return local_file_name_;
}

std::string upload_task::ensure_local_file_name() {
    // Read before the lock, so mutex_ is not held while calling into the list.
    const std::string work_folder = tasks_.get_work_folder();
    std::string name;
    bool made = false;
    {
        std::lock_guard lock(mutex_);
        if (local_file_name_.empty()) {
            local_file_name_ =
                make_local_file_name(work_folder, std::time(nullptr), draw_name_number);
            made = true;
        }
        name = local_file_name_;
    }
    // Its folder exists from now on: a task file that forgot the name would
    // leave the folder behind for good.
    if (made) {
        // Called after the lock is released; the save reads this task's record, which takes
        // mutex_.
        tasks_.request_save();
    }
    return name;
}

void upload_task::append_log(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (log_.size() > log_limit) {
        log_.clear();
    }
    log_ += line;
    log_ += "\r\n";
}

std::string upload_task::log_text() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Path layout for name T1: <work>/T1/T1.segments/2.zpksegment, <work>/T1/T1.zpksegments and
// <work>/T1/thumbnail_c4.jpg. With an empty name, everything points into the work folder itself.
fs::path upload_task::task_folder() const {
    return fs::path(tasks_.get_work_folder()) / local_file_name();
}

fs::path upload_task::segment_path(std::int32_t block) const {
    const std::string name = local_file_name();
    return task_folder() / (name + ".segments") / (std::to_string(block) + ".zpksegment");
}

fs::path upload_task::index_path() const {
    return task_folder() / (local_file_name() + ".zpksegments");
}

fs::path upload_task::thumbnail_path(std::int32_t number) const {
    return task_folder() / ("thumbnail_c" + std::to_string(number) + ".jpg");
}

// Also creates missing parent folders; the throw keeps the work folder itself from being used as a
// task folder.
void upload_task::make_work_dir() const {
    if (local_file_name().empty()) {
        throw std::runtime_error("The task has no local file name");
    }
    fs::create_directories(task_folder());
}

void upload_task::remove_work_dir() const {
    // Only ever one plain name inside the work folder: the name came from
    // a file that anyone could have edited.
    const std::string work_folder = tasks_.get_work_folder();
    const std::string name = local_file_name();
    if (work_folder.empty() || !is_valid_file_name(name)) {
        return;
    }
    // Failures are ignored; a folder that cannot be removed stays.
    std::error_code ignored;
    fs::remove_all(fs::path(work_folder) / name, ignored);
}

// While a transcoder is held, its progress is the task's progress. After release_transcoder,
// progress_ is used instead.
double upload_task::progress() const {
    {
        std::lock_guard lock(mutex_);
        if (transcoder_) {
            return transcoder_->progress();
        }
    }
    return progress_;
}

void upload_task::request_stop() {
    // The flag is set before the lock, so the upload thread sees it even while this call waits on
    // mutex_.
    stop_.set();
    std::lock_guard lock(mutex_);
    if (transcoder_) {
        transcoder_->request_stop();
    }
}

// Asks the transcoder to stop and joins its thread without holding mutex_. The encoder is then
// dropped, so progress() reverts to progress_.
void upload_task::stop_convert() {
    if (!transcode_thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (transcoder_) {
            transcoder_->request_stop();
        }
    }
    transcode_thread_.join();
    release_transcoder();
}

// Hands the encoder over to the caller; the task then holds none.
std::unique_ptr<lumo_av_encoder> upload_task::release_transcoder() {
    std::lock_guard lock(mutex_);
    return std::move(transcoder_);
}

// Order matters: stop flag, then the transcode join, then the upload join. A second call finds
// nothing joinable and only sets the flag again.
void upload_task::stop_workers() {
    request_stop();
    stop_convert();
    if (upload_thread_.joinable()) {
        upload_thread_.join();
    }
}

// Stops the workers first, so state_ and the stream name are final before deciding. An upload that
// is not finished and has a stream is cancelled on the site; then the task's folder is removed.
void upload_task::cancel() {
    stop_workers();
    const std::string stream = stream_name();
    if (state_ != task_state::uploaded && !stream.empty()) {
        // The code of this run: a task read from the file has never had one.
        uploader_.set_auth_token(tasks_.get_launch_code());
        uploader_.cancel_upload(stream);
    }
    remove_work_dir();
}

// Reads the counters and state outside the lock, then converted, stream and local file names under
// it.
task_record upload_task::record() const {
    task_record record;
    record.state = state_;
    record.info = info_;
    record.current_block = current_block_;
    record.count_block = count_block_;
    std::lock_guard lock(mutex_);
    record.converted = converted_;
    record.stream_name = stream_name_;
    record.local_file_name = local_file_name_;
    return record;
}

}  // namespace lumo_upl
