/*
 * Turns decoded frames to match a display_turn. picture_turner::operator() asks turnable whether
 * each plane of the frame's format is an array of whole pixels of one byte size. If it is,
 * turn_frame copies every plane through the turn_plane instance for that size. Otherwise av_scaler
 * first converts the frame to planar YUV444P, and that frame is turned. turn_of_display_matrix
 * reduces a display matrix to the nearest of the eight turns.
 */
#include "platform/vastrel/picture_turn.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace Vastrel {
namespace {

// Bytes of one pixel in each plane of a format whose planes are arrays of
// whole pixels.
struct plane_layout {
    int count = 0;
    int bytes[4] = {};
};

bool turnable(AVPixelFormat format, bool swap_axes, plane_layout& layout) {
    const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(format);
    // Palette, bit-packed, hardware and Bayer formats have no byte-addressed pixel per plane to
    // move.
    if (description == nullptr ||
        (description->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                               AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER)) != 0) {
        return false;
    }
    // Chroma halved one way only would have to be halved the other way.
    if (swap_axes && description->log2_chroma_w != description->log2_chroma_h) {
        return false;
    }
    const bool subsampled = description->log2_chroma_w != 0 || description->log2_chroma_h != 0;
    layout = {};
    for (int index = 0; index < description->nb_components; ++index) {
        const AVComponentDescriptor& component = description->comp[index];
        const bool chroma = index == 1 || index == 2;
        const bool chroma_plane = component.plane == 1 || component.plane == 2;
        // Halved chroma packed among full-size samples has no whole pixels.
        if (subsampled && chroma != chroma_plane) {
            return false;
        }
        // All components on one plane must share one step, the plane's bytes per pixel. For
        // example, RGB24 has three components of step 3 on plane 0, giving bytes[0] = 3 and count
        // 1.
        int& bytes = layout.bytes[component.plane];
        if (component.step <= 0 || (bytes != 0 && bytes != component.step)) {
            return false;
        }
        bytes = component.step;
        layout.count = std::max(layout.count, component.plane + 1);
    }
    // Fails when some plane holds no component, so no plane is left uncopied.
    return layout.count == av_pix_fmt_count_planes(format);
}

template <std::size_t Bytes>
void turn_plane(const std::uint8_t* source, std::ptrdiff_t source_pitch, int source_width,
                int source_height, std::uint8_t* target, std::ptrdiff_t target_pitch,
                const display_turn& turn) {
    // The target's dimensions swap with the axes: a 4×3 plane becomes 3×4, and target (x, y) reads
    // source (y, x), mirrored by the reverse flags. With reverse_y as well, target (0, 0) reads
    // source column 0, row 2.
    const int width = turn.swap_axes ? source_height : source_width;
    const int height = turn.swap_axes ? source_width : source_height;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = target + y * target_pitch;
        for (int x = 0; x < width; ++x) {
            int from_x = turn.swap_axes ? y : x;
            int from_y = turn.swap_axes ? x : y;
            if (turn.reverse_x) {
                from_x = source_width - 1 - from_x;
            }
            if (turn.reverse_y) {
                from_y = source_height - 1 - from_y;
            }
            // Bytes is a compile-time constant, so each memcpy is a fixed-size copy.
            std::memcpy(
                row + static_cast<std::ptrdiff_t>(x) * Bytes,
                source + from_y * source_pitch + static_cast<std::ptrdiff_t>(from_x) * Bytes,
                Bytes);
        }
    }
}

using plane_turner = void (*)(const std::uint8_t*, std::ptrdiff_t, int, int, std::uint8_t*,
                              std::ptrdiff_t, const display_turn&);

plane_turner turner_for(int bytes) {
    // Only these pixel sizes are handled; any other step gives nullptr, and turn_frame then
    // returns nothing.
    switch (bytes) {
        case 1:
            return turn_plane<1>;
        case 2:
            return turn_plane<2>;
        case 3:
            return turn_plane<3>;
        case 4:
            return turn_plane<4>;
        case 6:
            return turn_plane<6>;
        case 8:
            return turn_plane<8>;
        default:
            return nullptr;
    }
}

