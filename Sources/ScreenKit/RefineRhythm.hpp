#pragma once
// How long a new picture stays on screen before its first refinement. A refinement is a
// whole picture for the encoder, and a change captured while one is being encoded waits
// for it: while changes come in a rhythm (typing, a pointer over menus), refining between
// them delays the next change by that encode, for detail the next change covers up again.
// So the first refinement waits a tenth of a second after a change that follows a quiet
// spell, and while changes keep coming, a little longer than the longest of the last few
// gaps between them (at most `longest`). Later passes follow a tenth of a second apart.

#include <array>
#include <cstddef>

namespace screenkit {

class RefineRhythm {
  public:
    static constexpr double shortest = 0.1; // seconds
    static constexpr double longest = 0.75;
    // A gap longer than this is a quiet spell, no rhythm.
    static constexpr double rhythm = 1.0;
    static constexpr double margin = 1.25;

    // A new picture, `gap` seconds after the one before (negative or not a number: none).
    void picture(double gap);
    // Seconds of stillness before the first refinement of the newest picture.
    double firstRefinement() const;

  private:
    std::array<double, 4> gaps_{}; // the last gaps within a rhythm; 0 for none
    std::size_t next_ = 0;
};

} // namespace screenkit
