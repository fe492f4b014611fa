// The transcoder on media that ffmpeg makes, with the real media library;
// its recordings read back with the foundation's reader and played by our
// own media server.
#include <gtest/gtest.h>
#include <QImage>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/buffer.hpp"
#include "foundation/segment_index.hpp"
#include "foundation/zpk_reader.hpp"
#include "lumo_upl/lumo_av_encoder.hpp"
#include "lumo_upl/preset_params.hpp"
#include "lumo_upl/tests/media_samples.hpp"
#include "platform/testing/media.hpp"
#include "platform/testing/test_support.hpp"
#include "qen/tests/qen_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace testing = platform::testing;
using lumo_upl_test::metadata_numbers;
using lumo_upl_test::same_picture;
using lumo_upl_test::sample;

// Builds a fresh transcode_params for each call, filled by preset_params for that index. Each test
// therefore has its own copy for the encoder constructor to adjust. The tests use indices 0, 1 and
// 2.
transcode_params preset(int index) {
    transcode_params params;
    preset_params(index, params);
    return params;
}

// What a finished transcode leaves under a name: the segment index and the numeric metadata that
// metadata_numbers reads out of it. The tests compare both against values recomputed from the
// index.
struct recording {
    segment_index index;
    std::map<std::string, double> metadata;
};

// Expects folder/name.zpksegments to exist, so it is only called after a run that did not fail;
// name is the task name handed to the encoder.
recording load(const fs::path& folder, const std::string& name) {
    recording r;
    r.index.load(folder / (name + ".zpksegments"));
    r.metadata = metadata_numbers(r.index);
    return r;
}

// The bodies' first two bytes and types of the recording's tags, in order.
struct tag_start {
    // The tag type as zpk_reader reports it; the tests treat 8 as audio and 9 as video, as in FLV.
    std::uint8_t type;
    std::uint8_t first;
    std::uint8_t second;
};

// Reads tags from the start until count are gathered or read_tag returns null, so a short
// recording yields fewer than count. Only the type and the first two body bytes are copied out of
// each tag.
std::vector<tag_start> first_tags(const fs::path& index, std::size_t count) {
    zpk_reader reader(index);
    std::vector<tag_start> tags;
    std::uint32_t size = 0, timestamp = 0;
    std::uint8_t type = 0;
    std::int32_t status = 0;
    while (tags.size() < count) {
        const std::uint8_t* body = reader.read_tag(size, timestamp, type, status);
        if (body == nullptr) {
            break;
        }
        // Reads are guarded by size, so an empty or one-byte body never reads past its end; a
        // missing byte is stored as 0.
        tags.push_back(
            {type, size > 0 ? body[0] : std::uint8_t{0}, size > 1 ? body[1] : std::uint8_t{0}});
    }
    return tags;
}

// One row of the parameterised suites. It gives the sample, the preset index, and the size, frame
// rate and length the recording should have once the encoder has adjusted the preset to the
// source.
struct transcode_case {
    std::string file;
    int preset;
    // A width of 0 also makes the test expect no video codec, no video config, no video metadata
    // and a video bitrate of 0.
    std::uint32_t width;  // 0: no video
    std::uint32_t height;
    double framerate;
    double seconds;  // of the recording
};

// Lets gtest name a failing case by file and preset instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const transcode_case& c) {
    return out << c.file << " with preset " << c.preset;
}

// Holds no state; each instance gets one transcode_case through GetParam.
class Transcoder : public ::testing::TestWithParam<transcode_case> {};

