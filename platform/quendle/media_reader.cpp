/*
 * Opens a local media file with libavformat, keeps one video and one audio stream with their
 * decoders, and hands out decoded frames one at a time. Frame times are in interface_time_base
 * ticks, counted from the file's start. open() picks the streams, opens their decoders and
 * describes every stream. next() drains the decoders, reads and sends packets, and flushes the
 * decoders at the file's end. seek() moves to a keyframe before a position and makes next() drop
 * what comes before it. Video whose display matrix says it is turned is turned upright as frames
 * come out.
 */
#include "platform/quendle/media_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "platform/quendle/settings.hpp"

namespace Quendle {
namespace {

// How far before a position a keyframe is looked for, and the first step
// back.
constexpr std::int64_t max_keyframe_search = 600000000;  // 60 s
// Ticks are 100 ns, since seek() multiplies milliseconds by 10000; the same unit makes
// default_frame_interval 0.04 s.
constexpr std::int64_t keyframe_search_step = 10000000;  // 1 s

// Where a picture without a time goes when the file gives no frame rate.
constexpr std::int64_t default_frame_interval = 400000;

// An unknown rate, with a zero or negative term, is refused.
bool valid(AVRational rate) {
    return rate.num > 0 && rate.den > 0;
}

// Side data shorter than nine 32-bit values counts as no matrix and gives the default turn. memcpy
// makes no assumption about the data's alignment.
Vastrel::display_turn display_turn_of(const AVStream& stream) {
    size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix == nullptr || size < 9 * sizeof(std::int32_t)) {
        return {};
    }
    std::int32_t values[9];
    std::memcpy(values, matrix, sizeof values);
    return Vastrel::turn_of_display_matrix(values);
}

// Negative values become 0, and values past 4,294,967,295 become that maximum.
std::uint32_t clamp_to_u32(std::int64_t value) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

media_reader::media_reader(format_input_ptr format)
    : format_(std::move(format)), packet_(av_packet_alloc()) {}

// On failure the result is empty and error holds the negative libav code, such as
// AVERROR_STREAM_NOT_FOUND when no wanted stream could be decoded. On success error is 0.
std::unique_ptr<media_reader> media_reader::open(const std::string& path, bool want_video,
                                                 bool want_audio, int& error) {
    // The file protocol alone: the name is taken as it is (no "%" escapes,
    // no other protocol by a "name:" prefix), and nothing the file names
    // (a playlist's entries) is fetched from elsewhere.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* opened = nullptr;
    const std::string url = "file:" + path;
    error = avformat_open_input(&opened, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (error < 0) {
        return {};
    }
    format_input_ptr format(opened);
    error = avformat_find_stream_info(format.get(), nullptr);
    if (error < 0) {
        return {};
    }
    std::unique_ptr<media_reader> reader(new media_reader(std::move(format)));
    if (!reader->packet_) {
        error = AVERROR(ENOMEM);
        return {};
    }
    AVFormatContext* file = reader->format_.get();

    // The stream libav rates best is tried first, then the others of that type in index order. The
    // first one that is not a cover picture and whose decoder opens is kept; if none opens, the
    // decoder is left as it was.
    const auto pick = [&](decoder& d, AVMediaType type) {
        const int best = av_find_best_stream(file, type, -1, -1, nullptr, 0);
        std::vector<int> candidates;
        if (best >= 0) {
            candidates.push_back(best);
        }
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            if (static_cast<int>(i) != best && file->streams[i]->codecpar->codec_type == type) {
                candidates.push_back(static_cast<int>(i));
            }
        }
        for (const int index : candidates) {
            // A cover picture is no video.
            if ((file->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 &&
                reader->open_decoder(d, index)) {
                return;
            }
        }
    };
    if (want_video) {
        pick(reader->video_, AVMEDIA_TYPE_VIDEO);
    }
    if (want_audio) {
        pick(reader->audio_, AVMEDIA_TYPE_AUDIO);
    }
    if (reader->video_.index < 0 && reader->audio_.index < 0) {
        error = AVERROR_STREAM_NOT_FOUND;
        return {};
    }
    // Discarding lets the demuxer drop the other streams' packets, and next() ignores any that
    // still arrive.
    for (unsigned i = 0; i < file->nb_streams; ++i) {
        const int index = static_cast<int>(i);
        if (index != reader->video_.index && index != reader->audio_.index) {
            file->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    if (reader->video_.index >= 0) {
        const Vastrel::display_turn turn = display_turn_of(*file->streams[reader->video_.index]);
        if (!turn.upright()) {
            reader->turner_ =
                std::make_unique<Vastrel::picture_turner>(turn, settings::scale_flags);
        }
    }
    reader->describe_streams();
    error = 0;
    return reader;
}

// On any failure d is left untouched, so pick() can go on to the next candidate. A thread_count of
// 0 lets libavcodec choose the number of threads.
bool media_reader::open_decoder(decoder& d, int index) {
    const AVStream* stream = format_->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        return false;
    }
    codec_context_ptr context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) {
        return false;
    }
    context->pkt_timebase = stream->time_base;
    context->thread_count = 0;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return false;
    }
    d.index = index;
    d.context = std::move(context);
    d.time_base = stream->time_base;
    return true;
}

// Every stream is described, discarded ones included, with its index as id. Width, height and
// pixel aspect are swapped when the turn swaps axes, so they describe the picture as shown.
void media_reader::describe_streams() {
    AVFormatContext* file = format_.get();
    for (unsigned i = 0; i < file->nb_streams; ++i) {
        AVStream* stream = file->streams[i];
        const AVCodecParameters& codec = *stream->codecpar;
        StreamDescription description{};
        description.id = static_cast<std::int32_t>(i);
        if (codec.codec_type == AVMEDIA_TYPE_VIDEO) {
            description.kind = StreamKind::video;
            description.width = static_cast<std::uint32_t>(std::max(codec.width, 0));
            description.height = static_cast<std::uint32_t>(std::max(codec.height, 0));
            const AVRational rate =
                valid(stream->avg_frame_rate) ? stream->avg_frame_rate : stream->r_frame_rate;
            if (valid(rate)) {
                description.frame_rate_numerator = static_cast<std::uint32_t>(rate.num);
                description.frame_rate_denominator = static_cast<std::uint32_t>(rate.den);
            }
            AVRational aspect = av_guess_sample_aspect_ratio(file, stream, nullptr);
            if (display_turn_of(*stream).swap_axes) {
                std::swap(description.width, description.height);
                std::swap(aspect.num, aspect.den);
            }
            int numerator = 0;
            int denominator = 0;
            // The ratio is reduced to terms of at most 65535, then packed as numerator in the high
            // 16 bits and denominator in the low 16. For example, 16:11 gives (16 << 16) | 11 =
            // 1048587.
            if (valid(aspect) &&
                av_reduce(&numerator, &denominator, aspect.num, aspect.den, 0xFFFF) >= 0 &&
                numerator > 0 && denominator > 0) {
                description.pixel_aspect = static_cast<std::uint32_t>(numerator) << 16 |
                                           static_cast<std::uint32_t>(denominator);
            }
        } else if (codec.codec_type == AVMEDIA_TYPE_AUDIO) {
            description.kind = StreamKind::audio;
            description.sample_rate = static_cast<std::uint32_t>(std::max(codec.sample_rate, 0));
            description.channels =
                static_cast<std::uint32_t>(std::max(codec.ch_layout.nb_channels, 0));
        } else {
            description.kind = StreamKind::other;
        }
        streams_.push_back(description);
    }

    // start_ is subtracted from each frame time and added back when seeking, so the file's first
    // moment is time 0.
    if (file->start_time != AV_NOPTS_VALUE) {
        start_ = av_rescale_q(file->start_time, AV_TIME_BASE_Q, interface_time_base);
    }
    // The file's duration is in microseconds, so dividing by 1000 gives milliseconds. Without it,
    // the longest stream duration is used.
    if (file->duration != AV_NOPTS_VALUE) {
        duration_ms_ = clamp_to_u32(file->duration / 1000);
    } else {
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            const AVStream* stream = file->streams[i];
            if (stream->duration != AV_NOPTS_VALUE) {
                duration_ms_ = std::max(
                    duration_ms_,
                    clamp_to_u32(av_rescale_q(stream->duration, stream->time_base, {1, 1000})));
            }
        }
    }
    if (video_.index >= 0) {
        const AVStream* stream = file->streams[video_.index];
        const AVRational rate =
            valid(stream->avg_frame_rate) ? stream->avg_frame_rate : stream->r_frame_rate;
        if (valid(rate)) {
            // A rate of 30000/1001 gives 10,000,000 * 1001 / 30000, rounded to 333,667 ticks per
            // frame.
            frame_interval_ = av_rescale(interface_time_base.den, rate.den, rate.num);
        }
    }
}

