// The audio/video manager through its interface alone, loaded as a program
// loads it, on media that ffmpeg makes at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/quendle/loader.hpp"
#include "platform/quendle/quendle.hpp"
#include "platform/testing/media.hpp"
#include "platform/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace testing = platform::testing;
using Quendle::IAudioSample;
using Quendle::IAVSource;
using Quendle::object_ptr;
using Vastrel::IRawVideoFrame;

// Times here are in 100 ns units, so one second is 10,000,000; 1.52 s, for example, is 152 *
// second / 100 = 15,200,000.
constexpr std::int64_t second = 10000000;

// ffmpeg's test sources, `seconds` long, in a file of the given name.
fs::path media(const std::string& name, const std::vector<std::string>& arguments) {
    // Both statics outlive every test, so each named file is made once per run and shared by all
    // tests that ask for it.
    static testing::temp_dir dir;
    static std::map<std::string, fs::path> made;
    // A cached name returns its first file even if `arguments` differ, so each name must always be
    // asked for with the same arguments.
    if (const auto found = made.find(name); found != made.end()) {
        return found->second;
    }
    const fs::path file = dir / name;
    // An empty string means the file was made; otherwise the message is thrown, and gtest reports
    // the uncaught exception as a failure of the current test.
    const std::string error = testing::make_media(file, arguments);
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    // `emplace` returns the inserted entry, so the path handed back is the one now held in the
    // cache.
    return made.emplace(name, file).first->second;
}

// Two lavfi inputs, the picture filter and a 440 Hz sine at 44100 Hz, both cut to `seconds` by -t;
// the caller's codec options follow.
std::vector<std::string> picture_and_tone(const std::string& picture, double seconds,
                                          const std::vector<std::string>& codecs) {
    std::vector<std::string> arguments = {"-f", "lavfi",
                                          "-i", picture,
                                          "-f", "lavfi",
                                          "-i", "sine=frequency=440:sample_rate=44100",
                                          "-t", std::to_string(seconds)};
    arguments.insert(arguments.end(), codecs.begin(), codecs.end());
    return arguments;
}

// Two seconds of 320x240 at 25 frames/s with a keyframe a second, and a tone.
fs::path clip() {
    // At 25 frames/s, -g 25 puts a keyframe every 25 pictures: at 0 s and 1 s, with 50 pictures in
    // all.
    return media("clip.mp4", picture_and_tone("testsrc2=size=320x240:rate=25", 2,
                                              {"-c:v", "libx264", "-preset", "ultrafast", "-g",
                                               "25", "-pix_fmt", "yuv420p", "-c:a", "aac"}));
}

// A function-local static, so the library is loaded on first use and shared by every test in the
// process.
Quendle::library& library() {
    static Quendle::library loaded(QUENDLE_LIBRARY);
    return loaded;
}

struct sample_log {
    // The interleaving of the two kinds, which the timeline test replays to check that audio never
    // runs ahead of video.
    std::string order;  // 'a' or 'v' per sample
    std::vector<std::int64_t> video_times;
    std::vector<std::int64_t> audio_times;
    std::uint64_t audio_samples = 0;
    std::vector<int> formats;
    std::vector<std::pair<int, int>> sizes;
    // These start true and are and-ed per sample, so a single failing sample leaves them false.
    bool all_top_down = true;
    bool one_at_a_time = true;
};

// Reads until `read_sample` returns false, checking each reported time against the time the sample
// itself carries.
sample_log read_all(IAVSource& source) {
    sample_log log;
    IAudioSample* audio = nullptr;
    IRawVideoFrame* video = nullptr;
    std::int64_t time = 0;
    while (source.read_sample(&audio, &video, &time, 0)) {
        // True only when exactly one of the two outputs is set.
        log.one_at_a_time &= (audio != nullptr) != (video != nullptr);
        if (video != nullptr) {
            log.order += 'v';
            log.video_times.push_back(time);
            EXPECT_EQ(time, static_cast<std::int64_t>(video->GetTimestamp()));
            log.formats.push_back(video->GetPixelFormat());
            int width = 0, height = 0;
            video->GetSize(width, height);
            log.sizes.emplace_back(width, height);
            log.all_top_down &= video->IsTopDown();
        } else if (audio != nullptr) {
            log.order += 'a';
            log.audio_times.push_back(time);
            EXPECT_EQ(time, audio->GetTime());
            log.audio_samples += audio->GetSampleCount();
        }
    }
    return log;
}

