/*
 * Drives segment_writer through whole recordings and checks what it leaves on disk: the
 * .livesegments or .zpksegments index, one N.zpksegment file per listed segment under
 * cam.segments, and the .stopped marker. Media comes from feed_av, from the segment test support's
 * builders, or from a generated FLV file, and results are read back through segment_index,
 * read_segment and zpk_reader. The writer takes a folder, a stream name and two flags, the third
 * true for a live recording. Most tests let the writer go out of scope before loading the index,
 * so what is checked is what destruction left. Two tests go further: one kills a separate recorder
 * process mid-write, and one caps file size to act as a full disk.
 */
#include "foundation/segment_writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/tests/segment_test_support.hpp"
#include "foundation/zpk_reader.hpp"
#include "platform/testing/media.hpp"
#include "platform/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace segment_testing;
using platform::testing::read_file;
using platform::testing::temp_dir;
using platform::testing::write_file;

// FLV tag types as the segment files store them; config_tag gets the same 9 and 8 for video and
// audio headers.
constexpr std::uint8_t audio_tag = 8;
constexpr std::uint8_t video_tag = 9;
constexpr std::uint8_t data_tag = 18;

segment_index load_index(const fs::path& file) {
    segment_index index;
    index.load(file);
    return index;
}

// Every file and folder below `folder`, recursively and relative to it, so folder entries such as
// cam.segments are listed too.
std::set<std::string> files_under(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
}

// Video at 5 frames a second with a keyframe every `gop` ms, and AAC audio
// every 250 ms, from `from` up to `to`; video first at equal times.
void feed_av(segment_writer& writer, std::uint32_t from, std::uint32_t to,
             std::uint32_t gop = 2000) {
    // Steps of 50 ms, measured from `from`: video falls every 200 ms and audio every 250 ms, so at
    // from + 1000 both fire, video first. With from 0, the default gop and to 25000, keyframes
    // fall at 0, 2000, 4000 and so on, the last video is at 24800 and the last audio at 24750.
    for (std::uint32_t t = from; t < to; t += 50) {
        if ((t - from) % 200 == 0) {
            // The mark comes from the absolute time cast to one byte, so it wraps every 256
            // frames, which is 51.2 s of video.
            const auto mark = static_cast<std::uint8_t>(t / 200);
            writer.on_video(t, (t - from) % gop == 0 ? avc_keyframe(mark) : avc_inter(mark));
        }
        if ((t - from) % 250 == 0) {
            writer.on_audio(t, aac_frame(static_cast<std::uint8_t>(t / 250)));
        }
    }
}

// Gives each test a fresh temporary folder and reads the files of the recording named cam in it.
class SegmentWriter : public ::testing::Test {
  protected:
    // The recording cam's file with this suffix, in the fixture's folder.
    fs::path path(const char* suffix) const { return segment_dir_path(dir / "cam", suffix); }

    // Reads cam.segments/n.zpksegment for every n the index lists, in index order.
    std::vector<segment_file> segments(const segment_index& index) const {
        std::vector<segment_file> files;
        for (std::size_t n = 0; n < index.segments.size(); ++n) {
            files.push_back(read_segment(path(".segments") / (std::to_string(n) + ".zpksegment")));
        }
        return files;
    }

    std::vector<std::uint32_t> starts(const segment_index& index) const {
        std::vector<std::uint32_t> result;
        for (const auto& segment : index.segments) {
            result.push_back(segment.start_ms);
        }
        return result;
    }

    temp_dir dir;
};

// The first tag kept is the audio at 1000, and the timeline is rebased to it, so tags land at 0,
// 40, 80 and 120 and the duration is 120. The two inter frames before the keyframe are gone, but
// the audio around them stays.
TEST_F(SegmentWriter, DropsVideoBeforeTheFirstKeyframeButRecordsAudio) {
    {
        // Third argument true: a live recording, indexed in cam.livesegments.
        segment_writer writer(dir.path(), "cam", true, false);
        writer.on_video(1000, avc_inter(1));
        writer.on_audio(1000, mp3_frame(1));
        writer.on_video(1040, avc_inter(2));
        writer.on_audio(1040, mp3_frame(2));
        writer.on_video(1080, avc_keyframe(3));
        writer.on_video(1120, avc_inter(4));
    }
    const segment_index index = load_index(path(".livesegments"));
    EXPECT_TRUE(index.live);
    EXPECT_EQ(index.video_codec, 7);
    EXPECT_EQ(index.audio_format, 2);
    EXPECT_EQ(index.duration_ms, 120u);
    ASSERT_EQ(index.segments.size(), 1u);
    const auto files = segments(index);
    EXPECT_EQ(files[0].tags, (std::vector<flv_tag>{
                                 {audio_tag, 0, text_of(mp3_frame(1))},
                                 {audio_tag, 40, text_of(mp3_frame(2))},
                                 {video_tag, 80, text_of(avc_keyframe(3))},
                                 {video_tag, 120, text_of(avc_inter(4))},
                             }));
    // The index and the segment's own header agree on the bytes of tag data.
    EXPECT_EQ(index.segments[0].data_bytes, files[0].header.data_bytes);
    // No sequence header was given, so neither change flag is set.
    EXPECT_FALSE(files[0].header.video_config_changed);
    EXPECT_FALSE(files[0].header.audio_config_changed);
}

