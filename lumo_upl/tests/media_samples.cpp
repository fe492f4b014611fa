/*
 * Builds test media on demand by handing ffmpeg argument lists of lavfi sources and encoder
 * settings, and provides checks that tests run against decoded pictures and recording metadata.
 * sample keeps each made file in one temporary folder that lives for the whole program, and caches
 * its path by name. Samples built from another sample, such as the rotated ones and the oddly
 * named copy, fetch their source through the same cache first. The colour samples are built so
 * that colour_at and time_colour predict each picture. shown_picture and same_picture then compare
 * a decoded frame against an expected one, within a tolerance.
 */
#include "lumo_upl/tests/media_samples.hpp"

#include <QImage>
#include <QPoint>
#include <QString>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "foundation/amf0.hpp"
#include "foundation/buffer.hpp"
#include "platform/testing/media.hpp"
#include "platform/testing/test_support.hpp"

namespace lumo_upl_test {
namespace {

namespace fs = std::filesystem;
namespace testing = platform::testing;

// Encoder settings shared by most video samples; odd.mp4 passes its own list, with yuv444p in
// place of yuv420p.
const std::vector<std::string> h264 = {"-c:v",      "libx264",  "-preset",
                                       "ultrafast", "-pix_fmt", "yuv420p"};
const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "96k"};

// Adds each non-empty lavfi source as its own input, picture first, then -t. An empty picture
// gives an audio-only file and an empty tone a video-only one. The lavfi test sources have no end
// of their own, so -t is what bounds the length.
std::vector<std::string> inputs(const std::string& picture, const std::string& tone,
                                double seconds) {
    std::vector<std::string> arguments;
    if (!picture.empty()) {
        arguments.insert(arguments.end(), {"-f", "lavfi", "-i", picture});
    }
    if (!tone.empty()) {
        arguments.insert(arguments.end(), {"-f", "lavfi", "-i", tone});
    }
    arguments.insert(arguments.end(), {"-t", std::to_string(seconds)});
    return arguments;
}

// Appends b and then c to a copy of a; nesting one join inside another adds a fourth list, as the
// faststart samples do.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b,
                              const std::vector<std::string>& c = {}) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// Both tones are 440 Hz and differ only in sample rate: 48 kHz for hd, pal and odd, 44.1 kHz for
// the rest.
const std::string tone48 = "sine=frequency=440:sample_rate=48000";
const std::string tone44 = "sine=frequency=440:sample_rate=44100";

// Solid colours of 2 s each, as colour_at tells them.
std::string colour_source(int seconds) {
    static const char* names[] = {"red", "green", "blue", "yellow", "magenta", "cyan"};
    std::string graph;
    // One 2-second clip per name. 12 s gives six parts, so every colour appears once; 8 s gives
    // four, red to yellow. The first loop labels each clip [cN], and the second lists those labels
    // in order for concat.
    const int parts = seconds / 2;
    for (int i = 0; i < parts; ++i) {
        graph += "color=c=" + std::string(names[i]) + ":size=160x120:rate=25:duration=2[c" +
                 std::to_string(i) + "];";
    }
    for (int i = 0; i < parts; ++i) {
        graph += "[c" + std::to_string(i) + "]";
    }
    return graph + "concat=n=" + std::to_string(parts) + ":v=1:a=0";
}

// Solid pictures coloured by time_colour; worked out small, then scaled.
std::string timed_colours(const std::string& size, int rate, int period) {
    const std::string p = std::to_string(period);
    // T in the geq expressions is the frame time in seconds, and \, keeps the comma inside mod
    // from being read as a filter separator. Red and green use the same formulas as time_colour,
    // with blue fixed at 128. The colour is computed at 32x24, and scale then brings it to the
    // requested size.
    return "color=c=black:size=32x24:rate=" + std::to_string(rate) +
           ",format=rgb24,geq=r='mod(T\\," + p + ")*240/" + p + "':g='floor(T/" + p +
           ")*20':b=128,scale=" + size + ",setsar=1";
}