// Strictly increasing: `adjacent_find` with `greater_equal` finds the first pair where a time does
// not grow. {0, 400000, 400000} fails; an empty or one-element list passes.
bool rising(const std::vector<std::int64_t>& times) {
    return std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) == times.end();
}

class QuendleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tests are skipped rather than failed when ffmpeg, which makes every test file, cannot be
        // run.
        if (!testing::have_program("ffmpeg")) {
            GTEST_SKIP() << "ffmpeg is missing";
        }
        // The folder passed is the one that holds the loaded library.
        manager_.reset(
            library().create_av_manager()(fs::path(QUENDLE_LIBRARY).parent_path().c_str(), 0));
        // Per the interface, a null manager means this FFmpeg cannot encode H.264 or AAC.
        ASSERT_TRUE(manager_) << "this FFmpeg has no libx264 or no AAC encoder";
        manager_->Prepare();
    }

    // The starting values -2 and 1 lie outside what OpenSource documents (-1 or an id, and 0 or a
    // negative code), so a result still holding them was never written.
    struct opened {
        object_ptr<IAVSource> source;
        int audio = -2;
        int video = -2;
        int error = 1;
        const Quendle::MediaInfo* info = nullptr;
    };

    // The source is held by `object_ptr`, so it is closed, not released, when `opened` goes away.
    opened open(const std::string& url, const char* importer = nullptr) {
        opened result;
        result.source.reset(manager_->OpenSource(url.c_str(), importer, &result.audio,
                                                 &result.video, &result.error, &result.info));
        return result;
    }

    // A timeline of one whole clip, saved and opened.
    opened open_timeline(const fs::path& clip, double rate, std::uint32_t width,
                         std::uint32_t height, bool audio_only = false) {
        // The timeline pointer belongs to this object and ends with it when the function returns;
        // by then the edit has already been saved to a file.
        object_ptr<Quendle::IObject> importer(manager_->CreateObject("SimpleEditImporter"));
        // EXPECT rather than ASSERT because gtest's ASSERT macros return, which only a void
        // function can do.
        EXPECT_TRUE(importer);
        auto* timeline = static_cast<Quendle::ISimpleEditTimeLine*>(
            importer->query_interface("ISimpleEditTimeLine"));
        EXPECT_NE(timeline, nullptr);
        EXPECT_TRUE(timeline->add_clip(0, clip.c_str(), 0, 0, -1));
        // Audio-only mode sets neither rate nor size; with video, both are needed, as the
        // audio-only test shows.
        if (audio_only) {
            EXPECT_TRUE(timeline->set_stream_mode(2));
        } else {
            timeline->set_frame_rate(rate);
            timeline->set_size(width, height, 0);
        }
        // Every call writes the same name in the fixture's folder, overwriting the previous edit.
        const fs::path saved = dir_ / "edit.seix";
        EXPECT_TRUE(timeline->save(saved.c_str()));
        return open(saved.string(), "SimpleEditImporter");
    }

    // Members are destroyed in reverse order, so the manager is released before the folder is
    // removed.
    testing::temp_dir dir_;
    object_ptr<Quendle::IAVManager> manager_;
};

TEST_F(QuendleTest, NamesOpenAsThemselvesAndOnlyOptionsAfterTheLastQuestionMarkCount) {
    // The name holds '?', '&', '=', '%', a space and non-ASCII letters, so only the rule about the
    // last '?' can make it open as itself.
    const fs::path odd = dir_ / "a?b&c=1%41 d 中文.mp4";
    fs::copy_file(clip(), odd);
    const std::string path = odd.string();
    struct url_case {
        std::string url;
        bool opens;
        bool video;
        bool audio;
    } cases[] = {
        {path, true, true, true},
        {path + "?", true, true, true},
        {path + "?&vstreamid=-1", true, false, true},
        {path + "?&astreamid=-1", true, true, false},
        {path + "?&astreamid=-1&vstreamid=-1", false, false, false},
        {path + "?&vstreamid=-1&other=1", false, false, false},  // a name, and no such file
        {path + "?vstreamid=-1", false, false, false},
    };
    for (const url_case& c : cases) {
        SCOPED_TRACE(c.url);
        opened source = open(c.url);
        ASSERT_EQ(static_cast<bool>(source.source), c.opens);
        if (!c.opens) {
            // Each failed open must also report a negative error code.
            EXPECT_LT(source.error, 0);
            continue;
        }
        EXPECT_EQ(source.error, 0);
        EXPECT_EQ(source.video >= 0, c.video);
        EXPECT_EQ(source.audio >= 0, c.audio);
        const sample_log log = read_all(*source.source);
        // The stream ids and the samples actually handed out must agree about which streams are
        // present.
        EXPECT_EQ(!log.video_times.empty(), c.video);
        EXPECT_EQ(!log.audio_times.empty(), c.audio);
    }
}