// 1500 ms becomes target 15,000,000. Clearing flushed lets the file's end drain the decoders
// again. next_time gives frames without a stamp the target as their time.
bool media_reader::seek(std::uint32_t ms) {
    const std::int64_t target = std::int64_t{ms} * 10000;
    if (!seek_to_keyframe_before(target)) {
        return false;
    }
    for (decoder* d : {&video_, &audio_}) {
        if (d->context) {
            avcodec_flush_buffers(d->context.get());
            d->flushed = false;
            d->next_time = target;
        }
    }
    skip_before_ = target;
    end_of_file_ = false;
    return true;
}

bool media_reader::seek_to_keyframe_before(std::int64_t target) {
    // A file without an index (MPEG-TS) is sought by time and lands about
    // there, often inside a group of pictures that cannot be decoded from
    // there: earlier places are tried, each twice as far back, until the
    // first keyframe read comes by the target. Such a seek lands loosely,
    // so a place before the file's start is asked for, not the start. A
    // video without such a keyframe within max_keyframe_search is decoded
    // from the target on.
    for (std::int64_t back = 0; back <= max_keyframe_search;
         back = back == 0 ? keyframe_search_step : 2 * back) {
        // back runs 0, 1, 2, 4, 8, 16 and 32 s; the next step, 64 s, passes max_keyframe_search.
        // If an earlier seek fails the plain target is used; if the target itself fails, the seek
        // fails.
        const std::int64_t place = target - back;
        if (!seek_file(place)) {
            return back == 0 ? false : seek_file(target);
        }
        if (video_.index < 0) {
            return true;
        }
        // keyframe_by has read packets past the landing point, so the same place is sought again
        // before decoding starts.
        if (keyframe_by(target)) {
            return seek_file(place);
        }
        // When the place is already before the file's start, going further back gains nothing.
        if (place < 0) {
            break;
        }
    }
    return seek_file(target);
}

