#pragma once

// Pictures as players show them: a video stream may be stored sideways,
// upside down or mirrored, with a display matrix that says how to show it.

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/vastrel/av_picture.hpp"
#include "platform/vastrel/av_scaler.hpp"

namespace Vastrel {

// One of the eight ways of laying a stored picture onto the shown one. The
// shown pixel (x, y) is the stored pixel (x, y), or (y, x) when the axes
// are swapped, each stored coordinate counted from its far end when its
// axis is reversed.
struct display_turn {
    bool swap_axes = false;
    bool reverse_x = false;  // stored columns, right to left
    bool reverse_y = false;  // stored rows, bottom to top

    bool upright() const { return !swap_axes && !reverse_x && !reverse_y; }
    bool operator==(const display_turn&) const = default;
};

// The turn of a display matrix as FFmpeg keeps it (nine 16.16 values; the
// stored point (p, q) is shown at (a p + c q, b p + d q) with a, b, c, d
// its values 0, 1, 3 and 4), to the nearest quarter turn. Upright for none.
display_turn turn_of_display_matrix(const std::int32_t* matrix);

// Turns decoded pictures of one stream upright. Pictures whose pixel layout
// cannot be turned as it is (palettes, packed subsampled chroma, chroma
// halved one way only when the axes swap) are first converted to planar
// 4:4:4. Not locked: one thread at a time.
class picture_turner {
  public:
    // `scale_flags`: the SWS_ algorithm of those conversions.
    picture_turner(display_turn turn, int scale_flags);

    const display_turn& turn() const { return turn_; }

    // The picture as shown, with the source's times and colour properties;
    // none when memory cannot be had or the format cannot be read.
    av_frame_ptr operator()(const AVFrame& frame);

  private:
    display_turn turn_;
    av_scaler scaler_;
};

}  // namespace Vastrel
