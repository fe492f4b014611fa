// Pictures turned as their display matrix says, in the pixel layouts that
// decoders give.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/vastrel/av_picture.hpp"
#include "platform/vastrel/av_scaler.hpp"
#include "platform/vastrel/picture_turn.hpp"

namespace {

using Vastrel::av_frame_ptr;

using rgb = std::array<int, 3>;
// near() accepts each channel within 12 of these colours, which leaves room for rounding in the
// YUV round trips.
constexpr rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};

// Wider than high, so a quarter turn also shows as swapped width and height; the quadrant borders
// at x 16 and y 8 are even, so 2x2 chroma blocks never straddle them.
constexpr int stored_width = 32;
constexpr int stored_height = 16;

// The stored picture: red, green / blue, white quadrants.
av_frame_ptr quadrants() {
    // RGB24 keeps three bytes per pixel in data[0], with rows linesize apart, so the index is y
    // times linesize plus x times 3 plus the channel.
    av_frame_ptr picture =
        Vastrel::allocate_av_frame(AV_PIX_FMT_RGB24, stored_width, stored_height);
    for (int y = 0; y < stored_height; ++y) {
        for (int x = 0; x < stored_width; ++x) {
            const bool right = x >= stored_width / 2;
            const rgb& colour =
                y < stored_height / 2 ? (right ? green : red) : (right ? white : blue);
            for (int i = 0; i < 3; ++i) {
                picture->data[0][y * picture->linesize[0] + x * 3 + i] =
                    static_cast<std::uint8_t>(colour[static_cast<std::size_t>(i)]);
            }
        }
    }
    picture->color_range = AVCOL_RANGE_JPEG;
    // The test checks that a quarter turn swaps 16/15 to 15/16 and that pts 1234 survives the
    // turn.
    picture->sample_aspect_ratio = {16, 15};
    picture->pts = 1234;
    return picture;
}

// Converts by point scaling and returns an empty pointer on failure, which the ASSERT_TRUE calls
// catch.
av_frame_ptr converted(const AVFrame& from, AVPixelFormat format) {
    av_frame_ptr to = Vastrel::allocate_av_frame(format, from.width, from.height);
    // Set before scaling, and again after av_frame_copy_props, which copies the source's colour
    // range over it.
    to->color_range = format == AV_PIX_FMT_RGB24 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    Vastrel::av_scaler scaler(SWS_POINT);
    if (!scaler.scale(from, *to)) {
        return {};
    }
    // Carries pts and the sample aspect ratio over from the source frame.
    av_frame_copy_props(to.get(), &from);
    to->color_range = format == AV_PIX_FMT_RGB24 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    return to;
}

::testing::AssertionResult near(const AVFrame& picture, int x, int y, const rgb& expected) {
    // Reads the first three bytes of the pixel, so it is only meaningful for RGB24 frames; shown
    // is always RGB24.
    const std::uint8_t* pixel = picture.data[0] + y * picture.linesize[0] + x * 3;
    for (int i = 0; i < 3; ++i) {
        if (std::abs(pixel[i] - expected[static_cast<std::size_t>(i)]) > 12) {
            return ::testing::AssertionFailure()
                   << "pixel (" << x << ", " << y << ") is " << int{pixel[0]} << ","
                   << int{pixel[1]} << "," << int{pixel[2]};
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(PictureTurn, EachDisplayMatrixShowsItsTurnInEveryLayout) {
    // Display-matrix entries are 16.16 fixed point, so 1.0 is 65536; in "rotate 88", 2287 is about
    // cos 88° (0.0349) times 65536.
    constexpr std::int32_t one = 1 << 16;
    const struct {
        std::string name;
        std::int32_t a, b, c, d;  // of the matrix, as FFmpeg lays them out
        // The shown corners: top left, top right, bottom left, bottom right.
        rgb top_left, top_right, bottom_left, bottom_right;
    } cases[] = {
        {"upright", one, 0, 0, one, red, green, blue, white},
        // As ffmpeg writes them for "rotate" 90, 180 and 270, and shows them.
        {"rotate 90", 0, -one, one, 0, green, white, red, blue},
        {"rotate 180", -one, 0, 0, -one, white, blue, green, red},
        {"rotate 270", 0, one, -one, 0, blue, red, white, green},
        {"mirrored", -one, 0, 0, one, green, red, white, blue},
        {"upside down", one, 0, 0, -one, blue, white, red, green},
        {"transposed", 0, one, one, 0, red, blue, green, white},
        {"transposed the other way", 0, -one, -one, 0, white, green, blue, red},
        // Not quite a quarter turn: the nearest one.
        {"rotate 88", 2287, -65496, 65496, 2287, green, white, red, blue},
    };
    // Covers planar, semi-planar, packed, 10-bit, 4:2:2, full-range 4:4:4 and grey layouts.
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P,     AV_PIX_FMT_NV12,    AV_PIX_FMT_RGB24,
                                     AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUYV422,
                                     AV_PIX_FMT_YUVJ444P,    AV_PIX_FMT_GRAY8};
    const av_frame_ptr stored = quadrants();
    for (const auto& c : cases) {
        // The third column is 2.30 fixed point, so 1 << 30 stands for 1.0.
        const std::int32_t matrix[9] = {c.a, c.b, 0, c.c, c.d, 0, 0, 0, 1 << 30};
        const Vastrel::display_turn turn = Vastrel::turn_of_display_matrix(matrix);
        for (const AVPixelFormat format : formats) {
            SCOPED_TRACE(c.name + " in " + av_get_pix_fmt_name(format));
            const av_frame_ptr decoded = converted(*stored, format);
            ASSERT_TRUE(decoded);
            Vastrel::picture_turner turner(turn, SWS_POINT);
            const av_frame_ptr turned = turner(*decoded);
            ASSERT_TRUE(turned);
            // Converted back to RGB24 so that the corner checks can read plain bytes.
            const av_frame_ptr shown = converted(*turned, AV_PIX_FMT_RGB24);
            ASSERT_TRUE(shown);
            const int width = shown->width;
            const int height = shown->height;
            EXPECT_EQ(width, turn.swap_axes ? stored_height : stored_width);
            EXPECT_EQ(height, turn.swap_axes ? stored_width : stored_height);
            EXPECT_EQ(turned->pts, 1234);
            // av_cmp_q gives 0 for equal ratios; when the axes swap, a pixel's width and height
            // trade places, so the ratio inverts.
            EXPECT_EQ(av_cmp_q(turned->sample_aspect_ratio,
                               turn.swap_axes ? AVRational{15, 16} : AVRational{16, 15}),
                      0);
            // GRAY8 drops chroma, so only the size, pts and aspect ratio checks apply to it.
            if (format == AV_PIX_FMT_GRAY8) {
                // Colours are gone; the turn is still there, in the shape.
                continue;
            }
            // Each corner is sampled two pixels in from both edges, well inside its quadrant.
            EXPECT_TRUE(near(*shown, 2, 2, c.top_left));
            EXPECT_TRUE(near(*shown, width - 3, 2, c.top_right));
            EXPECT_TRUE(near(*shown, 2, height - 3, c.bottom_left));
            EXPECT_TRUE(near(*shown, width - 3, height - 3, c.bottom_right));
        }
    }
    // A null matrix gives the upright turn.
    EXPECT_TRUE(Vastrel::turn_of_display_matrix(nullptr).upright());
}

}  // namespace
