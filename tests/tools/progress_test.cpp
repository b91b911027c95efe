/*
 * Checks the progress text: elapsed_text gives tenths of a second below a minute, minutes and
 * seconds below an hour, then hours and minutes, while progress_line puts the task before a row
 * count, or while rendering the passes and host-thread rows, and the time.
 */
#include "progress.h"

#include <gtest/gtest.h>

namespace {

TEST(Progress_Line, ElapsedTimeReadsAsAPersonWouldSayIt) {
  EXPECT_EQ(lumbrix::elapsed_text(0.0), "0.0 s");
  EXPECT_EQ(lumbrix::elapsed_text(0.37), "0.3 s");
  // Cut, not rounded: the tenths never show a minute that has not begun.
  EXPECT_EQ(lumbrix::elapsed_text(59.96), "59.9 s");
  EXPECT_EQ(lumbrix::elapsed_text(60.0), "1 min 00 s");
  // 125.9 s is 2 min 5.9 s, so the seconds are cut to 5 and padded to 05.
  EXPECT_EQ(lumbrix::elapsed_text(125.9), "2 min 05 s");
  EXPECT_EQ(lumbrix::elapsed_text(3599.9), "59 min 59 s");
  EXPECT_EQ(lumbrix::elapsed_text(3600.0), "1 h 00 min");
  EXPECT_EQ(lumbrix::elapsed_text(2 * 3600 + 3 * 60 + 59), "2 h 03 min");
  // A clock that stepped back shows no negative time.
  EXPECT_EQ(lumbrix::elapsed_text(-0.5), "0.0 s");
}

TEST(Progress_Line, RowsCountToTheirTotalAndTheRenderCountsWhatItHasDone) {
  EXPECT_EQ(lumbrix::progress_line(
                {.doing = "writing out.png", .rows = 4096, .total_rows = 8000, .seconds = 10.25}),
            "writing out.png: 4096 of 8000 rows, 10.2 s");
  // With rendering set, the 99 of 99 rows do not show; passes and host_rows take their place.
  EXPECT_EQ(lumbrix::progress_line({.doing = "rendering",
                                    .rendering = true,
                                    .rows = 99,
                                    .total_rows = 99,
                                    .passes = 37,
                                    .host_rows = 5400,
                                    .seconds = 75.0}),
            "rendering: 37 parallel passes, 5400 rows on the host thread, 1 min 15 s");
}

}  // namespace
