/*
 * Tests flv_stream_source on FLV files built with flv_builder in a temporary directory, or made by
 * ffmpeg when it is installed. The helpers pull tags through read_tag, turning its null-body end
 * report into an empty optional. They also copy the stored video config, audio config and metadata
 * into strings. The cases cover refusing files that are not FLV, reading tags in order across
 * large bodies and buffer releases, and shifting a late first timestamp. They also cover seeking
 * by the metadata keyframe index, dropping unusable index entries, taking up later sequence
 * headers, the metadata search window, and stopping at a damaged tag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/amf0.hpp"
#include "foundation/buffer.hpp"
#include "platform/testing/test_support.hpp"
#include "rtmp/flv_stream_source.hpp"
#include "rtmp/tests/recorded_test_support.hpp"
#include "rtmp/tests/rtmp_test_support.hpp"

namespace {

using namespace rtmp_test;
using platform::testing::temp_dir;
using platform::testing::write_file;
using rtmp::flv_stream_source;
using keyframe = flv_stream_source::keyframe;

// Tag types written by flv_builder and compared with what read_tag reports. Type 15 is written as
// a literal where it is used.
constexpr std::uint8_t audio = 8;
constexpr std::uint8_t video = 9;
constexpr std::uint8_t data = 18;

// Bodies shared by the tests, which compare tags and configs byte for byte against them.
// keyframe_body and interframe_body differ, which lets the seek tests tell which tag they landed
// on.
const std::string avc_header = hex_bytes("17 00 00 00 00 01 64 00 1f");
const std::string aac_header = hex_bytes("af 00 12 10");
const std::string keyframe_body = hex_bytes("17 01 00 00 00 'key'");
const std::string interframe_body = hex_bytes("27 01 00 00 00 'inter'");
const std::string audio_body = hex_bytes("af 01 'sound'");

// One tag as read. The body is copied out of the source's buffer, so it stays as read after later
// reads and release_buffer.
struct read_result {
    std::string body;
    std::uint32_t time = 0;
    std::uint8_t type = 0;
};

// The next tag, or nothing once the source reports its end.
std::optional<read_result> next(flv_stream_source& source) {
    std::uint32_t size = 0;
    read_result tag;
    std::int32_t status = media_tag_read;
    const std::uint8_t* body = source.read_tag(size, tag.time, tag.type, status);
    // A null body is the only end signal. It must come with media_source_ended and a size of 0.
    if (body == nullptr) {
        EXPECT_EQ(status, media_source_ended);
        EXPECT_EQ(size, 0u);
        return std::nullopt;
    }
    EXPECT_EQ(status, media_tag_read);
    // Copies size bytes from the returned pointer into the result's own string.
    tag.body.assign(reinterpret_cast<const char*>(body), size);
    return tag;
}

std::vector<std::uint32_t> all_times(flv_stream_source& source) {
    // Reads until the end, collecting each tag's time in reading order. The source is left at its
    // end.
    std::vector<std::uint32_t> times;
    while (auto tag = next(source)) {
        times.push_back(tag->time);
    }
    return times;
}

std::string stored(const std::uint8_t* bytes, std::uint32_t size) {
    // A null pointer from a getter becomes an empty string, whatever size then holds.
    return bytes == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(bytes), size);
}

std::string video_config(const flv_stream_source& source) {
    // size starts at 99, so a getter that returns null without touching size still comes out empty
    // through stored.
    std::uint32_t size = 99;
    const std::uint8_t* bytes = source.video_config(size);
    return stored(bytes, size);
}

std::string audio_config(const flv_stream_source& source) {
    std::uint32_t size = 99;
    const std::uint8_t* bytes = source.audio_config(size);
    return stored(bytes, size);
}

std::string metadata(const flv_stream_source& source) {
    std::uint32_t size = 99;
    const std::uint8_t* bytes = source.metadata(size);
    return stored(bytes, size);
}

TEST(FlvSource, RefusesWhatIsNotAnFlvFile) {
    // Appended to the first three cases, so those differ only in their first bytes.
    const std::string tag_start = hex_bytes("00 00 00 09 00 00 00 00");
    // Each bad file must make the constructor throw runtime_error with exactly this message. A
    // missing file throws system_error instead.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"other signature", hex_bytes("'FLA' 01 05") + tag_start},
        {"version 2", hex_bytes("'FLV' 02 05") + tag_start},
        {"shorter than a file start", hex_bytes("'FLV' 01 05 00 00 00 09 00 00 00")},
    };
    // The same path is overwritten for each case, so each constructor sees only that case's bytes.
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "bad.flv", c.bytes);
        try {
            flv_stream_source source(dir / "bad.flv");
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "It's not a FLV file");
        }
    }
    EXPECT_THROW(flv_stream_source(dir / "missing.flv"), std::system_error);
}

TEST(FlvSource, HandsOutEveryTagInOrderThenReportsTheEndForGood) {
    flv_builder flv;
    flv.tag(video, 0, avc_header);
    flv.tag(audio, 0, aac_header);
    flv.tag(video, 0, keyframe_body);
    flv.tag(audio, 23, audio_body);
    flv.tag(15, 40, "amf3");
    // The 70000-byte body and a timestamp above 24 bits both have to come through unchanged.
    const std::string big(70000, 'x');  // more than the first buffer holds
    flv.tag(video, 0x1234567, big);     // timestamp with its extension byte
    flv.tag(video, 0x1234568, interframe_body);
    temp_dir dir;
    flv_stream_source source(flv.save(dir));

    // There is no late start, so the offset is 0. Both configs are found from the leading headers
    // before any tag is read, and the file has no metadata tag.
    EXPECT_EQ(source.start_offset(), 0u);
    EXPECT_EQ(video_config(source), avc_header);
    EXPECT_EQ(audio_config(source), aac_header);
    EXPECT_EQ(metadata(source), "");

    const struct {
        std::uint8_t type;
        std::uint32_t time;
        std::string body;
    } expected[] = {
        {video, 0, avc_header},
        {audio, 0, aac_header},
        {video, 0, keyframe_body},
        {audio, 23, audio_body},
        {15, 40, "amf3"},
        {video, 0x1234567, big},
        {video, 0x1234568, interframe_body},
    };
    for (const auto& e : expected) {
        const auto tag = next(source);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->type, e.type);
        EXPECT_EQ(tag->time, e.time);
        EXPECT_EQ(tag->body, e.body);
    }
    // The end stays reported: a second read after the end still gives nothing.
    EXPECT_FALSE(next(source));
    EXPECT_FALSE(next(source));
}

// A player gives the buffer back after each run: the next run goes on from
// the tag after the last one it played, a large tag included.
TEST(FlvSource, ReadingGoesOnWhereItWasAfterTheBufferIsGivenBack) {
    flv_builder flv;
    flv.tag(video, 0, avc_header);
    flv.tag(video, 0, keyframe_body);
    flv.tag(audio, 20, audio_body);
    flv.tag(video, 40, std::string(70000, 'x'));
    flv.tag(audio, 60, audio_body);
    flv.tag(video, 80, interframe_body);
    temp_dir dir;
    const auto file = flv.save(dir);

    std::vector<read_result> expected;
    // The expected tags come from a second source read straight through, so the test depends on no
    // layout of the file.
    flv_stream_source whole(file);
    while (auto tag = next(whole)) {
        expected.push_back(*tag);
    }
    ASSERT_EQ(expected.size(), 6u);

    flv_stream_source source(file);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // Released before every read, including the first, as a player would between runs.
        source.release_buffer();
        const auto tag = next(source);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->time, expected[i].time);
        EXPECT_EQ(tag->body, expected[i].body);
    }
    source.release_buffer();
    EXPECT_FALSE(next(source));
}

// The first tag after the header at 0 decides. Beyond 5000 ms, its time becomes start_offset and
// is subtracted from it and every later tag. At 5000 ms, or when an earlier tag comes first,
// nothing shifts. For example, offset 6000 maps 7000 to 1000 while the header stays at 0.
TEST(FlvSource, ALateFirstTimestampShiftsTheWholeFile) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> times;  // a header at 0 comes first
        std::uint32_t offset;
        std::vector<std::uint32_t> played;
    } cases[] = {
        {"6000 ms is shifted to 0", {6000, 6040, 7000}, 6000, {0, 0, 40, 1000}},
        {"5001 ms is shifted", {5001, 5100}, 5001, {0, 0, 99}},
        {"5000 ms is kept", {5000, 5040}, 0, {0, 5000, 5040}},
        {"an early tag decides", {100, 6000}, 0, {0, 100, 6000}},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flv_builder flv;
        flv.tag(video, 0, avc_header);
        for (auto time : c.times) {
            flv.tag(video, time, interframe_body);
        }
        flv_stream_source source(flv.save(dir));
        EXPECT_EQ(source.start_offset(), c.offset);
        EXPECT_EQ(all_times(source), c.played);
    }
}

// Keyframes at `first`, `first` + 2000 and `first` + 4000 ms of the file's own
// timeline, each with an interframe 500 ms later.
struct indexed_file {
    // Builds the file twice. A probe with a zero-valued index finds where each keyframe starts,
    // and the real file then carries those offsets with the true times.
    explicit indexed_file(std::uint32_t first = 1000) {
        std::vector<double> seconds;
        std::vector<double> positions;
        // Fixed-size entries: the offsets do not depend on the values.
        flv_builder probe;
        probe.tag(data, 0, on_metadata({0, 0, 0}, {0, 0, 0}));
        for (std::uint32_t time = first; time <= first + 4000; time += 2000) {
            // Index times are in seconds: first 1000 gives 1, 3 and 5.
            seconds.push_back(time / 1000.0);
            // probe.tag returns the offset at which the tag starts. The probe's tags all sit at
            // time 0, since only offsets matter there.
            positions.push_back(static_cast<double>(probe.tag(video, 0, keyframe_body)));
            probe.tag(video, 0, interframe_body);
        }
        flv.tag(data, 0, on_metadata(seconds, positions));
        for (std::uint32_t time = first; time <= first + 4000; time += 2000) {
            flv.tag(video, time, keyframe_body);
            flv.tag(video, time + 500, interframe_body);
        }
    }
    flv_builder flv;
};

// ms is in and out: seek sets it to the time of the keyframe it chose. Before the first keyframe
// it keeps the target and lands on the first keyframe, so 200 reports 200 and lands at 1000.
TEST(FlvSource, SeeksToTheKeyframeAtOrBeforeTheTarget) {
    // Times in the timeline played: a file that starts at 11000 ms is shifted
    // to keyframes at 0, 2000 and 4000.
    const struct {
        const char* name;
        std::uint32_t first_keyframe;
        std::uint32_t target;
        std::uint32_t reported;
        std::uint32_t landed;
    } cases[] = {
        {"exactly a keyframe", 1000, 3000, 3000, 3000},
        {"between two keyframes", 1000, 4999, 3000, 3000},
        {"just after a keyframe", 1000, 1001, 1000, 1000},
        {"before the first keyframe", 1000, 200, 200, 1000},
        {"into the last group of pictures", 1000, 5200, 5000, 5000},
        {"the last tag's time", 1000, 5500, 5000, 5000},
        {"shifted: exactly a keyframe", 11000, 2000, 2000, 2000},
        {"shifted: between keyframes", 11000, 3999, 2000, 2000},
        {"shifted: the last tag's time", 11000, 4500, 4000, 4000},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        indexed_file file(c.first_keyframe);
        flv_stream_source source(file.flv.save(dir));
        ASSERT_EQ(source.keyframes().size(), 3u);
        // A first keyframe beyond 5000 ms becomes the offset. With 11000, the keyframes play at 0,
        // 2000 and 4000.
        EXPECT_EQ(source.start_offset(), c.first_keyframe > 5000 ? c.first_keyframe : 0);

        std::uint32_t ms = c.target;
        ASSERT_TRUE(source.seek(ms));
        EXPECT_EQ(ms, c.reported);
        const auto tag = next(source);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->time, c.landed);
        // The body check shows the tag read is the keyframe and not the interframe 500 ms later.
        EXPECT_EQ(tag->body, keyframe_body);
    }
}

// As in a recording, a seek past the end finds nothing; reading goes on
// where it was.
TEST(FlvSource, ASeekPastTheLastTagFails) {
    // The last tag is 4500 ms after the first keyframe (5500, or 4500 once shifted). One
    // millisecond past it fails, and so does a target near the 32-bit limit.
    const struct {
        const char* name;
        std::uint32_t first_keyframe;
        std::uint32_t target;
    } cases[] = {
        {"just past the last tag", 1000, 5501},
        {"far past the end", 1000, 100000},
        {"near the top of the clock", 1000, 4294967000u},
        {"shifted: just past the last tag", 11000, 4501},
        {"shifted: near the top of the clock", 11000, 4294967000u},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        indexed_file file(c.first_keyframe);
        flv_stream_source source(file.flv.save(dir));
        // One read first moves past the metadata. After the failed seek, ms is unchanged and the
        // next tag is the first keyframe, so the position did not move.
        ASSERT_TRUE(next(source));
        std::uint32_t ms = c.target;
        EXPECT_FALSE(source.seek(ms));
        EXPECT_EQ(ms, c.target);
        const auto tag = next(source);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->body, keyframe_body) << "the first keyframe, after the metadata";
    }
}

// A last tag stamped before the last keyframe tells nothing of the end:
// seeks past the last keyframe land on it, as without an end.
TEST(FlvSource, ATrailingTagStampedEarlierLeavesTheEndUnknown) {
    indexed_file file;
    // A data tag at time 0 after the last keyframe. Targets 5200 and 100000 then both land on the
    // 5000 keyframe instead of failing.
    file.flv.tag(data, 0, std::string("\x02\x00\x0c", 3) + "onLastSecond");
    temp_dir dir;
    flv_stream_source source(file.flv.save(dir));
    for (const std::uint32_t target : {5200u, 100000u}) {
        std::uint32_t ms = target;
        ASSERT_TRUE(source.seek(ms)) << target;
        EXPECT_EQ(ms, 5000u);
    }
}

TEST(FlvSource, SeeksAgainAfterReadingToTheEnd) {
    indexed_file file;
    temp_dir dir;
    flv_stream_source source(file.flv.save(dir));
    // Reading to the end must not block later seeks. Each later seek lands exactly at its
    // keyframe, first 3000 and then 1000.
    while (next(source)) {
    }
    for (std::uint32_t target : {3000u, 1000u}) {
        std::uint32_t ms = target;
        ASSERT_TRUE(source.seek(ms));
        EXPECT_EQ(all_times(source).front(), target);
    }
}

TEST(FlvSource, AnUnusableKeyframesTableLeavesItUnableToSeek) {
    // Writes the given value as the second value of a metadata body.
    auto metadata_of = [](std::unique_ptr<amf0_based> second_value) {
        metadata_writer writer;
        second_value->write(writer.out);
        return writer.bytes();
    };
    auto properties_object = [] {
        auto object = std::make_unique<amf0_object>();
        object->insert("keyframes", keyframes_table(numbers({1}), numbers({13})));
        return object;
    };
    auto table_as_mixed_array = [] {
        auto table = std::make_unique<amf0_mixed_array>();
        table->insert("times", numbers({1}));
        table->insert("filepositions", numbers({13}));
        return table;
    };
    const std::string whole = on_metadata({1}, {13});
    const struct {
        const char* name;
        std::string metadata;
    } cases[] = {
        {"properties as an object", metadata_of(properties_object())},
        {"keyframes as an ECMA array", on_metadata(table_as_mixed_array())},
        {"lengths differ", on_metadata({1, 2}, {13})},
        {"times not an array",
         on_metadata(keyframes_table(std::make_unique<amf0_number>(1), numbers({13})))},
        {"no keyframes", on_metadata(std::make_unique<amf0_null>())},
        {"cut short", whole.substr(0, whole.size() - 5)},
    };
    temp_dir dir;
    // For each spoiled index, the source keeps the metadata bytes as they are and finds no
    // keyframes. It refuses to seek without changing ms, and still plays every tag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flv_builder flv;
        flv.tag(data, 0, c.metadata);
        flv.tag(video, 1000, keyframe_body);
        flv.tag(video, 2000, keyframe_body);
        flv_stream_source source(flv.save(dir));
        EXPECT_EQ(metadata(source), c.metadata);
        EXPECT_TRUE(source.keyframes().empty());
        std::uint32_t ms = 1000;
        EXPECT_FALSE(source.seek(ms));
        EXPECT_EQ(ms, 1000u);
        // The 0 is the metadata tag itself.
        EXPECT_EQ(all_times(source), (std::vector<std::uint32_t>{0, 1000, 2000}));
    }
}

TEST(FlvSource, KeyframeEntriesThatCannotBeTimesOrTagOffsetsAreSkipped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Entries of the same size whatever their values, so that the offsets
    // found behind placeholder positions hold behind the real ones.
    const auto metadata_with = [&](const std::vector<double>& positions) {
        // Thirteen times, paired in order with thirteen positions. Only time 1 with first and time
        // 3 with second may survive. The others are dropped for a NaN, infinite, negative or
        // too-large time (5e6 s does not fit 32 bits in milliseconds), a string time, or a
        // position that is NaN, negative, zero or the file's size.
        auto times = numbers({1, nan, inf, -inf, -2, 5e6, 3, 4, 5, 6, 7, 8, 0});
        times->values.back() = std::make_unique<amf0_string>("2");
        return on_metadata(keyframes_table(std::move(times), numbers(positions)));
    };
    flv_builder probe;
    probe.tag(data, 0, metadata_with(std::vector<double>(13, 0)));
    const double first = static_cast<double>(probe.tag(video, 1000, keyframe_body));
    const double second = static_cast<double>(probe.tag(video, 3000, keyframe_body));
    const double size = static_cast<double>(probe.bytes().size());

    flv_builder flv;
    flv.tag(data, 0,
            metadata_with({first, first, first, first, first, first,  // bad times
                           second, nan, -inf, -13, 0, size,           // one good, bad positions
                           first}));                                  // a string time
    flv.tag(video, 1000, keyframe_body);
    flv.tag(video, 3000, keyframe_body);
    // Confirms the real file has the probe's layout, so first, second and size hold for it too.
    ASSERT_EQ(flv.bytes().size(), probe.bytes().size());

    temp_dir dir;
    flv_stream_source source(flv.save(dir));
    const std::vector<keyframe> expected = {{1000, static_cast<std::int64_t>(first)},
                                            {3000, static_cast<std::int64_t>(second)}};
    EXPECT_EQ(source.keyframes(), expected);
}

TEST(FlvSource, SequenceHeadersAreTakenUpWhenPlaybackReachesThem) {
    flv_builder flv;
    // Thirty audio tags come first. The source reports empty configs until playback reaches the
    // later headers.
    for (std::uint32_t n = 0; n < 30; ++n) {
        flv.tag(audio, n * 20, audio_body);
    }
    const std::string later_avc = hex_bytes("17 00 00 00 00 01 4d 00 28");
    const std::string later_aac = hex_bytes("af 00 11 90");
    flv.tag(video, 600, later_avc);
    flv.tag(audio, 600, later_aac);
    // These two are too short to count as headers and must not replace the configs found before
    // them.
    flv.tag(audio, 620, hex_bytes("af 00"));           // too short to be one
    flv.tag(video, 620, hex_bytes("17 00 00 00 00"));  // too short too
    temp_dir dir;
    flv_stream_source source(flv.save(dir));
    EXPECT_EQ(video_config(source), "");
    EXPECT_EQ(audio_config(source), "");

    for (int n = 0; n < 30; ++n) {
        ASSERT_TRUE(next(source));
    }
    EXPECT_EQ(video_config(source), "");
    ASSERT_TRUE(next(source));
    EXPECT_EQ(video_config(source), later_avc);
    ASSERT_TRUE(next(source));
    EXPECT_EQ(audio_config(source), later_aac);
    while (next(source)) {
    }
    EXPECT_EQ(video_config(source), later_avc);
    EXPECT_EQ(audio_config(source), later_aac);
}

// The 25th tag is searched and the 26th is not. A body holding only the name, 13 bytes, is too
// short, and a name differing in its last letter is ignored.
TEST(FlvSource, OnlyTheFirstTagsAreSearchedForMetadata) {
    const std::string first = on_metadata({1}, {13});
    const std::string in_range = hex_bytes("02 00 0a 'onMetaData' 05");
    const struct {
        const char* name;
        int tags_before;
        std::string body;
        std::string found;
    } cases[] = {
        {"the 25th tag", 24, in_range, in_range},
        {"the 26th tag", 25, in_range, ""},
        {"13 bytes are not enough", 0, hex_bytes("02 00 0a 'onMetaData'"), ""},
        {"another name", 0, hex_bytes("02 00 0a 'onMetaDatb' 05"), ""},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flv_builder flv;
        for (int n = 0; n < c.tags_before; ++n) {
            flv.tag(audio, 0, audio_body);
        }
        flv.tag(data, 0, c.body);
        flv_stream_source source(flv.save(dir));
        EXPECT_EQ(metadata(source), c.found);
    }
}

// Each case cuts or spoils the file at a known offset. Reading must stop before the first
// incomplete or impossible tag and then keep reporting the end.
TEST(FlvSource, ATruncatedOrDamagedFileEndsAtTheDamagedTag) {
    flv_builder flv;
    flv.tag(video, 0, keyframe_body);
    const auto second = flv.tag(video, 40, interframe_body);
    const auto third = flv.tag(video, 80, interframe_body);
    const std::string whole = flv.bytes();
    // Only the last four bytes follow the last body, so cutting them leaves all three tags
    // complete.
    const std::size_t body_end = whole.size() - 4;

    // Keeps the first two tags and replaces the third with one whose declared size runs beyond the
    // file.
    std::string huge_size = whole.substr(0, third);
    huge_size += hex_bytes("09 ff ff ff 00 00 50 00 00 00 00 'short'");
    // A tag larger than what the source reads ahead.
    flv_builder with_large;
    with_large.tag(video, 0, keyframe_body);
    // Larger than what the source reads ahead, so a cut inside it is met only partway through the
    // read.
    const auto large = with_large.tag(video, 40, std::string(100000, 'x'));
    const std::string large_whole = with_large.bytes();
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::uint32_t> played;
    } cases[] = {
        {"cut inside a tag header", whole.substr(0, third + 5), {0, 40}},
        {"cut inside a body", whole.substr(0, third + 13), {0, 40}},
        {"cut after the last body", whole.substr(0, body_end), {0, 40, 80}},
        {"cut before any tag", whole.substr(0, 13), {}},
        {"cut inside the first body", whole.substr(0, second - 6), {}},
        {"a size beyond the file", huge_size, {0, 40}},
        {"cut inside a large body", large_whole.substr(0, large + 50000), {0}},
        {"cut after a large body", large_whole.substr(0, large_whole.size() - 4), {0, 40}},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "cut.flv", c.bytes);
        flv_stream_source source(dir / "cut.flv");
        EXPECT_EQ(all_times(source), c.played);
        EXPECT_FALSE(next(source));
    }
}

// A file as a real muxer writes it, with the index the player seeks by.
TEST(FlvSource, ARealFilesIndexPointsAtItsKeyframes) {
    if (!platform::testing::have_program("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    temp_dir dir;
    const auto file = dir / "indexed.flv";
    const std::string error = make_sample_flv(file, 4, {"-flvflags", "add_keyframe_index"});
    ASSERT_EQ(error, "");

    flv_stream_source source(file);
    EXPECT_EQ(source.start_offset(), 0u);
    EXPECT_GT(video_config(source).size(), 5u);
    EXPECT_GT(audio_config(source).size(), 2u);
    EXPECT_NE(metadata(source), "");
    ASSERT_GE(source.keyframes().size(), 4u);  // one a second

    for (const keyframe& key : source.keyframes()) {
        SCOPED_TRACE(key.time);
        std::uint32_t ms = key.time;
        ASSERT_TRUE(source.seek(ms));
        EXPECT_EQ(ms, key.time);
        const auto tag = next(source);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->type, video);
        EXPECT_EQ(static_cast<std::uint8_t>(tag->body[0]), 0x17);
        // The muxer indexes a keyframe by its time before the audio's
        // start-up delay, which its tags carry: a frame or so apart.
        EXPECT_LT(tag->time - key.time, 40u);
    }

    // Between keyframes: the one before, and the tags go on from there.
    const keyframe& second = source.keyframes()[1];
    // Half a second past the second keyframe goes back to it. The first tag read afterwards is
    // within 40 ms of its time.
    std::uint32_t ms = second.time + 500;
    ASSERT_TRUE(source.seek(ms));
    EXPECT_EQ(ms, second.time);
    const auto times = all_times(source);
    ASSERT_FALSE(times.empty());
    EXPECT_LT(times.front() - second.time, 40u);
}

}  // namespace