av_frame_ptr turn_frame(const AVFrame& frame, const display_turn& turn,
                        const plane_layout& layout) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
    const AVPixFmtDescriptor& description = *av_pix_fmt_desc_get(format);
    av_frame_ptr turned = allocate_av_frame(format, turn.swap_axes ? frame.height : frame.width,
                                            turn.swap_axes ? frame.width : frame.height);
    // av_frame_copy_props carries over the times, colour properties and side data of the source.
    if (!turned || av_frame_copy_props(turned.get(), &frame) < 0) {
        return {};
    }
    for (int plane = 0; plane < layout.count; ++plane) {
        const plane_turner turn_one = turner_for(layout.bytes[plane]);
        if (turn_one == nullptr) {
            return {};
        }
        // Only planes 1 and 2 are shrunk, rounding up: a width of 5 with log2_chroma_w 1 gives 3.
        // Planes 0 and 3 keep full size.
        const bool chroma = plane == 1 || plane == 2;
        const int width =
            chroma ? AV_CEIL_RSHIFT(frame.width, description.log2_chroma_w) : frame.width;
        const int height =
            chroma ? AV_CEIL_RSHIFT(frame.height, description.log2_chroma_h) : frame.height;
        turn_one(frame.data[plane], frame.linesize[plane], width, height, turned->data[plane],
                 turned->linesize[plane], turn);
    }
    // A pixel w wide and h tall becomes h wide and w tall, so the sample aspect ratio is inverted,
    // e.g. 4:3 becomes 3:4.
    if (turn.swap_axes) {
        turned->sample_aspect_ratio = {frame.sample_aspect_ratio.den,
                                       frame.sample_aspect_ratio.num};
    }
    return turned;
}

}  // namespace

display_turn turn_of_display_matrix(const std::int32_t* matrix) {
    if (matrix == nullptr) {
        return {};
    }
    // Widening to 64 bits keeps std::abs and the sums from overflowing on values near INT32_MIN.
    const std::int64_t a = matrix[0];
    const std::int64_t b = matrix[1];
    const std::int64_t c = matrix[3];
    const std::int64_t d = matrix[4];
    display_turn turn;
    // The axes swap when the off-diagonal terms outweigh the diagonal. A quarter turn with a = d =
    // 0, b = 65536 and c = -65536 shows (p, q) at (-q, p), giving swap_axes true, reverse_x false
    // and reverse_y true.
    turn.swap_axes = std::abs(b) + std::abs(c) > std::abs(a) + std::abs(d);
    turn.reverse_x = turn.swap_axes ? b < 0 : a < 0;
    turn.reverse_y = turn.swap_axes ? c < 0 : d < 0;
    return turn;
}

picture_turner::picture_turner(display_turn turn, int scale_flags)
    : turn_(turn), scaler_(scale_flags) {}

av_frame_ptr picture_turner::operator()(const AVFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0) {
        return {};
    }
    plane_layout layout;
    if (turnable(static_cast<AVPixelFormat>(frame.format), turn_.swap_axes, layout)) {
        return turn_frame(frame, turn_, layout);
    }
    // YUV444P has no subsampling, so it passes turnable whether or not the axes swap.
    av_frame_ptr planar = allocate_av_frame(AV_PIX_FMT_YUV444P, frame.width, frame.height);
    if (!planar || av_frame_copy_props(planar.get(), &frame) < 0) {
        return {};
    }
    // Full range is kept; any other range, unspecified included, is marked limited (MPEG) for the
    // conversion.
    planar->color_range =
        frame.color_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (!scaler_.scale(frame, *planar) || !turnable(AV_PIX_FMT_YUV444P, turn_.swap_axes, layout)) {
        return {};
    }
    return turn_frame(*planar, turn_, layout);
}

}  // namespace Vastrel
