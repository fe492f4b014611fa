/*
 * Loads the media library once per process, opens files through its manager, and grabs one picture
 * of a file. To grab a picture it seeks, reads samples until the first video frame or the end of
 * the search span, converts the frame to top-down RGB32 and copies it into a QImage. The library
 * lives in a function-local static guarded by a mutex. Its manager pointer is also published in an
 * atomic, so av_manager and open_media_source read it without the lock. probe_media_async runs the
 * grab on a second thread while the caller keeps handling Qt events.
 */
#include "lumo_upl/media_probe.hpp"

#include <QCoreApplication>
#include <QImage>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/vastrel/image_converter.hpp"

namespace {

namespace fs = std::filesystem;

// A position past the end moves here when the file lasts at least this long, and to its middle
// otherwise. For example, 30000 ms asked of a 20000 ms file becomes 10000, and of an 8000 ms file
// becomes 4000.
constexpr std::uint32_t position_in_long_files_ms = 10000;
// How much of the source after the position a picture is looked for in.
constexpr std::int64_t search_span_ms = 60000;
// Source sample times count this many units per millisecond, and search_end is compared against
// those times.
constexpr std::int64_t time_units_per_ms = 10000;
constexpr int rgb32 = 30;
constexpr int top_down = 1;
// How long probe_media_async waits on the worker between rounds of event handling.
constexpr auto gui_wait = std::chrono::milliseconds(1000);

// Follows the running executable's link under /proc; read_symlink throws when the link cannot be
// read.
fs::path program_folder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

std::mutex libraries_mutex;
// Only load_av_libraries writes it, under the mutex, so readers can go through this atomic without
// the lock.
std::atomic<Quendle::IAVManager*> process_manager{nullptr};

// The process's libraries; only load_av_libraries sets it.
std::unique_ptr<av_libraries>& process_libraries() {
    // Function-local static, so the library and its manager stay alive until static destruction at
    // exit.
    static std::unique_ptr<av_libraries> libraries;
    return libraries;
}

}  // namespace

// library_ is declared before manager_, so the library is loaded before its create function is
// called and is destroyed after the manager.
av_libraries::av_libraries(const fs::path& folder)
    : library_(folder / Quendle::library_file_name),
      manager_(library_.create_av_manager()(folder.c_str(), 0)) {
    if (!manager_) {
        throw std::runtime_error("The media library cannot encode H.264 and AAC here");
    }
}

bool load_av_libraries() {
    return load_av_libraries(program_folder());
}

// On failure the slot stays empty, so a later call tries again. Once loaded, later calls return
// true and ignore the folder.
bool load_av_libraries(const fs::path& folder) {
    const std::lock_guard lock(libraries_mutex);
    auto& libraries = process_libraries();
    if (!libraries) {
        try {
            libraries = std::make_unique<av_libraries>(folder);
        } catch (const std::exception&) {
            return false;
        }
        process_manager = &libraries->manager();
    }
    return true;
}

Quendle::IAVManager* av_manager() {
    return process_manager;
}