// Seeks over any stream (-1), with position as the upper bound and no lower bound, so libavformat
// lands at or before it.
bool media_reader::seek_file(std::int64_t target) {
    const std::int64_t position =
        av_rescale_q(target + start_, interface_time_base, AV_TIME_BASE_Q);
    return avformat_seek_file(format_.get(), -1, std::numeric_limits<std::int64_t>::min(), position,
                              position, 0) >= 0;
}

// Reads until the first video packet that has a time. Returns true if that packet is a keyframe no
// later than target, false if it lies past target or the file ends. Audio packets and packets
// without a stamp are passed over.
bool media_reader::keyframe_by(std::int64_t target) {
    for (;;) {
        if (av_read_frame(format_.get(), packet_.get()) < 0) {
            return false;
        }
        const AVPacket& packet = *packet_;
        const std::int64_t stamp = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        const bool video = packet.stream_index == video_.index && stamp != AV_NOPTS_VALUE;
        const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
        const std::int64_t time =
            video ? av_rescale_q(stamp, video_.time_base, interface_time_base) - start_ : 0;
        av_packet_unref(packet_.get());
        if (video && time > target) {
            return false;
        }
        if (video && key) {
            return true;
        }
    }
}

// Each round takes every frame both decoders hold, video first, before reading another packet. At
// the end each decoder is flushed once and drained; false comes only when both are flushed and
// empty.
bool media_reader::next(decoded_frame& out) {
    for (;;) {
        for (decoder* d : {&video_, &audio_}) {
            while (d->context && receive(*d, out)) {
                if (!skipped(out)) {
                    return true;
                }
            }
        }
        if (end_of_file_) {
            bool flushing = false;
            for (decoder* d : {&video_, &audio_}) {
                if (d->context && !d->flushed) {
                    flush(*d);
                    flushing = true;
                }
            }
            if (!flushing) {
                return false;
            }
            continue;
        }
        const int read = av_read_frame(format_.get(), packet_.get());
        if (read < 0) {
            // The end, or a read error: either way nothing more comes.
            end_of_file_ = true;
            continue;
        }
        decoder* d = packet_->stream_index == video_.index   ? &video_
                     : packet_->stream_index == audio_.index ? &audio_
                                                             : nullptr;
        if (d != nullptr && d->context) {
            // A packet the decoder refuses is left out, as ffmpeg leaves it.
            avcodec_send_packet(d->context.get(), packet_.get());
        }
        av_packet_unref(packet_.get());
    }
}