// A segment ends at the first keyframe more than 10 s after its start. With gop 5000, keyframes
// fall at 5000, 10000 and 15000; 10000 is not more than 10 s in, so the cut is at 15000, and the
// next at 30000. With gop 2000 the first cut likewise skips 10000 for 12000, then comes 24000.
TEST_F(SegmentWriter, CutsAtTheFirstKeyframeMoreThanTenSecondsIn) {
    struct cut_case {
        std::uint32_t gop;
        std::vector<std::uint32_t> starts;
    } cases[] = {
        {4000, {0, 12000, 24000}},
        {5000, {0, 15000, 30000}},  // never at 10000 exactly
        {2000, {0, 12000, 24000}},
    };
    for (const auto& c : cases) {
        // A folder per case, so each recording named cam starts fresh instead of resuming the
        // previous case's.
        temp_dir here;
        {
            segment_writer writer(here.path(), "cam", true, false);
            feed_av(writer, 0, 32000, c.gop);
        }
        const segment_index index = load_index(here / "cam.livesegments");
        SCOPED_TRACE(c.gop);
        EXPECT_EQ(starts(index), c.starts);
        for (std::size_t n = 0; n < index.segments.size(); ++n) {
            const segment_file file =
                read_segment(here / "cam.segments" / (std::to_string(n) + ".zpksegment"));
            // Every segment, the first one included, opens on a video tag whose body starts with
            // 0x17.
            ASSERT_FALSE(file.tags.empty());
            EXPECT_EQ(file.tags.front().type, video_tag);
            EXPECT_EQ(file.tags.front().body[0], 0x17);
        }
    }
}

// Without video, any audio may begin a segment. At 300 ms steps, the first audio past 10 s is at
// 10200; 10200 + 10000 = 20200, so the next cut is at 20400.
TEST_F(SegmentWriter, CutsAudioOnlyRecordingsOnAnyAudioMessage) {
    {
        segment_writer writer(dir.path(), "cam", true, false);
        for (std::uint32_t t = 0; t <= 25000; t += 300) {
            writer.on_audio(t, mp3_frame());
        }
    }
    const segment_index index = load_index(path(".livesegments"));
    // No video was seen, and the index holds -1 for its codec.
    EXPECT_EQ(index.video_codec, -1);
    EXPECT_EQ(starts(index), (std::vector<std::uint32_t>{0, 10200, 20400}));
}