void make(const fs::path& file, const std::vector<std::string>& arguments) {
    // make_media returns an empty string on success and the error text otherwise; that text
    // becomes the exception message.
    const std::string error = testing::make_media(file, arguments);
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

// The first `bytes` of a file, as a new file.
void cut(const fs::path& from, const fs::path& to, std::uintmax_t bytes) {
    const std::string content = testing::read_file(from);
    testing::write_file(to, content.substr(0, bytes));
}

// Where the media data of an MP4 file with its index first begins.
std::uintmax_t mdat_offset(const fs::path& file) {
    const std::string content = testing::read_file(file);
    // A box's four-byte size comes before its type, so a match before offset 4 cannot be a box.
    // The result is the offset just past the type. With +faststart the index sits before mdat, so
    // keeping the bytes up to here keeps the index and none of the media.
    const auto found = content.find("mdat");
    if (found == std::string::npos || found < 4) {
        throw std::runtime_error("no mdat in " + file.string());
    }
    return found + 4;
}

void make_sample(const std::string& name, const fs::path& file) {
    if (name == "hd.mp4") {
        make(file, join(inputs("testsrc2=size=1920x1080:rate=50", tone48, 4), h264, aac));
    } else if (name == "pal.mp4") {
        make(file,
             join(inputs("testsrc2=size=720x576:rate=25,setsar=16/15", tone48, 3), h264, aac));
    } else if (name == "odd.mp4") {
        make(file, join(inputs("testsrc=size=641x361:rate=25", tone48, 3),
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"}, aac));
    } else if (name == "long.mp4") {
        make(file, join(inputs("testsrc2=size=320x240:rate=25", tone44, 23), h264, aac));
    } else if (name == "audio.m4a") {
        make(file, join(inputs("", tone44, 3), aac));
    } else if (name == "audio.mp3") {
        make(file, join(inputs("", tone44, 3), {"-c:a", "libmp3lame", "-b:a", "128k"}));
    } else if (name == "video_only.mp4") {
        make(file, join(inputs("testsrc2=size=320x240:rate=25", "", 3), h264));
    } else if (name == "cut.mp4" || name == "headers.mp4") {
        // The uncut file goes next to the sample under a whole_ name, so cut.mp4 and headers.mp4
        // each encode their own.
        const fs::path whole = file.parent_path() / ("whole_" + name);
        make(whole, join(join(inputs("testsrc2=size=320x240:rate=25", tone44, 6), h264, aac),
                         {"-movflags", "+faststart"}));
        // cut.mp4 keeps half the bytes, which cuts through the media data; headers.mp4 stops right
        // after the mdat type.
        cut(whole, file, name == "cut.mp4" ? fs::file_size(whole) / 2 : mdat_offset(whole));
    } else if (name == "garbage.mp4") {
        std::string bytes;
        // A linear congruential sequence from a fixed seed, keeping bits 16 to 23 of each state.
        // The same 16384 bytes therefore come out on every run.
        for (unsigned i = 0, x = 2024; i < 16384; ++i) {
            x = x * 1103515245 + 12345;
            bytes.push_back(static_cast<char>(x >> 16));
        }
        testing::write_file(file, bytes);
    } else if (name == "empty.mp4") {
        testing::write_file(file, "");
    } else if (name == "notes.txt") {
        testing::write_file(file, "Shopping list\n- milk\n- bread\n");
    } else if (name == "a?b&c%20d 中文.mp4") {
        // Goes through sample, so video_only.mp4 is made first if it is not cached yet.
        fs::copy_file(sample("video_only.mp4"), file);
    } else if (name == "colours12.mp4" || name == "colours8.mp4") {
        const int seconds = name == "colours12.mp4" ? 12 : 8;
        // colour_source builds a whole filter graph rather than one source, so the inputs are
        // written out here; the tone is cut to the same length by -t.
        make(file, join({"-f", "lavfi", "-i", colour_source(seconds), "-f", "lavfi", "-i", tone44,
                         "-t", std::to_string(seconds)},
                        h264, aac));
    } else if (name == "colours_fast.mp4") {
        make(file,
             join({"-f", "lavfi", "-i",
                   "color=c=red:size=160x120:rate=25:duration=1[a];"
                   "color=c=green:size=160x120:rate=25:duration=1[b];[a][b]concat=n=2:v=1:a=0"},
                  h264));
    } else if (name == "marked.mp4") {
        // A blue frame with two filled 160x90 boxes in the top corners: red from x 0 and lime from
        // x 480 to the right edge. same_picture's corner points at (8,8) and (631,8) fall inside
        // these boxes.
        make(file, join(inputs("color=c=blue:size=640x360:rate=25,"
                               "drawbox=x=0:y=0:w=160:h=90:color=red:t=fill,"
                               "drawbox=x=480:y=0:w=160:h=90:color=lime:t=fill",
                               tone44, 2),
                        h264, aac));
    } else if (name.starts_with("rotated")) {
        // Drops the 7-character prefix and the 4-character .mp4 suffix. rotated90.mp4 has 13
        // characters, so substr(7, 2) gives 90; rotated270.mp4 gives substr(7, 3), which is 270.
        // Streams are copied unchanged, and only the rotate tag on the first video stream is
        // added.
        const std::string degrees = name.substr(7, name.size() - 11);
        make(file, {"-i", sample("marked.mp4").string(), "-c", "copy", "-metadata:s:v:0",
                    "rotate=" + degrees});
    } else if (name == "gop250.ts") {
        // -g 250 with -sc_threshold 0 places keyframes only every 250 pictures (10 s at 25/s),
        // never at a scene change. The colour changes every 4 s, so most colour changes fall
        // between keyframes.
        make(file, join(inputs(timed_colours("640x360", 25, 4), tone44, 20),
                        {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g",
                         "250", "-sc_threshold", "0"},
                        aac));
    } else if (name == "one_fps.mp4") {
        // At one picture a second with a 10-s period, red rises by 24 each picture. -g 10 puts a
        // keyframe every 10 pictures, which is 12 over the 120 s.
        make(file,
             join(inputs(timed_colours("320x240", 1, 10), "sine=frequency=440:sample_rate=8000",
                         120),
                  {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "10"},
                  {"-c:a", "aac", "-ac", "1", "-b:a", "24k"}));
    } else if (name != "missing.mp4") {
        throw std::invalid_argument("no sample " + name);
    }
}

}  // namespace

// The folder and cache are static, so each sample is made once per program and lasts until it
// ends. A make that throws adds no entry, so a later call tries again.
fs::path sample(const std::string& name) {
    static testing::temp_dir dir;
    static std::map<std::string, fs::path> made;
    if (const auto found = made.find(name); found != made.end()) {
        return found->second;
    }
    const fs::path file = dir / name;
    make_sample(name, file);
    return made.emplace(name, file).first->second;
}

QImage shown_picture(const fs::path& file) {
    static testing::temp_dir dir;
    static int made = 0;
    // The counter gives each call its own PNG file, so earlier pictures are not overwritten.
    const fs::path png = dir / (std::to_string(++made) + ".png");
    make(png, {"-i", file.string(), "-frames:v", "1"});
    QImage picture(QString::fromStdString(png.string()));
    if (picture.isNull()) {
        throw std::runtime_error("no picture of " + file.string());
    }
    return picture.convertToFormat(QImage::Format_RGB32);
}

std::uint32_t time_colour(double seconds, double period) {
    // For example, time_colour(5, 4) gives red fmod(5,4)*240/4 = 60 and green floor(1.25)*20 = 20,
    // so the result is 0x3C1480.
    const auto red = static_cast<std::uint32_t>(std::fmod(seconds, period) * 240 / period);
    const auto green = static_cast<std::uint32_t>(std::floor(seconds / period) * 20);
    return red << 16 | green << 8 | 128;
}

std::uint32_t colour_at(double seconds) {
    static const std::uint32_t colours[] = {0xFF0000, 0x008000, 0x0000FF,
                                            0xFFFF00, 0xFF00FF, 0x00FFFF};
    // seconds / 2 selects the 2-s slot and % 6 wraps it around: colour_at(5) is slot 2, blue, and
    // colour_at(13) is slot 6, which is red again.
    return colours[static_cast<std::size_t>(seconds / 2) % 6];
}

bool media_ready() {
    // By short-circuit, the library is loaded only when both programs are found.
    return testing::have_program("ffmpeg") && testing::have_program("ffprobe") &&
           load_av_libraries();
}

std::map<std::string, double> metadata_numbers(const segment_index& index) {
    // The metadata holds an AMF0 string naming the message, followed by an object. Both are read
    // before the name is checked.
    buffer_reader in(index.metadata);
    amf0_string name;
    amf0_read_expected(in, name);
    amf0_object object;
    amf0_read_expected(in, object);
    if (name.value.view() != "onMetaData") {
        throw std::runtime_error("the metadata is " + name.value.str());
    }
    std::map<std::string, double> numbers;
    for (const auto& [key, value] : object.values) {
        // Only number entries are kept; strings, booleans and other values are skipped.
        if (value->marker == amf0_number::type_marker) {
            numbers[key.str()] = static_cast<const amf0_number&>(*value).value;
        }
    }
    return numbers;
}

::testing::AssertionResult same_picture(const QImage& picture, const QImage& expected) {
    // The sizes must match first, because the points below are placed by the picture's own size.
    if (picture.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << picture.width() << "x" << picture.height() << ", not " << expected.width() << "x"
               << expected.height();
    }
    const int width = picture.width();
    const int height = picture.height();
    // Five points, each 8 pixels in from a corner, plus the centre. For 640x360 these are (8,8),
    // (631,8), (8,351), (631,351) and (320,180).
    for (const QPoint place : {QPoint(8, 8), QPoint(width - 9, 8), QPoint(8, height - 9),
                               QPoint(width - 9, height - 9), QPoint(width / 2, height / 2)}) {
        const QRgb got = picture.pixel(place);
        const QRgb wanted = expected.pixel(place);
        // Each channel may differ by up to 24. The first point out of range fails, with both
        // colours shown in hex and alpha masked off.
        if (std::abs(qRed(got) - qRed(wanted)) > 24 ||
            std::abs(qGreen(got) - qGreen(wanted)) > 24 ||
            std::abs(qBlue(got) - qBlue(wanted)) > 24) {
            return ::testing::AssertionFailure()
                   << "at (" << place.x() << ", " << place.y() << ") "
                   << QString::number(got & 0xFFFFFF, 16).toStdString() << ", not "
                   << QString::number(wanted & 0xFFFFFF, 16).toStdString();
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace lumo_upl_test