TEST_P(Transcoder, MakesAFinishedRecordingOfTheAdjustedSize) {
    REQUIRE_MEDIA();
    const transcode_case& c = GetParam();
    testing::temp_dir out;
    transcode_params params = preset(c.preset);
    // Copied before construction, because the encoder constructor writes the adjusted size, rate
    // and bitrates back into params through its reference.
    const transcode_params asked = params;
    lumo_av_encoder encoder(*av_manager(), "T1", params, sample(c.file), out.path());
    EXPECT_EQ(params.width, c.width);
    EXPECT_EQ(params.height, c.height);
    EXPECT_EQ(params.framerate, c.framerate);
    // When the source has no video, only the video bitrate is zeroed; the audio bitrate always
    // stays as asked.
    EXPECT_EQ(params.video_bitrate, c.width == 0 ? 0 : asked.video_bitrate);
    EXPECT_EQ(params.audio_bitrate, asked.audio_bitrate);
    // Progress is 0 before run and 100 after a complete run.
    EXPECT_EQ(encoder.progress(), 0);

    encoder.run();
    EXPECT_FALSE(encoder.failed());
    EXPECT_EQ(encoder.progress(), 100);

    const recording made = load(out.path(), "T1");
    // A finished recording is marked not live, gains a T1.stopped marker and loses its T1.seix
    // timeline file.
    EXPECT_FALSE(made.index.live);
    EXPECT_TRUE(fs::exists(out / "T1.stopped"));
    EXPECT_FALSE(fs::exists(out / "T1.seix")) << "the timeline file is gone";
    ASSERT_FALSE(made.index.segments.empty());
    EXPECT_EQ(encoder.segment_count(), static_cast<std::int32_t>(made.index.segments.size()));
    // Every segment but the last must last just over 10 s; the last may be shorter, which is why i
    // + 1 bounds the loop.
    for (std::size_t i = 0; i + 1 < made.index.segments.size(); ++i) {
        EXPECT_GT(made.index.segments[i].duration_ms, 10000u) << "segment " << i;
        EXPECT_LT(made.index.segments[i].duration_ms, 11000u) << "segment " << i;
    }
    // Within 0.25 s of the source's length, e.g. 4 s for hd.mp4.
    EXPECT_NEAR(made.index.duration_ms / 1000.0, c.seconds, 0.25);

    // The sequence headers come before the media.
    const bool video = c.width != 0;
    // A recording without video reports video codec -1 and no video configs; audio is always
    // present with exactly one config.
    EXPECT_EQ(made.index.video_codec, video ? 7 : -1);
    EXPECT_EQ(made.index.audio_format, 10);
    EXPECT_EQ(made.index.video_configs.size(), video ? 1u : 0u);
    EXPECT_EQ(made.index.audio_configs.size(), 1u);
    // Set while scanning the first 20 tags. In FLV a second body byte of 0 marks a sequence header
    // and 1 marks coded media.
    bool video_header = false, audio_header = false, media = false;
    for (const tag_start& tag : first_tags(out / "T1.zpksegments", 20)) {
        if (tag.type == 9 && tag.first == 0x17 && tag.second == 0) {
            video_header = true;
        } else if (tag.type == 8 && tag.first == 0xAF && tag.second == 0) {
            audio_header = true;
        } else if ((tag.type == 8 || tag.type == 9) && tag.second == 1) {
            // At each media tag the audio header must already have been seen, and the video header
            // exactly when the source has video. An audio-only recording that carries a video
            // header fails too.
            EXPECT_TRUE(audio_header && video_header == video) << "media before the headers";
            media = true;
        }
    }
    EXPECT_TRUE(media);

    // The metadata, read back.
    std::map<std::string, double> expected = {
        {"audioBitrate", asked.audio_bitrate / 1000},
        {"duration", made.index.duration_ms / 1000.0},
    };
    // Width, height, framerate and videoBitrate belong in the metadata only when there is video.
    // Exact map equality makes any extra or missing key fail.
    if (video) {
        expected["width"] = c.width;
        expected["height"] = c.height;
        expected["framerate"] = c.framerate;
        expected["videoBitrate"] = asked.video_bitrate / 1000;
    }
    // The overall bitrate is derived from the summed segment data bytes, e.g. 500000 bytes over a
    // 4000 ms recording gives 500000 × 8 / 1000 / 4 = 1000 kbit/s.
    double bytes = 0;
    for (const auto& segment : made.index.segments) {
        bytes += segment.data_bytes;
    }
    expected["bitrate"] = bytes * 8 / 1000 / (made.index.duration_ms / 1000.0);
    EXPECT_EQ(made.metadata, expected);
    // The encoder's duration must match the index exactly, and its bitrate is the metadata bitrate
    // truncated to an integer.
    EXPECT_EQ(encoder.duration(), made.index.duration_ms / 1000.0);
    EXPECT_EQ(encoder.bitrate(), static_cast<std::int32_t>(expected["bitrate"]));
}