TEST_F(SegmentWriter, AChangedSequenceHeaderBeginsASegmentThatTheIndexNames) {
    segment_writer writer(dir.path(), "cam", true, false);
    // Both headers come before any media; feed_av then starts at 0 with a keyframe.
    writer.on_video(0, avc_header(1));
    writer.on_audio(0, aac_header(0));
    feed_av(writer, 0, 5000);
    writer.on_video(5000, avc_header(1));  // the same again: nothing happens
    feed_av(writer, 5000, 6000);
    // A different video header: the next segment begins at 6000, where feed_av's keyframe comes.
    writer.on_video(6000, avc_header(2));
    feed_av(writer, 6000, 8000);
    writer.on_audio(8000, aac_header(1));  // joins the segment the video change began
    feed_av(writer, 8000, 9000);

    // Saved when segment 1 began: the new header is registered with it.
    segment_index saved = load_index(path(".livesegments"));
    // Only segment 0 is listed so far, yet the header segment 1 opened with is already registered
    // under number 1: each config entry is keyed by the segment that first uses it.
    EXPECT_EQ(saved.segments.size(), 1u);
    EXPECT_EQ(saved.video_configs,
              (std::vector<zpk_config_entry>{{0, config_tag(9, avc_header(1))},
                                             {1, config_tag(9, avc_header(2))}}));

    // This audio change begins segment 2 at 9000, as the starts checked below show.
    writer.on_audio(9000, aac_header(2));
    feed_av(writer, 9000, 10000);
    // After ending, the open segment is listed too, so three starts are checked.
    writer.end_as_vod();

    const segment_index& index = writer.index();
    EXPECT_EQ(starts(index), (std::vector<std::uint32_t>{0, 6000, 9000}));
    // No video header came after the save, so the video list is unchanged.
    EXPECT_EQ(index.video_configs, saved.video_configs);
    EXPECT_EQ(index.audio_configs,
              (std::vector<zpk_config_entry>{{0, config_tag(8, aac_header(0))},
                                             {1, config_tag(8, aac_header(1))},
                                             {2, config_tag(8, aac_header(2))}}));
    const auto files = segments(index);
    const std::string marker = av_format_changed;
    const auto tag = [](std::uint8_t type, std::uint32_t t, const std::string& body) {
        return flv_tag{type, t, body};
    };
    // Segment 0 opens at 0 with an end of sequence, the change marker as a data tag, both headers
    // and then the first keyframe; avc_header(2) never appears in it.
    ASSERT_GE(files[0].tags.size(), 5u);
    EXPECT_EQ(
        std::vector<flv_tag>(files[0].tags.begin(), files[0].tags.begin() + 5),
        (std::vector<flv_tag>{tag(video_tag, 0, avc_end_of_sequence), tag(data_tag, 0, marker),
                              tag(video_tag, 0, text_of(avc_header(1))),
                              tag(audio_tag, 0, text_of(aac_header(0))),
                              tag(video_tag, 0, text_of(avc_keyframe(0)))}));
    EXPECT_TRUE(files[0].header.video_config_changed);
    EXPECT_TRUE(files[0].header.audio_config_changed);
    for (const auto& t : files[0].tags) {
        EXPECT_NE(t.body, text_of(avc_header(2)));
    }

    // Segment 1 repeats that opening at 6000 for the new video header. The audio header at 8000
    // adds no second marker, though the segment's header still flags an audio change.
    ASSERT_GE(files[1].tags.size(), 3u);
    EXPECT_EQ(std::vector<flv_tag>(files[1].tags.begin(), files[1].tags.begin() + 3),
              (std::vector<flv_tag>{tag(video_tag, 6000, avc_end_of_sequence),
                                    tag(data_tag, 6000, marker),
                                    tag(video_tag, 6000, text_of(avc_header(2)))}));
    EXPECT_TRUE(files[1].header.video_config_changed);
    EXPECT_TRUE(files[1].header.audio_config_changed);
    int markers = 0;
    for (const auto& t : files[1].tags) {
        markers += t.body == marker;
    }
    EXPECT_EQ(markers, 1);

    // Segment 2 changes audio only: the marker and the new audio header, with no end of sequence,
    // and only the audio flag set.
    ASSERT_GE(files[2].tags.size(), 2u);
    EXPECT_EQ(std::vector<flv_tag>(files[2].tags.begin(), files[2].tags.begin() + 2),
              (std::vector<flv_tag>{tag(data_tag, 9000, marker),
                                    tag(audio_tag, 9000, text_of(aac_header(2)))}));
    EXPECT_FALSE(files[2].header.video_config_changed);
    EXPECT_TRUE(files[2].header.audio_config_changed);
}

TEST_F(SegmentWriter, AResumedRecordingContinuesItsNumberingAndTimeline) {
    std::string id;
    std::uint32_t first_duration = 0;
    {
        segment_writer writer(dir.path(), "cam", true, false);
        writer.on_video(0, avc_header());
        // Keyframes every 2000 ms give cuts at 12000 and 24000: three segments, and a duration of
        // 24800, the last video.
        feed_av(writer, 0, 25000);
        id = writer.index().name;
        first_duration = writer.index().duration_ms;
    }
    EXPECT_EQ(first_duration, 24800u);
    const std::size_t first_count = load_index(path(".livesegments")).segments.size();
    EXPECT_EQ(first_count, 3u);
    {
        // The publisher's clock starts anywhere; its first video is not a keyframe.
        segment_writer writer(dir.path(), "cam", true, false);
        // The inter frame is dropped, since no keyframe has come yet. The audio at the same time
        // is kept, 40 ms past the previous end at 24840, and the publisher's 700000 maps to 24840
        // from then on.
        writer.on_video(700000, avc_inter());
        writer.on_audio(700000, aac_frame());
        // Keyframes come every 2000 ms from 700200. The first more than 10 s past 700000 is
        // 710200, and the next more than 10 s past that is 722200, giving three more segments. The
        // last video, at 725000, lands at 24840 + 25000.
        feed_av(writer, 700200, 725200);
    }
    const segment_index index = load_index(path(".livesegments"));
    EXPECT_TRUE(index.live);
    // Same recording name: the recording was resumed, not replaced.
    EXPECT_EQ(index.name, id);
    ASSERT_EQ(index.segments.size(), 6u);
    EXPECT_EQ(index.segments[first_count].start_ms, first_duration + 40);
    EXPECT_EQ(index.duration_ms, first_duration + 40 + 25000);
    const auto files = segments(index);
    EXPECT_EQ(files[first_count].tags.front(), (flv_tag{audio_tag, 24840, text_of(aac_frame())}));
    // The keyframe at 700200 follows at 25040, 200 ms after the audio.
    EXPECT_EQ(files[first_count].tags[1].timestamp, 25040u);
    EXPECT_EQ(files[first_count].tags[1].body[0], 0x17);
    // Only the recording's own files.
    EXPECT_EQ(files_under(dir.path()),
              (std::set<std::string>{"cam.livesegments", "cam.segments",
                                     "cam.segments/0.zpksegment", "cam.segments/1.zpksegment",
                                     "cam.segments/2.zpksegment", "cam.segments/3.zpksegment",
                                     "cam.segments/4.zpksegment", "cam.segments/5.zpksegment"}));
}