TEST_F(QuendleTest, WhatIsNoMediaDoesNotOpen) {
    testing::write_file(dir_ / "empty.mp4", "");
    testing::write_file(dir_ / "notes.txt", "Not a film.\nJust some text.\n");
    std::string garbage;
    // A fixed recurrence, so the garbage bytes are the same on every run; `unsigned` arithmetic
    // wraps modulo 2^32.
    for (unsigned i = 0, x = 12345; i < 8192; ++i) {
        x = x * 1103515245 + 12345;
        garbage.push_back(static_cast<char>(x >> 16));
    }
    testing::write_file(dir_ / "garbage.mp4", garbage);
    for (const char* name : {"empty.mp4", "notes.txt", "garbage.mp4", "missing.mp4"}) {
        SCOPED_TRACE(name);
        const opened source = open((dir_ / name).string());
        EXPECT_FALSE(source.source);
        EXPECT_LT(source.error, 0);
    }
    // Nor is a file that the importer did not save a timeline.
    EXPECT_FALSE(open(clip().string(), "SimpleEditImporter").source);
    EXPECT_FALSE(open((dir_ / "missing.seix").string(), "SimpleEditImporter").source);
    EXPECT_FALSE(open(clip().string(), "OtherImporter").source);
}

TEST_F(QuendleTest, AFileGivesItsSamplesOneAtATimeWithItsDescription) {
    opened source = open(clip().string());
    ASSERT_TRUE(source.source);
    // A tolerance of 50 ms around the clip's 2000 ms.
    EXPECT_NEAR(source.source->duration(), 2000, 50);
    ASSERT_NE(source.info, nullptr);
    ASSERT_GE(source.video, 0);
    const Quendle::StreamDescription* video = nullptr;
    // The video stream's description is found by matching its id against the stream id that
    // OpenSource reported.
    for (std::uint32_t i = 0; i < source.info->stream_count; ++i) {
        if (source.info->streams[i].id == source.video) {
            video = &source.info->streams[i];
        }
    }
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->kind, Quendle::StreamKind::video);
    EXPECT_EQ(video->width, 320u);
    EXPECT_EQ(video->height, 240u);
    EXPECT_EQ(video->frame_rate_numerator, 25u);
    EXPECT_EQ(video->frame_rate_denominator, 1u);

    const sample_log log = read_all(*source.source);
    EXPECT_TRUE(log.one_at_a_time);
    EXPECT_TRUE(log.all_top_down);
    EXPECT_EQ(log.video_times.size(), 50u);
    EXPECT_EQ(log.video_times.front(), 0);
    EXPECT_TRUE(rising(log.video_times));
    EXPECT_TRUE(rising(log.audio_times));
    // Two seconds at 44100 Hz is 88,200 samples; the check allows 2048 either way.
    EXPECT_NEAR(static_cast<double>(log.audio_samples), 2 * 44100, 2048);
    for (const auto& size : log.sizes) {
        EXPECT_EQ(size, std::make_pair(320, 240));
    }
}

TEST_F(QuendleTest, PicturesLeaveInAFormatOfTheSharedTable) {
    struct format_case {
        std::string name;
        std::vector<std::string> codec;
        int format;
    } cases[] = {
        {"planar420.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}, 0},
        {"planar444.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv444p"}, 5},
        {"full_range.mkv", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, 12},
        {"rgb.mkv", {"-c:v", "png", "-pix_fmt", "rgb24"}, 2},
        {"ten_bit.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv420p10le"}, 0},
        {"semi_planar.mkv", {"-c:v", "rawvideo", "-pix_fmt", "nv12"}, 0},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Half a second at 10 frames/s gives the 5 pictures checked below, each 64x48.
        std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10",
                                              "-t", "0.5"};
        arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
        opened source = open(media(c.name, arguments).string());
        ASSERT_TRUE(source.source);
        const sample_log log = read_all(*source.source);
        ASSERT_EQ(log.formats.size(), 5u);
        EXPECT_TRUE(log.all_top_down);
        for (std::size_t i = 0; i < log.formats.size(); ++i) {
            EXPECT_EQ(log.formats[i], c.format);
            EXPECT_EQ(log.sizes[i], std::make_pair(64, 48));
        }
    }
}