// Expected outputs per preset: hd.mp4 becomes 480x270 at 15 fps with preset 0 and 1280x720 at 25
// with preset 2. odd.mp4 with preset 2 becomes 642x362. A file name with ?, &, %20, a space and
// non-ASCII text must transcode like any other.
INSTANTIATE_TEST_SUITE_P(Files, Transcoder,
                         ::testing::Values(transcode_case{"hd.mp4", 0, 480, 270, 15, 4},
                                           transcode_case{"hd.mp4", 1, 640, 360, 25, 4},
                                           transcode_case{"hd.mp4", 2, 1280, 720, 25, 4},
                                           transcode_case{"pal.mp4", 0, 480, 360, 15, 3},
                                           transcode_case{"pal.mp4", 1, 640, 480, 25, 3},
                                           transcode_case{"pal.mp4", 2, 720, 540, 25, 3},
                                           transcode_case{"odd.mp4", 0, 480, 270, 15, 3},
                                           transcode_case{"odd.mp4", 1, 640, 360, 25, 3},
                                           transcode_case{"odd.mp4", 2, 642, 362, 25, 3},
                                           transcode_case{"long.mp4", 1, 320, 240, 25, 23},
                                           transcode_case{"audio.m4a", 1, 0, 0, 0, 3},
                                           transcode_case{"audio.mp3", 2, 0, 0, 0, 3},
                                           transcode_case{"video_only.mp4", 1, 320, 240, 25, 3},
                                           transcode_case{"cut.mp4", 1, 320, 240, 25, 3},
                                           transcode_case{"a?b&c%20d 中文.mp4", 0, 320, 240, 15,
                                                          3}));

// A manager whose one source has a video stream of the given description
// and which has no encoders: the constructor adjusts the parameters to the
// stream and then fails for want of an encoder.
class described_source_manager : public Quendle::IAVManager {
  public:
    // info_ holds the address of video_ inside this same object, so the description must live as
    // long as the manager.
    explicit described_source_manager(const Quendle::StreamDescription& video) : video_(video) {}

    void Prepare() override {}
    // Ignores both name arguments and always reports the one video stream, no audio stream and
    // error 0, with its own source. The stream ids and info are written without a null check; only
    // error is checked.
    Quendle::IAVSource* OpenSource(const char*, const char*, std::int32_t* audio_stream_id,
                                   std::int32_t* video_stream_id, std::int32_t* error,
                                   const Quendle::MediaInfo** info) override {
        *audio_stream_id = -1;
        *video_stream_id = video_.id;
        if (error != nullptr) {
            *error = 0;
        }
        *info = &info_;
        return &source_;
    }
    // Every factory returns null, so the encoder constructor fails, after adjusting the
    // parameters, with "Can't create h264 encoder" in the size test's rows.
    Quendle::IObject* CreateObject(const char*) override { return nullptr; }
    Quendle::IVideoEncoder* CreateVideoEncoder(const char*) override { return nullptr; }
    Quendle::IAudioEncoder* CreateAudioEncoder(const char*) override { return nullptr; }
    // Nothing to release: the source is a member and the manager lives on the test's stack.
    void release() override {}

  private:
    // A source whose seeks and reads all fail; only its 1000 ms duration answers anything.
    struct source : Quendle::IAVSource {
        bool seek(std::uint32_t) override { return false; }
        std::uint32_t duration() const override { return 1000; }
        bool read_sample(Quendle::IAudioSample**, Vastrel::IRawVideoFrame**, std::int64_t*,
                         int) override {
            return false;
        }
        void close() override {}
    };

    Quendle::StreamDescription video_;
    // Describes one stream, pointing at video_.
    Quendle::MediaInfo info_{1, &video_};
    source source_;
};

// The recording as an FLV file that any player opens.
void write_flv(const fs::path& index, const fs::path& file) {
    // FLV header: signature, version 1, flags 5 (audio 4 plus video 1), header length 9, then the
    // zero PreviousTagSize that precedes the first tag.
    own_buffer_writer out;
    out.write_string("FLV");
    out.write_u8(1);
    out.write_u8(5);  // audio and video
    out.write_u32_be(9);
    out.write_u32_be(0);
    zpk_reader reader(index);
    std::uint32_t size = 0, timestamp = 0;
    std::uint8_t type = 0;
    std::int32_t status = 0;
    // Each tag becomes an FLV tag: type, 24-bit size, the low 24 bits of the timestamp, its high
    // byte, a zero stream id, the body, then PreviousTagSize 11 + size. For example, timestamp
    // 0x01000010 is written as 0x000010 followed by 0x01.
    while (const std::uint8_t* body = reader.read_tag(size, timestamp, type, status)) {
        out.write_u8(type);
        out.write_u24_be(size);
        out.write_u24_be(timestamp & 0xFFFFFF);
        out.write_u8(static_cast<std::uint8_t>(timestamp >> 24));
        out.write_u24_be(0);
        out.write_bytes(body, size);
        out.write_u32_be(11 + size);
    }
    // The whole file is built in memory and written once.
    testing::write_file(file, std::string(reinterpret_cast<const char*>(out.data), out.size));
}