TEST_F(SegmentWriter, ResumeTakesBackASegmentClosedAfterTheLastSave) {
    {
        segment_writer writer(dir.path(), "cam", true, false);
        feed_av(writer, 0, 25000);
    }
    // As if killed between closing segment 2 and saving the index.
    segment_index index = load_index(path(".livesegments"));
    const zpk_segment_entry lost = index.segments.back();
    index.segments.pop_back();
    // Rolls the duration back to 23800, the last video before segment 2's start at 24000.
    index.duration_ms = lost.start_ms - 200;
    index.save(path(".livesegments"));
    {
        segment_writer writer(dir.path(), "cam", true, false);
        // The new writer finds segment 2's file beyond what the index lists and takes it back
        // whole.
        EXPECT_EQ(writer.index().segments.size(), 3u);
        EXPECT_EQ(writer.index().segments.back(), lost);
        feed_av(writer, 0, 3000);
    }
    index = load_index(path(".livesegments"));
    ASSERT_EQ(index.segments.size(), 4u);
    EXPECT_EQ(index.segments[2].start_ms, lost.start_ms);
    EXPECT_EQ(index.segments[2].data_bytes, lost.data_bytes);
    // The new material continues 40 ms after the taken-back segment's end, as after any resume.
    EXPECT_EQ(index.segments[3].start_ms, lost.start_ms + lost.duration_ms + 40);
}

// Checked after each writer is gone. A live writer has an index on disk while it lives (see
// ALiveRecordingIsOnDiskFromItsFirstMoment), so destroying one that kept nothing takes its files
// away. Inter frames without a keyframe count as nothing.
TEST_F(SegmentWriter, AWriterThatRecordedNothingLeavesNoFiles) {
    struct empty_case {
        bool live;
        bool inter_frames;
    } cases[] = {{true, false}, {false, false}, {true, true}};
    for (const auto& c : cases) {
        {
            segment_writer writer(dir.path(), "cam", c.live, false);
            if (c.inter_frames) {
                writer.on_video(0, avc_inter());
                writer.on_video(40, avc_inter());
            }
        }
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.live << c.inter_frames;
    }
}

// Fourth argument true for both writers. The second, built over an ended VOD recording, gets a new
// name and an empty index, and the old index and segment files are gone at once.
TEST_F(SegmentWriter, OverwriteStartsANewRecording) {
    std::string first_id;
    {
        segment_writer writer(dir.path(), "cam", false, true);
        feed_av(writer, 0, 25000);
        writer.end_as_vod();
        first_id = writer.index().name;
    }
    segment_writer writer(dir.path(), "cam", false, true);
    EXPECT_NE(writer.index().name, first_id);
    EXPECT_TRUE(writer.index().segments.empty());
    EXPECT_FALSE(fs::exists(path(".zpksegments")));
    EXPECT_FALSE(fs::exists(path(".segments") / "1.zpksegment"));
    // Rebased to 0 although the first tag is at 5000, since no earlier recording is being
    // continued.
    feed_av(writer, 5000, 6000);
    writer.end_as_vod();
    const segment_index index = load_index(path(".zpksegments"));
    ASSERT_EQ(index.segments.size(), 1u);
    EXPECT_EQ(index.segments[0].start_ms, 0u);
    EXPECT_EQ(index.name, writer.index().name);
}