// Each attempt allocates a fresh frame and releases the one before it, so a frame the turner
// rejects is dropped.
bool media_reader::receive(decoder& d, decoded_frame& out) {
    const bool video = &d == &video_;
    Vastrel::av_frame_ptr frame;
    for (;;) {
        frame.reset(av_frame_alloc());
        if (!frame || avcodec_receive_frame(d.context.get(), frame.get()) < 0) {
            return false;
        }
        if (!video || !turner_) {
            break;
        }
        // A picture that cannot be turned is left out, as a damaged one.
        if (Vastrel::av_frame_ptr turned = (*turner_)(*frame)) {
            frame = std::move(turned);
            break;
        }
    }
    const std::int64_t stamp = frame->best_effort_timestamp;
    // A frame without a stamp takes the time predicted from the frame before it.
    const std::int64_t time = stamp == AV_NOPTS_VALUE
                                  ? d.next_time
                                  : av_rescale_q(stamp, d.time_base, interface_time_base) - start_;
    // Predicts the next frame's time. Video adds one frame interval; audio adds its sample count
    // in ticks, so 1024 samples at 48000 Hz add about 213,333.
    if (video) {
        d.next_time = time + (frame_interval_ > 0 ? frame_interval_ : default_frame_interval);
    } else if (frame->sample_rate > 0) {
        d.next_time =
            time + av_rescale(frame->nb_samples, interface_time_base.den, frame->sample_rate);
    }
    out.frame = std::move(frame);
    out.video = video;
    out.time = time;
    return true;
}

// Nothing is dropped while skip_before_ is 0 or less. A video frame is dropped if it starts before
// the target. An audio frame is dropped only if it ends by the target, so a frame spanning the
// target is kept.
bool media_reader::skipped(const decoded_frame& frame) const {
    if (skip_before_ <= 0) {
        return false;
    }
    if (frame.video) {
        return frame.time < skip_before_;
    }
    const int rate = frame.frame->sample_rate;
    const std::int64_t end =
        frame.time +
        (rate > 0 ? av_rescale(frame.frame->nb_samples, interface_time_base.den, rate) : 0);
    return end <= skip_before_;
}

// A null packet puts the decoder into draining mode, so receive() gets its remaining frames and
// then fails.
void media_reader::flush(decoder& d) {
    avcodec_send_packet(d.context.get(), nullptr);
    d.flushed = true;
}

}  // namespace Quendle
