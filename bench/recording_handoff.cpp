// recording_handoff: what recording costs beside taking a stream in. R live
// streams, each recorded on the server's lanes, are fed the messages of a
// 2 Mbit/s H.264 + AAC publisher at their real pace by one thread, as an io
// thread feeds its publishers' streams. Prints that thread's CPU time per
// message and per GB (the stream's lock, the recorder's sink and its queue),
// and the recording threads' CPU time per GB (the writes and the rest of a
// turn). The recordings are removed at the end.
//
//   recording_handoff [--recordings R] [--seconds S] [--lanes L] [--dir DIR]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/command_line.hpp"
#include "bench/process_usage.hpp"
#include "qen/qen_stream_recorder.hpp"
#include "qen/recording_writers.hpp"
#include "rtmp/rtmp_live_streams.hpp"

namespace {

namespace fs = std::filesystem;

// The publisher's pace: a video frame every 40 ms (25 a second) and a keyframe every 50th, one
// each 2 s. Video is 40000 + 49 × 9200 = 490800 bytes per 2 s, about 1.96 Mbit/s, and audio is 300
// bytes every 23 ms, about 0.1 Mbit/s.
constexpr std::uint32_t frame_ms = 40;
constexpr std::uint32_t keyframe_every = 50;
constexpr std::uint32_t keyframe_bytes = 40000;
constexpr std::uint32_t frame_bytes = 9200;
constexpr std::uint32_t audio_ms = 23;
constexpr std::uint32_t audio_bytes = 300;

// Filler of `size` bytes whose first two are set to the given values; `size` must be at least 2.
std::vector<std::uint8_t> body(std::uint32_t size, std::uint8_t first, std::uint8_t second) {
    std::vector<std::uint8_t> bytes(size, 0x5A);
    bytes[0] = first;
    bytes[1] = second;
    return bytes;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "Usage: recording_handoff [--recordings R] [--seconds S] [--lanes L] "
                 "[--dir DIR]\n");
    std::exit(1);
}

struct recorded_stream {
    std::unique_ptr<rtmp::rtmp_live_stream> stream;
    std::unique_ptr<qen::qen_stream_recorder> recorder;
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t recordings = 200;
    std::uint32_t seconds = 10;
    std::size_t lanes = 4;
    fs::path dir = fs::temp_directory_path();
    bench::for_each_option(argc, argv, usage,
                           {{"--recordings", bench::into(recordings)},
                            {"--seconds", bench::into(seconds)},
                            {"--lanes", bench::into(lanes)},
                            {"--dir", bench::into(dir)}});
    // A directory of this process's own, so runs at once do not share files; all of it is removed
    // at the end.
    dir /= "recording_handoff." + std::to_string(::getpid());
    fs::create_directories(dir);

    // The headers are fed once per stream at time 0, before the timed loop, and are not counted in
    // `messages` or `bytes`.
    const auto avc_header = body(40, 0x17, 0x00);
    const auto aac_header = body(7, 0xAF, 0x00);
    const auto keyframe = body(keyframe_bytes, 0x17, 0x01);
    const auto frame = body(frame_bytes, 0x27, 0x01);
    const auto audio = body(audio_bytes, 0xAF, 0x01);

    double feeder_cpu = 0;
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    // The block ends the streams, recorders and writers before the directory is removed.
    double lanes_cpu = 0;
    {
        qen::recording_writers writers(lanes);
        std::vector<recorded_stream> streams(recordings);
        for (std::size_t i = 0; i < recordings; ++i) {
            auto& [stream, recorder] = streams[i];
            const std::string name = std::to_string(i);
            stream = std::make_unique<rtmp::rtmp_live_stream>(name);
            stream->claim_publisher();
            recorder = std::make_unique<qen::qen_stream_recorder>(
                writers.pick(), std::vector<std::string>{"zpk"}, (dir / name).string(),
                qen::qen_stream_recorder::options{});
            // The recorder joins as the stream's player, so each message fed to the stream reaches
            // its sinks.
            stream->add_player(recorder->sinks());
            stream->on_video(avc_header.data(), static_cast<std::uint32_t>(avc_header.size()), 0);
            stream->on_audio(aac_header.data(), static_cast<std::uint32_t>(aac_header.size()), 0);
        }
        // Taken after setup, so setup's lane work is mostly left out of the figure.
        const double lanes_before = bench::threads_cpu_seconds("qen-rec");
        const auto started = std::chrono::steady_clock::now();
        std::uint32_t next_audio = 0;
        // Ticks fall at absolute times from `started`, so a late tick does not push the later ones
        // back; 10 seconds make 250 ticks.
        for (std::uint32_t t = 0; t < seconds * 1000; t += frame_ms) {
            std::this_thread::sleep_until(started + std::chrono::milliseconds(t));
            const double before = bench::thread_cpu_seconds();
            // Every 50th tick sends a keyframe: t = 0, 2000, 4000 ms and so on.
            const auto& video = (t / frame_ms) % keyframe_every == 0 ? keyframe : frame;
            for (auto& [stream, recorder] : streams) {
                stream->on_video(video.data(), static_cast<std::uint32_t>(video.size()), t);
                recorder->after_sinks();
                ++messages;
                bytes += video.size();
            }
            // Sends every audio time below the next tick: t = 0 sends 0 and 23, t = 40 sends 46
            // and 69, t = 120 only 138. Over 10 s that is 435 audio messages a stream.
            for (; next_audio < t + frame_ms; next_audio += audio_ms) {
                for (auto& [stream, recorder] : streams) {
                    stream->on_audio(audio.data(), static_cast<std::uint32_t>(audio.size()),
                                     next_audio);
                    recorder->after_sinks();
                    ++messages;
                    bytes += audio.size();
                }
            }
            // Only the feeding is counted, never the sleep.
            feeder_cpu += bench::thread_cpu_seconds() - before;
        }
        // Waiting for every recorder first counts the lanes' backlog in their CPU time.
        for (auto& [stream, recorder] : streams) {
            recorder->wait_until_written();
        }
        lanes_cpu = bench::threads_cpu_seconds("qen-rec") - lanes_before;
        for (auto& [stream, recorder] : streams) {
            // A failed recording is reported, but the figures are still printed.
            if (!recorder->failure().empty()) {
                std::fprintf(stderr, "recording stopped: %s\n", recorder->failure().c_str());
            }
        }
    }
    fs::remove_all(dir);

    // Decimal GB. With the defaults, each stream gets 250 + 435 = 685 messages and 2454000 +
    // 130500 bytes, so 200 streams make 137000 messages and about 0.517 GB.
    const double gb = static_cast<double>(bytes) / 1e9;
    std::printf("recordings=%zu lanes=%zu seconds=%u messages=%llu gb=%.3f\n", recordings, lanes,
                seconds, static_cast<unsigned long long>(messages), gb);
    std::printf("feeder_ns_per_message=%.0f feeder_cpu_s_per_gb=%.3f lanes_cpu_s_per_gb=%.3f\n",
                feeder_cpu * 1e9 / static_cast<double>(messages), feeder_cpu / gb, lanes_cpu / gb);
    return 0;
}