TEST_F(SegmentWriter, EndingLeavesBothIndexesAndTheStopMarker) {
    struct end_case {
        bool live;
        bool fake_live;
    } cases[] = {{true, false}, {true, true}, {false, false}};
    for (const auto& c : cases) {
        temp_dir here;
        SCOPED_TRACE(std::to_string(c.live) + std::to_string(c.fake_live));
        // start_time is expected to be the wall clock at ending less the 24 whole seconds the
        // recording lasted (24800 ms), hence the bounds before - 24 and after - 24.
        const auto before = static_cast<std::uint32_t>(std::time(nullptr));
        {
            segment_writer writer(here.path(), "cam", c.live, false);
            writer.on_data(0, metadata_message());
            feed_av(writer, 0, 25000);
            if (c.fake_live) {
                writer.end_as_fake_live();
            } else {
                writer.end_as_vod();
            }
        }
        const auto after = static_cast<std::uint32_t>(std::time(nullptr));
        // Ending writes the VOD index and leaves the live index byte for byte the same, whichever
        // way it ends, plus an empty cam.stopped.
        const std::string vod = read_file(here / "cam.zpksegments");
        EXPECT_EQ(read_file(here / "cam.livesegments"), vod);
        EXPECT_EQ(read_file(here / "cam.stopped"), "");
        const segment_index index = load_index(here / "cam.zpksegments");
        EXPECT_FALSE(index.live);
        EXPECT_EQ(index.segments.size(), 3u);
        // Only an end as fake live records a start time.
        EXPECT_EQ(index.has_start_time, c.fake_live);
        if (c.fake_live) {
            EXPECT_GE(index.start_time, before - 24);
            EXPECT_LE(index.start_time, after - 24);
        }
        EXPECT_EQ(index.metadata,
                  hex("02 00 0A 'onMetaData' 03 00 05 'width' 00 40 84 00 00 00 00 00 00 00 08 "
                      "'duration' 00 40 38 CC CC CC CC CC CD 00 00 09"));
        // An ended recording refuses a new live writer.
        try {
            segment_writer writer(here.path(), "cam", true, false);
            ADD_FAILURE() << "recording resumed";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Can't record to an ended stream");
        }
    }
}

TEST_F(SegmentWriter, KeepsOnlyOnMetaDataMessagesAsMetadata) {
    struct data_case {
        const char* name;
        std::string message;
        bool kept;
    } cases[] = {
        {"onMetaData", text_of(metadata_message()), true},
        {"@setDataFrame", hex("02 00 0D '@setDataFrame' 02 00 0A 'onMetaData' 03 00 00 09"), false},
        {"13 bytes", hex("02 00 0A 'onMetaData'"), false},
        {"other name", hex("02 00 0A 'onCuePoint' 03 00 00 09"), false},
    };
    for (const auto& c : cases) {
        // The case's name is also the stream name, so each writer has files of its own.
        segment_writer writer(dir.path(), c.name, true, false);
        writer.on_data(100, bytes_of(c.message));
        EXPECT_EQ(writer.metadata(), c.kept ? c.message : "") << c.name;
    }
}

TEST_F(SegmentWriter, RefusesWhatTheFilesCannotHold) {
    // A plain file where the segments folder goes makes construction fail.
    write_file(path(".segments"), "not a folder");
    try {
        segment_writer writer(dir.path(), "cam", true, false);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Can't create directory for segments");
    }
    fs::remove(path(".segments"));

    segment_writer writer(dir.path(), "cam", true, false);
    writer.on_audio(0, mp3_frame());
    // A body of 0x1000000 bytes cannot fit the 24-bit body size a tag stores (see
    // holds_a_whole_tag). It is refused with length_error and the writer goes on.
    EXPECT_THROW(writer.on_data(40, message(0x1000000)), std::length_error);
    writer.on_audio(80, mp3_frame());
    writer.end_as_vod();
    // Each tag costs 15 bytes around its body, so 38 bytes means the two audio frames with 4-byte
    // bodies, and nothing of the refused message.
    EXPECT_EQ(writer.index().segments.at(0).data_bytes, 2 * (4 + 15u));
}

// A live recording can be found from its first moment, and what it takes
// reaches its open segment's file with each write, before any cut.
TEST_F(SegmentWriter, ALiveRecordingIsOnDiskFromItsFirstMoment) {
    segment_writer writer(dir.path(), "cam", true, false);
    // Built but not yet fed: the index is already on disk, live, empty and under the writer's
    // name.
    const segment_index empty = load_index(path(".livesegments"));
    EXPECT_TRUE(empty.live);
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(empty.name, writer.index().name);

    writer.on_video(0, avc_header());
    feed_av(writer, 0, 3000);
    writer.flush();
    segment_index seen = load_index(path(".livesegments"));
    // take_back_segments finds the still-open segment in its file, adds it to the loaded index and
    // returns the count added, 1. That segment's duration ends at 2800, the last video fed.
    EXPECT_EQ(take_back_segments(seen, path(".segments"), false), 1u);
    ASSERT_EQ(seen.segments.size(), 1u);
    EXPECT_EQ(seen.segments[0].start_ms, 0u);
    EXPECT_EQ(seen.segments[0].duration_ms, 2800u) << "up to the last tag written";
    EXPECT_EQ(seen.video_configs, writer.index().video_configs)
        << "saved when the sequence header came";
}