Quendle::object_ptr<Quendle::IAVSource> open_media_source(const fs::path& path, bool with_video,
                                                          bool with_audio) {
    Quendle::IAVManager* manager = av_manager();
    if (manager == nullptr) {
        return {};
    }
    // The query always starts with '?', and each option appends '&key=value'. For example, audio
    // only gives 'clip.mp4?&vstreamid=-1', and both streams give a bare 'clip.mp4?'.
    std::string url = path.string() + "?";
    if (!with_video) {
        url += "&vstreamid=-1";
    }
    if (!with_audio) {
        url += "&astreamid=-1";
    }
    return Quendle::object_ptr<Quendle::IAVSource>(
        manager->OpenSource(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

int grab_thumbnail(const fs::path& path, std::uint32_t position_ms, QImage* picture,
                   std::uint32_t* duration_ms) {
    const auto source = open_media_source(path, true, true);
    if (!source) {
        return -1;
    }
    const std::uint32_t duration = source->duration();
    if (duration_ms != nullptr) {
        *duration_ms = duration;
    }
    if (position_ms > duration) {
        position_ms =
            duration >= position_in_long_files_ms ? position_in_long_files_ms : duration / 2;
    }
    // The source decodes from the keyframe before the position and hands
    // out what comes from the position on: its first picture is the one
    // shown there. A decoder holds pictures back (frames in flight, pictures
    // reordered), for some seconds at a low frame rate, while the audio goes
    // on: the search ends by source time, or at the end, where the source
    // hands out what its decoder still holds.
    if (position_ms != 0) {
        // Position 0 reads from the start without a seek.
        source->seek(position_ms);
    }
    // In source time units: at 5000 ms the search stops once a sample time passes (5000 + 60000) ×
    // 10000 = 650,000,000.
    const std::int64_t search_end =
        (std::int64_t{position_ms} + search_span_ms) * time_units_per_ms;
    Vastrel::frame_ptr kept;
    Quendle::IAudioSample* audio = nullptr;
    Vastrel::IRawVideoFrame* video = nullptr;
    std::int64_t time = 0;
    // The loop ends at the first video frame, at the time limit, or when read_sample returns
    // false.
    while (source->read_sample(&audio, &video, &time, 0)) {
        if (video != nullptr) {
            kept.reset(video->Clone());
            break;
        }
        if (time > search_end) {
            break;
        }
    }
    if (!kept) {
        return 0;
    }
    // Each step below replaces kept with a clone of its result, or with nothing when its tool is
    // missing or fails, which ends in 0.
    if (kept->GetPixelFormat() != rgb32) {
        const Vastrel::converter_ptr converter(Vastrel::CreateImageConverter(rgb32));
        const Vastrel::IRawVideoFrame* converted = converter ? converter->Convert(*kept) : nullptr;
        kept.reset(converted != nullptr ? converted->Clone() : nullptr);
    }
    // Rows are flipped so the first row in memory is the top one, as QImage reads them.
    if (kept && !kept->IsTopDown()) {
        const Vastrel::crop_pan_ptr crop_pan(Vastrel::CreateRawVideoFrameCropPan());
        crop_pan->SetOption(top_down);
        const Vastrel::IRawVideoFrame* copy = crop_pan->Process(*kept);
        kept.reset(copy != nullptr ? copy->Clone() : nullptr);
    }
    if (!kept) {
        return 0;
    }
    int width = 0;
    int height = 0;
    kept->GetSize(width, height);
    int width_bytes = 0;
    int pitch = 0;
    int rows = 0;
    const std::uint8_t* pixels = kept->GetPlane(0, width_bytes, pitch, rows);
    // The plane needs at least 4 bytes per pixel in each row and enough rows; a 640×480 frame
    // needs width_bytes of at least 2560 and rows of at least 480.
    if (pixels == nullptr || width_bytes < width * 4 || rows < height) {
        return 0;
    }
    if (picture != nullptr) {
        // A copy of its own: the frame goes with this function.
        *picture = QImage(pixels, width, height, pitch, QImage::Format_RGB32).copy();
    }
    return 1;
}

int probe_media_async(const fs::path& path, std::uint32_t position_ms, QImage* picture,
                      std::uint32_t* duration_ms) {
    struct outcome {
        int result = -1;
        QImage picture;
        std::uint32_t duration = 0;
    };
    // The worker captures by value and fills only its own outcome. The caller's outputs are
    // written on this thread after get, so no output pointer is written from the worker.
    std::future<outcome> probe = std::async(std::launch::async, [=] {
        outcome made;
        made.result = grab_thumbnail(path, position_ms,
                                     picture != nullptr ? &made.picture : nullptr, &made.duration);
        return made;
    });
    // Returns only when the worker finishes. Events are handled about once per gui_wait meanwhile,
    // so event handlers may run inside this call.
    while (probe.wait_for(gui_wait) == std::future_status::timeout) {
        QCoreApplication::processEvents();
    }
    outcome made = probe.get();
    // Outputs follow grab_thumbnail: the picture only on 1, the duration unless the file did not
    // open.
    if (picture != nullptr && made.result == 1) {
        *picture = std::move(made.picture);
    }
    if (duration_ms != nullptr && made.result != -1) {
        *duration_ms = made.duration;
    }
    return made.result;
}