TEST_F(QuendleTest, SeekingDecodesFromTheKeyframeBeforeAndHandsOutFromThePosition) {
    opened source = open(clip().string());
    ASSERT_TRUE(source.source);
    // Decoding restarts at the 1 s keyframe. Pictures 25 to 37 are decoded but not handed out, and
    // the first handed out is picture 38, at 38 × 40 ms = 1.52 s. Pictures 38 to 49 make 12.
    ASSERT_TRUE(source.source->seek(1520));  // keyframes at 0 and 1 s
    const sample_log log = read_all(*source.source);
    ASSERT_FALSE(log.video_times.empty());
    EXPECT_EQ(log.video_times.front(), 152 * second / 100);
    EXPECT_EQ(log.video_times.size(), 12u);
    ASSERT_FALSE(log.audio_times.empty());
    // The first audio sample may begin up to 50 ms before the position, but no later than it.
    EXPECT_GT(log.audio_times.front(), 147 * second / 100) << "the sample that holds 1.52 s";
    EXPECT_LE(log.audio_times.front(), 152 * second / 100);

    // Back to the start, as often as asked.
    ASSERT_TRUE(source.source->seek(0));
    EXPECT_EQ(read_all(*source.source).video_times.size(), 50u);
}

// An MPEG-TS file has no index: a seek by time lands inside the group of
// pictures, which cannot be decoded from there.
TEST_F(QuendleTest, SeekingAFileWithoutAnIndexStillDecodesFromTheKeyframeBefore) {
    // With -g 250 and scene-cut keyframes turned off (-sc_threshold 0), 12 s at 25 frames/s has
    // keyframes only at 0 s and 10 s. Seeks to 3 s and 7.48 s must therefore decode from 0, and a
    // seek to 11 s must decode from 10 s.
    const fs::path file =
        media("one_group.ts",
              picture_and_tone("testsrc2=size=320x240:rate=25", 12,
                               {"-c:v", "libx264", "-preset", "ultrafast", "-g", "250",
                                "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"}));
    opened source = open(file.string());
    ASSERT_TRUE(source.source);
    for (const std::uint32_t position : {3000u, 7480u, 11000u}) {
        SCOPED_TRACE(position);
        ASSERT_TRUE(source.source->seek(position));
        std::int64_t first_picture = -1;
        IAudioSample* audio = nullptr;
        IRawVideoFrame* video = nullptr;
        std::int64_t time = 0;
        // Only the first picture after each seek matters; audio samples read on the way are
        // ignored.
        while (first_picture < 0 && source.source->read_sample(&audio, &video, &time, 0)) {
            if (video != nullptr) {
                first_picture = time;
            }
        }
        // Milliseconds to 100 ns units: 7480 ms becomes 74,800,000.
        const std::int64_t wanted = std::int64_t{position} * second / 1000;
        EXPECT_GE(first_picture, wanted);
        EXPECT_LT(first_picture, wanted + second / 25) << "the picture shown there";
    }
}

TEST_F(QuendleTest, ATimelineScalesAndRetimesTheVideoAndKeepsAudioBehindIt) {
    const fs::path fifty = media(
        "fifty.mp4", picture_and_tone("testsrc2=size=320x240:rate=50", 2,
                                      {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}));
    const fs::path ten = media(
        "ten.mp4", picture_and_tone("testsrc2=size=320x240:rate=10", 2,
                                    {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}));
    struct retime_case {
        fs::path clip;
        double rate;
        std::size_t frames;
    } cases[] = {{fifty, 25, 50}, {ten, 25, 50}, {clip(), 15, 30}, {clip(), 29.97, 60}};
    for (const retime_case& c : cases) {
        SCOPED_TRACE(c.clip.filename().string() + " at " + std::to_string(c.rate));
        opened timeline = open_timeline(c.clip, c.rate, 160, 90);
        ASSERT_TRUE(timeline.source);
        ASSERT_GE(timeline.video, 0);
        const sample_log log = read_all(*timeline.source);
        EXPECT_TRUE(log.one_at_a_time);
        ASSERT_EQ(log.video_times.size(), c.frames);
        for (std::size_t n = 0; n < log.video_times.size(); ++n) {
            // Times are counted from the picture number, not accumulated. At 29.97 frames/s,
            // picture 1 is 10^7 / 29.97 = 333,667.0003, rounded to 333,667.
            EXPECT_EQ(log.video_times[n], std::llround(n * second / c.rate)) << "picture " << n;
            EXPECT_EQ(log.formats[n], 0);
            EXPECT_EQ(log.sizes[n], std::make_pair(160, 90));
        }
        // No audio sample leaves before the video has reached it.
        std::int64_t video_reached = -1;
        std::size_t v = 0;
        std::size_t a = 0;
        // Replays the interleaving. While pictures remain, each audio sample may start at most one
        // frame interval after the last picture handed out. Before the first picture, the limit is
        // -1 + interval, which at 25 frames/s is 399,999. After the last picture, samples are only
        // counted.
        for (const char kind : log.order) {
            if (kind == 'v') {
                video_reached = log.video_times[v++];
            } else if (v < log.video_times.size()) {
                EXPECT_LE(log.audio_times[a++], video_reached + std::llround(second / c.rate));
            } else {
                ++a;
            }
        }
        EXPECT_NEAR(static_cast<double>(log.audio_samples), 2 * 44100, 2048);
    }
}

