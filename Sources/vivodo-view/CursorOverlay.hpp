#pragma once
// Draws the cursor onto a picture of the video. Cursor positions and cursor images are in
// display pixels; the video may be smaller than the display, so both are scaled by the
// ratio of the video's size to the display's.

#include "CursorRecords.hpp"
#include "Picture.hpp"

namespace viewer {

struct DisplayScale {
    double x = 1; // video pixels per display pixel
    double y = 1;
};

// Blends the shape over the picture with its hot spot at the position; the parts that
// fall outside the picture are cut off. A hidden position draws nothing.
void drawCursor(Picture& picture, const CursorShape& shape, const CursorPosition& position,
                DisplayScale scale);

} // namespace viewer