// A recording whose index cannot list another segment ends as the format
// allows, with everything it had: its last segments listed, both index files
// within what any reader loads, and the stop marker.
TEST_F(SegmentWriter, ARecordingWhoseIndexIsFullEndsWithEverythingItHad) {
    // A hand-made live index, nearly full, saved where the writer will resume it.
    segment_index prepared;
    prepared.live = true;
    prepared.new_recording_id();
    prepared.video_codec = 7;
    prepared.audio_format = 10;
    // Room for two more segments, and what ending adds.
    const std::size_t head = prepared.encode_head().size();
    // Each listed segment takes 8 bytes. After the head and the 64 + 4 bytes held back, the listed
    // count leaves room for exactly two more.
    const std::size_t listed = (segment_index_max_bytes - 64 - 4 - head) / 8 - 2;
    // Segments of a second: the timeline stays clear of 32 bits.
    for (std::uint32_t n = 0; n < listed; ++n) {
        prepared.segments.push_back({n * 1000, 1000, 1000});
    }
    // The duration stops 40 ms short of listed * 1000, so resumed material starts at listed *
    // 1000.
    prepared.duration_ms = static_cast<std::uint32_t>(listed) * 1000 - 40;
    fs::create_directories(path(".segments"));
    prepared.save(path(".livesegments"));

    std::string failure;
    {
        segment_writer writer(dir.path(), "cam", true, false);
        try {
            // Cut at 12 s and 24 s: the third segment does not fit.
            feed_av(writer, 0, 30000, 4000);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        // Once full, the writer refuses any further media.
        EXPECT_THROW(writer.on_audio(30000, aac_frame()), std::runtime_error);
    }
    EXPECT_EQ(failure, "Index is full");
    const segment_index index = load_index(path(".livesegments"));
    EXPECT_FALSE(index.live);
    EXPECT_EQ(read_file(path(".zpksegments")), read_file(path(".livesegments")));
    EXPECT_TRUE(fs::exists(path(".stopped")));
    EXPECT_LE(fs::file_size(path(".livesegments")), segment_index_max_bytes);
    // The two that fit are listed, one at the resume point and one at the 12 s cut; the 24 s cut
    // found no room.
    ASSERT_EQ(index.segments.size(), listed + 2);
    for (std::uint32_t n = 0; n < listed; ++n) {
        ASSERT_EQ(index.segments[n].start_ms, prepared.segments[n].start_ms);
    }
    const auto written = [&](std::size_t n) {
        return read_segment(path(".segments") / (std::to_string(n) + ".zpksegment"));
    };
    EXPECT_EQ(written(listed).header.start_ms, index.segments[listed].start_ms);
    EXPECT_EQ(written(listed + 1).tags.back().timestamp, index.duration_ms);
    // The last video before the 24 s cut is at 23800, counted from the resume point 40 ms past the
    // prepared duration.
    EXPECT_EQ(index.duration_ms, prepared.duration_ms + 40 + 23800)
        << "to the last tag before the cut that did not fit";
    EXPECT_THROW(segment_writer(dir.path(), "cam", true, false), std::runtime_error)
        << "ended: a later publish does not record over it";
}

// Whether a segment that was being written got as far as a whole tag after
// its header's room.
bool holds_a_whole_tag(const fs::path& file) {
    const std::string bytes = read_file(file);
    // A tag is 15 bytes plus its body: a type byte, a 3-byte body size, 7 more header bytes, the
    // body, and a 4-byte trailer.
    if (bytes.size() < segment_header::size + 15) {
        return false;
    }
    buffer_reader in(bytes);
    in.skip(segment_header::size + 1);
    // The body size is 24 bits, big-endian.
    const std::uint32_t body = std::uint32_t{in.read_u8()} << 16 | in.read_u16_be();
    if (in.remaining() < 7 + std::size_t{body} + 4) {
        return false;
    }
    in.skip(7 + body);
    // The trailer must hold body + 11, the tag's size without the trailer; a tag only partly
    // written fails one of these checks.
    return in.read_u32_be() == body + 11;
}

// Kills a recording process in the middle of its work, twice, and resumes
// the recording each time: every index left behind loads, and every segment
// that had been closed stays in the recording.
TEST_F(SegmentWriter, ARecordingKilledMidwayResumesWithEverythingClosedKept) {
    // Numbers of every segment file found closed, gathered over both rounds.
    std::set<std::uint32_t> closed_before_resume;
    bool open_segment_written = false;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Each round waits for four more listed segments than the last round left, so every kill
        // hits a recording well under way.
        const std::size_t listed_before = fs::exists(path(".livesegments"))
                                              ? load_index(path(".livesegments")).segments.size()
                                              : 0;
        platform::testing::child_process recorder(
            {SEGMENT_RECORDER_PROGRAM, dir.path().string(), "cam"});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        segment_index seen;
        seen.path = path(".livesegments");
        while (!(seen.try_load() && seen.segments.size() >= listed_before + 4) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(seen.segments.size(), listed_before + 4) << recorder.stderr_text();
        // 7 ms in round 0 and 38 ms in round 1, so the two kills land at different moments.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 + 31 * round));
        recorder.signal(SIGKILL);
        ASSERT_EQ(recorder.wait_for_exit(5s), 128 + SIGKILL);

        // Whatever the kill hit, the index left behind loads, is still live, and agrees with each
        // listed file's header on its data bytes.
        const segment_index index = load_index(path(".livesegments"));
        EXPECT_TRUE(index.live);
        for (std::uint32_t n = 0; n < index.segments.size(); ++n) {
            const segment_file file =
                read_segment(path(".segments") / (std::to_string(n) + ".zpksegment"));
            EXPECT_EQ(file.header.data_bytes, index.segments[n].data_bytes) << n;
        }
        open_segment_written = false;
        for (const auto& name : files_under(path(".segments"))) {
            if (name.ends_with(".zpksegment")) {
                // stoul reads the leading segment number of a name such as 3.zpksegment.
                closed_before_resume.insert(static_cast<std::uint32_t>(std::stoul(name)));
            }
            // A name ending in .zpksegment0 is a segment still being written. Only the last
            // round's verdict counts, since the flag is reset each round.
            if (name.ends_with(".zpksegment0")) {
                open_segment_written = holds_a_whole_tag(path(".segments") / name);
            }
        }
    }

    std::size_t resumed_from = 0;
    {
        // Every closed segment, and the one it was writing, as far as it got.
        segment_writer writer(dir.path(), "cam", true, false);
        resumed_from = writer.index().segments.size();
        ASSERT_FALSE(closed_before_resume.empty());
        // The resumed writer lists every closed file, plus the open one when it held a whole tag.
        // For example, with files 0 to 6 closed and a whole tag in the open one, it lists 8. The
        // size check below rules out gaps.
        EXPECT_EQ(resumed_from, *closed_before_resume.rbegin() + 1 + open_segment_written);
        EXPECT_EQ(closed_before_resume.size() + open_segment_written, resumed_from);
        writer.on_video(0, avc_header());
        // The cut at 12000 gives two more segments.
        feed_av(writer, 0, 15000);
        writer.end_as_vod();
    }

    // The whole recording plays back in order, every closed segment in it.
    const segment_index index = load_index(path(".zpksegments"));
    EXPECT_EQ(index.segments.size(), resumed_from + 2);
    std::vector<flv_tag> written;
    for (const auto& file : segments(index)) {
        written.insert(written.end(), file.tags.begin(), file.tags.end());
    }
    zpk_reader reader(path(".zpksegments"));
    std::vector<flv_tag> read;
    std::int32_t status = media_tag_read;
    std::uint32_t size = 0, timestamp = 0;
    std::uint8_t type = 0;
    // Reads the whole recording tag by tag until read_tag returns null; status then says why it
    // stopped.
    while (const std::uint8_t* body = reader.read_tag(size, timestamp, type, status)) {
        read.push_back({type, timestamp, std::string(body, body + size)});
    }
    EXPECT_EQ(status, media_source_ended);
    // Playback yields exactly the segment files' tags, in index order, and time never goes
    // backwards.
    EXPECT_EQ(read, written);
    for (std::size_t i = 1; i < read.size(); ++i) {
        ASSERT_LE(read[i - 1].timestamp, read[i].timestamp) << i;
    }
}

// A file-size limit on this process while it lives: writes that would grow
// a file past it fail (EFBIG, the signal ignored) after writing up to it, as
// on a disk that fills.
class file_size_limit {
  public:
    // Ignores SIGXFSZ before lowering the limit and restores it only after the limit is back. No
    // write ever meets the limit under the signal's default action, which would end the process.
    explicit file_size_limit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, previous_signal_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

  private:
    rlimit before_{};
    void (*previous_signal_)(int) = SIG_DFL;
};

// Feeds the tags of an FLV file to the writer, up to the first that fails;
// whether one failed.
bool record_flv(segment_writer& writer, const fs::path& file) {
    const std::string bytes = read_file(file);
    buffer_reader in(bytes);
    // Skips the FLV file header and the first previous-tag-size field, 13 bytes together.
    in.skip(13);
    try {
        while (in.remaining() >= flv_tag_header::size) {
            const flv_tag_header tag = flv_tag_header::read(in);
            std::string body;
            in.read_string(tag.body_size, body);
            in.skip(flv_tag_header::trailer_size);
            const std::span<const std::uint8_t> message(
                reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
            if (tag.type == video_tag) {
                writer.on_video(tag.timestamp, message);
            } else if (tag.type == audio_tag) {
                writer.on_audio(tag.timestamp, message);
            } else if (tag.type == data_tag) {
                writer.on_data(tag.timestamp, message);
            }
        }
        // flush pushes to disk what the writer still buffers, so a limit reached by the last tags
        // also shows as a failure.
        writer.flush();
    } catch (const fs::filesystem_error&) {
        return true;
    }
    return false;
}

// The disk fills in the middle of a write: the segment keeps its whole tags
// only, its header, the index and the recording's duration count just them,
// and the recording plays to ffprobe.
TEST_F(SegmentWriter, AFullDiskLeavesOnlyWholeTagsCountedAlike) {
    const fs::path sample = dir / "sample.flv";
    // An empty result means the sample was made.
    ASSERT_EQ(platform::testing::make_sample_flv(sample, 8), "");
    const auto sample_bytes = fs::file_size(sample);
    {
        segment_writer writer(dir.path(), "cam", true, false);
        {
            // Past the first write, within a later one.
            const file_size_limit limit(static_cast<rlim_t>(sample_bytes * 2 / 3));
            // The writer survives the failure; leaving scope then closes the segment and lists it
            // with what it had.
            ASSERT_TRUE(record_flv(writer, sample)) << "the segment outgrew the limit";
        }
    }

    const segment_index index = load_index(path(".livesegments"));
    ASSERT_EQ(index.segments.size(), 1u);
    // The file written under the .zpksegment0 name was closed into 0.zpksegment despite the
    // failure.
    EXPECT_FALSE(fs::exists(path(".segments") / "0.zpksegment0"));
    const segment_file segment = read_segment(path(".segments") / "0.zpksegment");
    ASSERT_FALSE(segment.tags.empty());
    // Only whole tags count: data and header stay below the limit, and the index agrees with the
    // segment header and with the last tag's time.
    EXPECT_LT(segment.header.data_bytes + segment_header::size, sample_bytes * 2 / 3);
    EXPECT_EQ(index.segments[0].data_bytes, segment.header.data_bytes);
    EXPECT_EQ(index.duration_ms, segment.tags.back().timestamp);
    EXPECT_EQ(index.segments[0].duration_ms, segment.header.duration_ms);

    // Played back into an FLV file, every picture and audio frame on disk.
    std::string played("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    // Tags whose second body byte is 1 are counted, video and audio apart. ffprobe's packet counts
    // of the rebuilt file must equal these counts.
    std::size_t video = 0, audio = 0;
    zpk_reader reader(path(".livesegments"));
    std::uint32_t from = 0;
    // Reading starts from 0, through the live index.
    ASSERT_TRUE(reader.seek(from));
    std::int32_t status = media_tag_read;
    std::uint32_t size = 0, timestamp = 0;
    std::uint8_t type = 0;
    while (const std::uint8_t* body = reader.read_tag(size, timestamp, type, status)) {
        // Each tag read is written back out with tag_bytes, building an FLV file for ffprobe.
        played +=
            tag_bytes(type, timestamp, std::string_view(reinterpret_cast<const char*>(body), size));
        if (size > 1 && body[1] == 1) {
            video += type == video_tag;
            audio += type == audio_tag;
        }
    }
    const fs::path out = dir / "played.flv";
    write_file(out, played);
    const auto packets = platform::testing::probe_packets(out);
    EXPECT_GT(video, 0u);
    EXPECT_EQ(platform::testing::count_packets(packets, "video"), video);
    EXPECT_EQ(platform::testing::count_packets(packets, "audio"), audio);
}

// A kill in the middle of an index save leaves its temporary file beside
// the index: the next writer of the recording removes what its own index
// files' saves left, and nothing else.
TEST_F(SegmentWriter, OpeningARecordingRemovesWhatItsKilledIndexSavesLeft) {
    {
        segment_writer writer(dir.path(), "cam", true, false);
        writer.on_video(0, avc_header());
        feed_av(writer, 0, 12000);
    }
    const segment_index before = load_index(path(".livesegments"));
    // Leftovers are the recording's own index file names followed by a twelve-character part and
    // .tmp.
    const std::vector<std::string> leftovers = {"cam.livesegments.0123456789ab.tmp",
                                                "cam.zpksegments.ABCDEF012345.tmp"};
    // Kept: another recording's leftover, a different suffix, and a .tmp with no middle part.
    const std::vector<std::string> kept = {"other.livesegments.0123456789ab.tmp",
                                           "cam.livesegments.notes", "cam.livesegments.tmp"};
    for (const auto& name : leftovers) {
        write_file(dir / name, "half an index");
    }
    for (const auto& name : kept) {
        write_file(dir / name, "someone else's");
    }

    // Opening the recording removes only its own leftovers.
    segment_writer resumed(dir.path(), "cam", true, false);
    for (const auto& name : leftovers) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    EXPECT_EQ(resumed.index().segments, before.segments) << "the recording itself is resumed";
    // Ending makes this a recording the constructor refuses.
    resumed.end_as_vod();

    // An ended recording is not this writer's to take over: what lies beside
    // its index files stays, whoever is rewriting them.
    write_file(dir / leftovers[0], "another's save");
    // The refusal leaves the folder untouched, so the leftover written after the end is still
    // there.
    EXPECT_THROW(segment_writer(dir.path(), "cam", true, false), std::runtime_error);
    EXPECT_TRUE(fs::exists(dir / leftovers[0]));
}

}  // namespace
