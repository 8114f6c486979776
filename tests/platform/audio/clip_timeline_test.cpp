/*
 * Checks ClipTimeline, which ties a clip's media frames to a stream's output frames. plan() picks
 * the output frame the clip should be heard on, and place() then fixes it on the frame that
 * writing actually reached. wrote(), fellBehind() and end() follow its progress, and unplace()
 * with replan() move it to a new stream. position() says which media frame is heard on an output
 * frame at each stage. The two helpers plan with no lead and nothing written, so plannedOut starts
 * exactly on the frame passed in.
 */
#include "platform/audio/clip_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tevano::testing {
namespace {

// Planned on output frame `planned` (heard there, nothing written), from media frame `from`.
ClipTimeline plannedOn(std::int64_t planned, std::int64_t from = 0, bool keepsTime = false) {
  ClipTimeline timeline(from);
  // With lead and written both 0, plan() leaves plannedOut on `planned` and does not move a seek's
  // start, so the cases below begin from exact numbers.
  timeline.plan(planned, 0, 0, keepsTime);
  return timeline;
}

// Placed on output frame `out` from media frame `from`, nothing written yet.
ClipTimeline placedOn(std::int64_t out, std::int64_t from = 0) {
  ClipTimeline timeline = plannedOn(out, from);
  // 4096 queued samples are more than any case needs, so the clip is placed on `out` at once with
  // nothing dropped.
  timeline.place(out, from, 4096);
  return timeline;
}

TEST(ClipTimeline, APlayIsPlannedItsLeadAfterTheHeardFrameNeverOnAWrittenOne) {
  struct Case {
    const char* name;
    std::int64_t from, heard, lead, written;
    bool keepsTime;
    std::int64_t plannedOut, startsFrom;
  };
  // plannedOut is the later of heard + lead and written: 1000 + 14400 = 15400 beats 12520, while
  // 1000 + 100 = 1100 loses to 5000. A seek also moves its start on by plannedOut - heard (48000 +
  // 14400 = 62400, 48000 + 4000 = 52000), but a play keeps its start, and a negative start becomes
  // 0.
  const Case cases[] = {
      {"a play, its lead ahead", 0, 1000, 14400, 12520, false, 15400, 0},
      {"a play whose lead is already written", 0, 1000, 100, 5000, false, 5000, 0},
      {"a play from a position stays on it", 4800, 1000, 14400, 12520, false, 15400, 4800},
      {"a seek counts its lead on its target", 48000, 1000, 14400, 12520, true, 15400, 62400},
      {"a seek counts the written frames too", 48000, 1000, 100, 5000, true, 5000, 52000},
      {"a start before zero is zero", -5, 0, 10, 0, false, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipTimeline timeline(c.from);
    timeline.plan(c.heard, c.lead, c.written, c.keepsTime);
    EXPECT_EQ(timeline.plannedOut(), c.plannedOut);
    EXPECT_EQ(timeline.from(), c.startsFrom);
    EXPECT_EQ(timeline.keepsTime(), c.keepsTime);
    EXPECT_FALSE(timeline.placed());
  }
}

TEST(ClipTimeline, ItIsPlacedOnItsPlannedFrameOrTheNextToWriteAndALateSeekSkipsWhatItMissed) {
  struct Case {
    const char* name;
    bool keepsTime;
    std::int64_t from, planned, written, first, queued;
    std::int64_t dropped;
    std::optional<std::int64_t> outStart;
    std::int64_t heardThereFrom;  // the position at its start, or where it will start from
  };
  // A late clip starts on `written`. A play still starts from its first frame, while a seek drops
  // the 1300 - 1000 = 300 frames it missed. With only 100 queued, place() drops those 100 and
  // leaves the clip unplaced, with plannedOut moved to 1100 and from already on 5300.
  const Case cases[] = {
      {"a play on time", false, 0, 1000, 800, 0, 4096, 0, 1000, 0},
      {"a late play starts on the next frame, from its start", false, 0, 1000, 1300, 0, 4096, 0,
       1300, 0},
      {"a play from a position", false, 4800, 1000, 500, 4800, 4096, 0, 1000, 4800},
      {"a seek on time", true, 5000, 1000, 900, 5000, 4096, 0, 1000, 5000},
      {"a late seek", true, 5000, 1000, 1300, 5000, 4096, 300, 1300, 5300},
      {"a seek later than its samples waits", true, 5000, 1000, 1300, 5000, 100, 100, std::nullopt,
       5300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipTimeline timeline = plannedOn(c.planned, c.from, c.keepsTime);
    EXPECT_EQ(timeline.place(c.written, c.first, c.queued), c.dropped);
    EXPECT_EQ(timeline.outStart(), c.outStart);
    // Only a placed clip has an outStart; an unplaced one is checked through from() and the
    // plannedOut that its drops pushed forward.
    if (c.outStart) {
      EXPECT_EQ(timeline.position(*c.outStart), c.heardThereFrom);
    } else {
      EXPECT_EQ(timeline.from(), c.heardThereFrom);
      EXPECT_EQ(timeline.plannedOut(), c.planned + c.dropped);
    }
  }
}

TEST(ClipTimeline, PositionsAreTheMediaFrameHeardNeverPastWhatWasWritten) {
  struct Case {
    const char* name;
    std::int64_t heard, position;
  };
  // Placed on output frame 1000 from media frame 4800, 500 frames written.
  ClipTimeline placed = placedOn(1000, 4800);
  placed.wrote(500);
  // position is from + (heard - start), held between 0 and the 500 written frames: 1300 gives 4800
  // + 300 = 5100, and anything from 1500 on stays at 5300.
  const Case cases[] = {
      {"before its start", 200, 4800},
      {"at its start", 1000, 4800},
      {"on its way", 1300, 5100},
      {"at its last written frame", 1500, 5300},
      {"past it", 2000, 5300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placed.position(c.heard), c.position);
  }
}

TEST(ClipTimeline, BeforeItIsPlacedASeekCountsOnFromItsTargetAndAPlayStaysAtItsStart) {
  struct Case {
    const char* name;
    bool keepsTime;
    std::int64_t heard, position;
  };
  // Unplaced on 1000 from 5000, a seek counts back from its target by the frames still to come:
  // 400 is 600 early, giving 4400, and -10000 would give -6000, which is held at 0. A play reports
  // 5000 throughout.
  const Case cases[] = {
      {"a play", false, 400, 5000},
      {"a seek, 600 frames before it lands", true, 400, 4400},
      {"a seek, when it was to land", true, 1000, 5000},
      {"a seek, never before zero", true, -10000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plannedOn(1000, 5000, c.keepsTime).position(c.heard), c.position);
  }
}

TEST(ClipTimeline, ASourceThatFellBehindGoesOnWhereItWouldBeByThen) {
  ClipTimeline timeline = placedOn(1000);
  timeline.wrote(200);
  timeline.fellBehind(300);  // frames 1200 to 1499 were silence in its place
  // The 300 frames of silence count as if played: 200 written + 300 behind = 500. It holds there
  // at 1600, since nothing more was written.
  EXPECT_EQ(timeline.position(1500), 500);
  EXPECT_EQ(timeline.position(1600), 500);
  // Its next samples are skipped for that silence, then written on.
  EXPECT_EQ(timeline.skipBehind(120), 120);
  EXPECT_EQ(timeline.behind(), 180);
  // skipBehind() takes at most what is still owed: 120 of the 300, then the remaining 180 of the
  // 400 asked, then none.
  EXPECT_EQ(timeline.skipBehind(400), 180);
  EXPECT_EQ(timeline.behind(), 0);
  EXPECT_EQ(timeline.skipBehind(400), 0);
  timeline.wrote(100);
  // Once the debt is paid, new frames add on: 200 + 300 + 100 = 600.
  EXPECT_EQ(timeline.position(1600), 600);
}

TEST(ClipTimeline, TheFramesBeforeItsStartAreTheSourceSoundingBeforeIt) {
  struct Case {
    const char* name;
    bool placed;
    std::int64_t written, count, before;
    bool owns;
    std::int64_t queued, suppliedTo;
  };
  // Planned, or placed, on output frame 1000.
  const Case cases[] = {
      {"not placed: all of them, up to its planned frame", false, 800, 500, 500, false, 99, 1000},
      {"placed: those up to its start", true, 800, 500, 200, false, 300, 1300},
      {"placed, a span short of its start", true, 800, 100, 100, false, 300, 1300},
      {"placed, at its start", true, 1000, 500, 0, true, 300, 1300},
      {"placed, on its way", true, 1200, 500, 0, true, 300, 1500},
  };
  // before() counts the frames of a span of `count` from `written` that come ahead of the start:
  // 1000 - 800 = 200 of 500, all 100 of a shorter span, and none from 1000 on. While unplaced, the
  // whole span counts. suppliedTo() is the later of written and the start, plus queued (1000 +
  // 300, 1200 + 300); while unplaced it is the planned frame alone, whatever is queued.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipTimeline timeline = c.placed ? placedOn(1000) : plannedOn(1000);
    EXPECT_EQ(timeline.before(c.written, c.count), c.before);
    EXPECT_EQ(timeline.owns(c.written), c.owns);
    EXPECT_EQ(timeline.suppliedTo(c.written, c.queued), c.suppliedTo);
  }
}

TEST(ClipTimeline, ItsStartAndEndAreHeardOnTheirFramesAndANewStreamUnplacesIt) {
  ClipTimeline timeline = placedOn(1000);
  EXPECT_FALSE(timeline.startHeard(999));
  EXPECT_TRUE(timeline.startHeard(1000));
  // Until end() is called, no frame hears the end.
  EXPECT_FALSE(timeline.endHeard(100000));
  timeline.wrote(4000);
  timeline.end(5000);  // its last sample was written on frame 4999
  EXPECT_EQ(timeline.outEnd(), 5000);
  // endHeard() turns true only on outEnd itself, one frame after the last written sample.
  EXPECT_FALSE(timeline.endHeard(4999));
  EXPECT_TRUE(timeline.endHeard(5000));
  timeline.unplace();
  EXPECT_FALSE(timeline.placed());
  EXPECT_FALSE(timeline.ended());
  EXPECT_EQ(timeline.position(0), 4000);  // where it had come to
  // Planned again on the stream's next frame, or later.
  timeline.replan(timeline.plannedOut(), 200);
  EXPECT_EQ(timeline.plannedOut(), 1000);
  timeline.replan(timeline.plannedOut(), 1200);
  EXPECT_EQ(timeline.plannedOut(), 1200);
}

}  // namespace
}  // namespace tevano::testing