// A video stored sideways is transcoded as players show it, its size taken
// from the shape shown.
TEST(TranscoderTurn, TheRecordingShowsWhatPlayersShow) {
    REQUIRE_MEDIA();
    const struct {
        std::string file;
        int preset;
        std::uint32_t width, height;
    } cases[] = {
        {"rotated90.mp4", 0, 360, 640},
        {"rotated180.mp4", 0, 480, 270},
        {"rotated270.mp4", 1, 360, 640},
    };
    testing::temp_dir out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Drops the four-character extension, so "rotated90.mp4" gives the task name "rotated90".
        const std::string name = c.file.substr(0, c.file.size() - 4);
        transcode_params params = preset(c.preset);
        {
            // Scoped so the encoder is destroyed before its recording is read back and converted.
            lumo_av_encoder encoder(*av_manager(), name, params, sample(c.file), out.path());
            encoder.run();
            ASSERT_FALSE(encoder.failed());
        }
        EXPECT_EQ(params.width, c.width);
        EXPECT_EQ(params.height, c.height);
        const fs::path flv = out / (name + ".flv");
        write_flv(out / (name + ".zpksegments"), flv);
        const QImage source = lumo_upl_test::shown_picture(sample(c.file));
        const QImage recorded = lumo_upl_test::shown_picture(flv);
        // The source picture is scaled to the recorded size, since the recording can be smaller:
        // rotated180 is recorded at 480x270 with preset 0.
        EXPECT_TRUE(same_picture(recorded, source.scaled(recorded.size())));
        EXPECT_EQ(recorded.width(), static_cast<int>(c.width));
        EXPECT_EQ(recorded.height(), static_cast<int>(c.height));
    }
}

// Runs without the media library, because the fake manager supplies the stream description and
// every construction throws before any media is touched.
TEST(TranscoderSize, TheOutputFollowsTheSourcesShapeAndRate) {
    const struct {
        // In the rows, rate / rate_base gives the source frame rate; a zero rate_base falls back
        // to 25. 720x576 with pixel_aspect 0x0010000F gives 720x540, which is 576 × 15/16, while
        // 0x00100000 leaves 720x576.
        std::uint32_t width, height, pixel_aspect, rate, rate_base;
        int preset;
        std::uint32_t out_width, out_height;
        double framerate;
        std::string reason;  // of the constructor's failure
    } cases[] = {
        {1920, 1080, 0x00010001, 25, 1, 1, 640, 360, 25, "Can't create h264 encoder"},
        {1920, 1080, 0, 50, 1, 1, 640, 360, 25, "Can't create h264 encoder"},
        {720, 576, 0x0010000F, 25, 1, 2, 720, 540, 25, "Can't create h264 encoder"},
        {720, 576, 0x00100000, 25, 1, 2, 720, 576, 25, "Can't create h264 encoder"},
        {1280, 720, 0x00010001, 0, 0, 1, 640, 360, 25, "Can't create h264 encoder"},
        {1280, 720, 0x00010001, 30, 0, 1, 640, 360, 25, "Can't create h264 encoder"},
        {1280, 720, 0x00010001, 60, 1, 1, 640, 360, 30, "Can't create h264 encoder"},
        {1280, 720, 0x00010001, 120, 1, 1, 640, 360, 60, "Can't create h264 encoder"},
        {1280, 720, 0x00010001, 24000, 1001, 2, 1280, 720, 24000.0 / 1001,
         "Can't create h264 encoder"},
        {1280, 720, 0x00010001, 50, 1, 0, 480, 270, 15, "Can't create h264 encoder"},
        {641, 361, 0x00010001, 25, 1, 2, 642, 362, 25, "Can't create h264 encoder"},
        {100, 100, 0x00010001, 25, 1, 1, 100, 100, 25, "Can't create h264 encoder"},
        {0, 0, 0, 25, 1, 1, 640, 480, 0, "Can't load the source video"},
        {640, 0, 0, 25, 1, 1, 640, 480, 0, "Can't load the source video"},
    };
    testing::temp_dir out;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " with preset " +
                     std::to_string(c.preset));
        // Fields not named in the designated initialisers stay value-initialised.
        described_source_manager manager({.id = 3,
                                          .kind = Quendle::StreamKind::video,
                                          .width = c.width,
                                          .height = c.height,
                                          .frame_rate_numerator = c.rate,
                                          .frame_rate_denominator = c.rate_base,
                                          .pixel_aspect = c.pixel_aspect});
        transcode_params params = preset(c.preset);
        // Every construction is expected to throw; ADD_FAILURE fires only if one succeeds.
        try {
            lumo_av_encoder encoder(manager, "T1", params, "clip.mp4", out.path());
            ADD_FAILURE() << "made";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
        // Checked after the throw, so the adjustment is written into params before the failure.
        // The two rows whose source has no usable size expect 640x480 and framerate 0.
        EXPECT_EQ(params.width, c.out_width);
        EXPECT_EQ(params.height, c.out_height);
        EXPECT_EQ(params.framerate, c.framerate);
    }
    // A failed construction leaves nothing in the output folder.
    EXPECT_TRUE(fs::is_empty(out.path())) << "nothing left behind";

    // Parameters without a picture size for a source with video.
    described_source_manager manager(
        {.id = 0, .kind = Quendle::StreamKind::video, .width = 640, .height = 480});
    // Width and height 0 with a video source raise invalid_argument, not runtime_error.
    transcode_params sizeless{0, 0, 0, 600000, 48000, 2, 96000};
    EXPECT_THROW(lumo_av_encoder(manager, "T1", sizeless, "clip.mp4", out.path()),
                 std::invalid_argument);
}