TEST_F(QuendleTest, AnAudioOnlyTimelineHasNoVideo) {
    opened timeline = open_timeline(clip(), 0, 0, 0, true);
    ASSERT_TRUE(timeline.source);
    EXPECT_EQ(timeline.video, -1);
    EXPECT_GE(timeline.audio, 0);
    const sample_log log = read_all(*timeline.source);
    EXPECT_TRUE(log.video_times.empty());
    EXPECT_NEAR(static_cast<double>(log.audio_samples), 2 * 44100, 2048);

    // With video, the timeline needs a size and a rate.
    EXPECT_FALSE(open_timeline(clip(), 25, 0, 0).source);
    EXPECT_FALSE(open_timeline(clip(), 0, 160, 90).source);
}

TEST_F(QuendleTest, TheVideoEncoderHoldsOnePictureAtMostAndCutsAboutEveryTwoSeconds) {
    object_ptr<Quendle::IVideoEncoder> encoder(manager_->CreateVideoEncoder("h264"));
    ASSERT_TRUE(encoder);
    // Encoder names are matched exactly, so "H264" makes nothing.
    EXPECT_FALSE(manager_->CreateVideoEncoder("H264"));
    opened timeline = open_timeline(
        media("five.mp4",
              picture_and_tone("testsrc2=size=320x240:rate=25", 5,
                               {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"})),
        25, 160, 90);
    ASSERT_TRUE(timeline.source);

    IAudioSample* audio = nullptr;
    IRawVideoFrame* video = nullptr;
    std::int64_t time = 0;
    ASSERT_TRUE(timeline.source->read_sample(&audio, &video, &time, 0));
    // The first picture serves both as the input description and as the first picture to encode.
    while (video == nullptr) {
        ASSERT_TRUE(timeline.source->read_sample(&audio, &video, &time, 0));
    }
    EXPECT_TRUE(encoder->set_input_type(*video));
    encoder->configure({300000, 600000});
    ASSERT_TRUE(encoder->open());

    std::uint32_t length = 0;
    const std::uint8_t* headers = encoder->extra_data(length);
    ASSERT_GT(length, 8u);
    const std::string parameter_sets(reinterpret_cast<const char*>(headers), length);
    // The extra data opens with a four-byte start code and the sequence parameter set's header
    // byte, and holds a picture parameter set after a three-byte start code.
    EXPECT_TRUE(parameter_sets.starts_with(std::string("\0\0\0\1\x67", 5)));
    EXPECT_NE(parameter_sets.find(std::string("\0\0\1\x68", 4)), std::string::npos);

    // Each packet comes out as the next picture goes in, the last one as
    // the encoder drains.
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> keyframes;
    const auto check = [&](Quendle::IAVPacket* packet) {
        ASSERT_NE(packet, nullptr);
        // While pictures still go in, a packet belongs to the picture before the current one
        // (times[size-2]). While draining, with `video` null, it belongs to the last one. Equal
        // presentation and decode times mean that no packet is reordered.
        const std::int64_t expected = times[times.size() - (video != nullptr ? 2 : 1)];
        EXPECT_EQ(packet->GetPresentationTime(), expected);
        EXPECT_EQ(packet->GetDecodeTime(), expected);
        if (packet->IsKeyframe()) {
            keyframes.push_back(expected);
        }
        // No parameter sets in the packets: they are the extra data's.
        const std::string data(reinterpret_cast<const char*>(packet->GetData()), packet->GetSize());
        EXPECT_EQ(data.find(std::string("\0\0\1\x67", 4)), std::string::npos);
        EXPECT_EQ(data.find(std::string("\0\0\1\x68", 4)), std::string::npos);
    };
    // In a do-while, `continue` jumps to the condition, so audio samples just read the next
    // sample.
    do {
        if (video == nullptr) {
            continue;
        }
        times.push_back(time);
        Quendle::IAVPacket* packet = encoder->encode(video);
        // The first picture yields nothing: the encoder holds one picture before its first packet
        // comes out.
        if (times.size() == 1) {
            EXPECT_EQ(packet, nullptr);
        } else {
            check(packet);
        }
    } while (timeline.source->read_sample(&audio, &video, &time, 0));
    EXPECT_EQ(times.size(), 125u);
    // Setting `video` to null switches `check` to the draining case.
    video = nullptr;
    check(encoder->encode(nullptr));
    // The single held picture has already drained, so a second drain gives none.
    EXPECT_EQ(encoder->encode(nullptr), nullptr);
    // At or after every 2.05 s.
    EXPECT_EQ(keyframes, (std::vector<std::int64_t>{0, 208 * second / 100, 412 * second / 100}));
}

TEST_F(QuendleTest, TheAudioEncoderConvertsAndPacksFramesOfItsOwn) {
    object_ptr<Quendle::IAudioEncoder> encoder(manager_->CreateAudioEncoder("aac"));
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->open({48000, 2, 96000}));
    std::uint32_t length = 0;
    const std::uint8_t* config = encoder->extra_data(length);
    ASSERT_GE(length, 2u);
    EXPECT_EQ(config[0], 0x11);  // AAC LC, 48000 Hz,
    EXPECT_EQ(config[1], 0x90);  // two channels

    // The clip's audio is 44100 Hz mono.
    opened source = open(clip().string() + "?&vstreamid=-1");
    ASSERT_TRUE(source.source);
    IAudioSample* audio = nullptr;
    std::vector<std::int64_t> times;
    // The null time and video outputs, and audio-only opening, leave `audio` as the only output.
    while (source.source->read_sample(&audio, nullptr, nullptr, 0)) {
        ASSERT_TRUE(encoder->push(*audio));
        while (Quendle::IAVPacket* packet = encoder->pull()) {
            EXPECT_GT(packet->GetSize(), 0u);
            EXPECT_GE(packet->GetDecodeTime(), 0);
            times.push_back(packet->GetDecodeTime());
        }
    }
    // Two seconds at 48000 Hz are 93 frames of 1024 samples; the encoder
    // keeps its last ones, as nothing drains it.
    EXPECT_GE(times.size(), 88u);
    EXPECT_LE(times.size(), 94u);
    EXPECT_EQ(times[0], 0);
    // Starts at 2, leaving the gap between the first two packets unchecked. Later gaps must be
    // 1024 / 48000 s, about 213,333 units, within 1.
    for (std::size_t i = 2; i < times.size(); ++i) {
        EXPECT_NEAR(times[i] - times[i - 1], 1024.0 * second / 48000, 1) << "packet " << i;
    }
}

TEST_F(QuendleTest, ThreadsShareTheManager) {
    const fs::path file = clip();
    // Each thread writes only its own element, so the counts need no lock.
    std::vector<std::size_t> pictures(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        threads.emplace_back([&, i] {
            object_ptr<IAVSource> source(
                manager_->OpenSource(file.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
            object_ptr<Quendle::IAudioEncoder> encoder(manager_->CreateAudioEncoder("aac"));
            if (!source || !encoder || !encoder->open({48000, 2, 64000})) {
                // A thread that cannot open returns with a count of 0, which fails the final
                // check.
                return;
            }
            IAudioSample* audio = nullptr;
            IRawVideoFrame* video = nullptr;
            while (source->read_sample(&audio, &video, nullptr, 0)) {
                pictures[i] += video != nullptr ? 1 : 0;
                if (audio != nullptr && encoder->push(*audio)) {
                    while (encoder->pull() != nullptr) {
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // All three threads must see every one of the clip's 50 pictures.
    EXPECT_EQ(pictures, std::vector<std::size_t>(3, 50));
}

}  // namespace