// What cannot be read, or written, fails the construction with its reason
// and leaves nothing behind.
TEST(TranscoderFailure, BadInputAndBadPlacesGiveTheirReasons) {
    REQUIRE_MEDIA();
    testing::temp_dir dir;
    const fs::path blocked = dir / "blocked";
    // A directory where the timeline file belongs makes saving it fail; the last check confirms
    // that directory survives the failure.
    fs::create_directories(blocked / "T1.seix");  // where the timeline file goes
    // An ordinary file used as the output folder makes creating the segments directory fail.
    testing::write_file(dir / "a_file", "");
    const struct {
        std::string what;
        std::string file;
        transcode_params params;
        fs::path folder;
        std::string reason;
    } cases[] = {
        {"garbage", "garbage.mp4", preset(1), dir / "out", "Can't load the source video"},
        {"an empty file", "empty.mp4", preset(1), dir / "out", "Can't load the source video"},
        {"text", "notes.txt", preset(1), dir / "out", "Can't load the source video"},
        {"a missing file", "missing.mp4", preset(1), dir / "out", "Can't load the source video"},
        {"no picture size",
         "video_only.mp4",
         {0, 0, 0, 600000, 48000, 2, 96000},
         dir / "out",
         "Bad transcoding parameters: no picture size"},
        {"no sample rate",
         "video_only.mp4",
         {640, 480, 0, 600000, 0, 2, 96000},
         dir / "out",
         "Can't open aac encoder"},
        {"a folder in the timeline's place", "video_only.mp4", preset(1), blocked,
         "Can't save timeline file"},
        {"a file in the folder's place", "video_only.mp4", preset(1), dir / "a_file",
         "Can't create directory for segments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transcode_params params = c.params;
        try {
            lumo_av_encoder encoder(*av_manager(), "T1", params, sample(c.file), c.folder);
            ADD_FAILURE() << "made";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
        // Neither the segment index nor the segments folder remains after a failed construction.
        EXPECT_FALSE(fs::exists(c.folder / "T1.zpksegments"));
        EXPECT_FALSE(fs::exists(c.folder / "T1.segments"));
    }
    EXPECT_TRUE(fs::is_directory(blocked / "T1.seix"));
}

TEST(TranscoderFailure, AFileOfWhichNothingDecodesIsNoSuccess) {
    REQUIRE_MEDIA();
    testing::temp_dir out;
    transcode_params params = preset(1);
    // headers.mp4 constructs without error; only run finds that nothing decodes and sets failed.
    lumo_av_encoder encoder(*av_manager(), "T1", params, sample("headers.mp4"), out.path());
    encoder.run();
    EXPECT_TRUE(encoder.failed());
}

TEST(TranscoderStop, AStopFromAnotherThreadEndsWithAFinishedRecording) {
    REQUIRE_MEDIA();
    testing::temp_dir out;
    transcode_params params = preset(1);
    lumo_av_encoder encoder(*av_manager(), "T1", params, sample("long.mp4"), out.path());
    // run works on its own thread while this thread polls progress every 10 ms, at most 6000 times
    // (60 s), until it reaches 20.
    std::thread worker([&] { encoder.run(); });
    for (int i = 0; i < 6000 && encoder.progress() < 20; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const double at_stop = encoder.progress();
    // The stop comes from another thread; run then returns with a finished, shorter recording
    // rather than a failure.
    encoder.request_stop();
    worker.join();
    EXPECT_GT(at_stop, 0);
    EXPECT_LT(at_stop, 100);
    EXPECT_FALSE(encoder.failed());

    const recording made = load(out.path(), "T1");
    EXPECT_EQ(made.metadata.at("duration"), made.index.duration_ms / 1000.0);
    EXPECT_LT(made.metadata.at("duration"), 20) << "it stopped well before the end";
    EXPECT_EQ(made.metadata.at("width"), 320);
    EXPECT_EQ(encoder.segment_count(), static_cast<std::int32_t>(made.index.segments.size()));
    // After a stop, progress is 100 relative to what the recording holds, not to the source.
    EXPECT_EQ(encoder.progress(), 100) << "of what the recording holds";
}

// Our media server plays the recording: ffmpeg takes it into a file.
class TranscoderPlayback : public ::testing::TestWithParam<transcode_case> {};

TEST_P(TranscoderPlayback, QenPlaysTheRecording) {
    REQUIRE_MEDIA();
    const transcode_case& c = GetParam();
    qen_test::qen_process qen;
    // The encoder writes straight into the folder that qen serves for the vod application.
    const fs::path vod = qen.app("vod");
    {
        transcode_params params = preset(c.preset);
        lumo_av_encoder encoder(*av_manager(), "show", params, sample(c.file), vod);
        encoder.run();
        ASSERT_FALSE(encoder.failed());
    }

    testing::temp_dir out;
    const fs::path played = out / "played.flv";
    // ffmpeg pulls the recording through qen's URL and copies its streams into an FLV file.
    // -rw_timeout is in microseconds (10 s), and the whole run is limited to 120 s.
    const auto ffmpeg =
        testing::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rtmp_buffer", "60000",
                      "-rw_timeout", "10000000", "-i", qen.url("vod/zpk:show.zpksegments"), "-c",
                      "copy", "-f", "flv", played.string()},
                     120s);
    ASSERT_EQ(ffmpeg.exit_code, 0) << ffmpeg.err;

    const auto streams = testing::probe_streams(played);
    // Exactly two streams are allowed; any stream that is not video is checked as aac.
    ASSERT_EQ(streams.size(), 2u);
    for (const auto& stream : streams) {
        if (stream.type == "video") {
            EXPECT_EQ(stream.codec, "h264");
            EXPECT_EQ(stream.width, static_cast<int>(c.width));
            EXPECT_EQ(stream.height, static_cast<int>(c.height));
            EXPECT_NEAR(stream.frame_rate, c.framerate, 0.01);
        } else {
            EXPECT_EQ(stream.codec, "aac");
        }
    }
    // Of the source, or of what decodes of a file cut short.
    EXPECT_NEAR(testing::probe_duration(played), c.seconds, 0.5);

    std::map<std::string, double> first, last;
    // Within each stream type the dts must never decrease; first and last are keyed by packet
    // type.
    for (const auto& packet : testing::probe_packets(played)) {
        if (!first.contains(packet.type)) {
            first[packet.type] = packet.dts;
        } else {
            EXPECT_GE(packet.dts, last[packet.type]) << packet.type << " went back";
        }
        last[packet.type] = packet.dts;
    }
    ASSERT_TRUE(first.contains("video") && first.contains("audio"));
    // Video and audio must start within 0.1 s of each other.
    EXPECT_NEAR(first["video"], first["audio"], 0.1);

    // qen must exit with code 0 after serving the playback.
    EXPECT_EQ(qen.stop(), 0);
}

// A subset of the transcode rows, including the cut file, whose length is what decodes of it.
INSTANTIATE_TEST_SUITE_P(Files, TranscoderPlayback,
                         ::testing::Values(transcode_case{"hd.mp4", 1, 640, 360, 25, 4},
                                           transcode_case{"long.mp4", 0, 320, 240, 15, 23},
                                           transcode_case{"cut.mp4", 1, 320, 240, 25, 3}));

}  // namespace
