/*
 * Tests MusicVm, which watches a venue's day programme through a fake audio source and keeps a
 * track selection and a manual queue over it. Each test drives the view-model on a virtual-time
 * TestLoop. startWatching begins a watch, and emit, fail and refuse push updates or errors through
 * the fake source. Draining or advancing the loop delivers them before the assertions. Small
 * builders turn track ids into one-hour windows, and results are joined into compact strings so
 * failures read as text. The tests cover selection and queue order, failures with their retries,
 * permission, the weekday, the midnight rollover and dispose.
 */
#include "app/vm/music_vm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_audio_source.h"
#include "support/test_loop.h"
#include "support/test_time_zones.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioSource;

// An empty title becomes "T " plus the id, so track("A") is titled "T A". Every track lasts 3:00.
PlaylistMediaItem track(const std::string& id, const std::string& title = "") {
  return PlaylistMediaItem{
      .id = id, .title = title.empty() ? "T " + id : title, .duration = "3:00"};
}

// Every window lasts exactly one hour from startHour, so windowOf(9, ...) covers 09:00 to 10:00.
PlaylistSegment windowOf(int startHour, std::vector<PlaylistMediaItem> tracks) {
  return PlaylistSegment{
      .start = std::chrono::hours(startHour), .duration = 1h, .tracks = std::move(tracks)};
}

PlaylistSegment window(int startHour, const std::vector<std::string>& ids) {
  std::vector<PlaylistMediaItem> tracks;
  for (const auto& id : ids) tracks.push_back(track(id));
  return windowOf(startHour, std::move(tracks));
}

// Every successful update carries one announcement at 10:00 and the plan id plan-1, so tests can
// check whether these survive or are cleared.
PlaybackStateUpdate programme(std::vector<PlaylistSegment> segments, bool canChange = true) {
  return PlaybackStateUpdate::success(
      std::move(segments), {ResolvedScheduledAnnouncement{.fireTime = 10h, .item = track("ann")}},
      "plan-1", canChange);
}

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  // A comma goes before every id except the first: {"A","B"} gives "A,B", and an empty list gives
  // "".
  for (const auto& id : ids) text += (text.empty() ? "" : ",") + id;
  return text;
}

std::string idsOf(const std::vector<PlaylistMediaItem>& tracks) {
  std::vector<std::string> ids;
  for (const auto& t : tracks) ids.push_back(t.id);
  return joined(ids);
}

// "09:[A,B] 10:[C]"
std::string describe(const std::vector<PlaylistSegment>& segments) {
  // The hour is the start truncated to whole hours and printed without padding, so a 9h start
  // prints as 9.
  std::string text;
  for (const auto& segment : segments) {
    if (!text.empty()) text += " ";
    text += std::to_string(std::chrono::duration_cast<std::chrono::hours>(segment.start).count()) +
            ":[" + idsOf(segment.tracks) + "]";
  }
  return text;
}

// A loop, the fake adapter and a view-model with a notification count. Table cases build one
// each, so no state leaks from case to case.
struct Harness {
  TestLoop loop;
  std::shared_ptr<FakeAudioSource> source = std::make_shared<FakeAudioSource>();
  // The view-model shares the fake source, so the harness can emit into and fail the stream the
  // view-model subscribes to.
  std::shared_ptr<MusicVm> vm = std::make_shared<MusicVm>(source);
  Venue venue{.code = "K1",
              .userId = "u1",
              .branchId = "b1",
              .branchName = "Merkez",
              .canChangePlaylistSongs = true};
  int notifications = 0;

  // The start instant sets the loop's virtual clock, which the weekday test shifts by whole days.
  explicit Harness(Instant start = TestLoop::defaultStart()) : loop(start) {
    vm->addListener([this] { ++notifications; });
  }
  // Copying is deleted because the listener added in the constructor captures this.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void startWatching() {
    // The returned handle is detached and the loop drained, so the subscription is in place before
    // the caller continues.
    vm->watch(venue).detach();
    loop.runUntilIdle();
  }
  void emit(const PlaybackStateUpdate& update) {
    source->emitPlaybackState(update);
    loop.runUntilIdle();
  }
  void fail(std::exception_ptr failure) {
    source->failPlaybackState(std::move(failure));
    loop.runUntilIdle();
  }
  // The Listen refused as a whole: the stream fails and ends.
  void refuse() {
    // Unlike fail, this ends the stream, which is what triggers the timed re-watch tested further
    // down.
    source->refusePlaybackState(std::make_exception_ptr(std::runtime_error("permission denied")));
    loop.runUntilIdle();
  }
  // The active ids are listed in the order the view-model keeps them, which is the queue order.
  std::string active() const { return joined(vm->activeTrackIds().values()); }
};

// The days the programme was asked for, readable in failure output.
std::vector<std::string> watchedDays(const FakeAudioSource& source) {
  // Each watched day is turned into text so that a mismatch prints readable dates.
  std::vector<std::string> days;
  for (const auto& day : source.watchedDays()) days.push_back(day.toString());
  return days;
}

std::string localMidnight(int year, int month, int day) {
  // The day is given as local midnight of that date, the form watchedDays records.
  return DateTime::local(year, month, day).toString();
}

// The fixture tests use the harness directly. The table tests build a fresh Harness per case
// instead.
class MusicVmTest : public ::testing::Test, public Harness {};

TEST_F(MusicVmTest, SelectionFollowsTheProgrammeAcrossEmissions) {
  startWatching();
  EXPECT_TRUE(vm->isLoading());
  emit(programme({window(9, {"A", "B"}), window(10, {"C"})}));
  EXPECT_FALSE(vm->isLoading());
  EXPECT_EQ(active(), "A,B,C");  // the first emission selects every track

  // A track is matched by id, so a freshly built track("B") stands for the emitted one.
  vm->toggle(track("B"));
  EXPECT_FALSE(vm->isActive(track("B")));
  emit(programme({window(9, {"A", "B"}), window(10, {"C", "D"})}));
  EXPECT_EQ(active(), "A,C,D");  // B stays deselected, D arrives selected

  emit(programme({window(9, {"A"}), window(10, {"D"})}));
  EXPECT_EQ(active(), "A,D");  // tracks gone from the programme leave the selection
  emit(programme({window(9, {"A", "B"}), window(10, {"D"})}));
  EXPECT_EQ(active(), "A,D,B");  // B came back as a new track

  // One at the watch, one per emission, one for the toggle.
  EXPECT_EQ(notifications, 1 + 4 + 1);
  // The plan id and the single announcement come from the last emission built by programme().
  EXPECT_EQ(vm->planId(), "plan-1");
  EXPECT_EQ(vm->announcements().size(), 1u);
}

TEST(MusicVm, AfterAFailureEveryTrackIsSelectedAgainAndTheManualOrderKeepsItsPlaces) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> fail;
    std::string message;
    bool keepsPermissionAndPlan;
  };
  // A not-ok update clears permission and plan, while thrown errors keep them. An
  // AudioSourceException shows its own message; any other exception shows the generic text.
  const std::vector<Case> cases = {
      {"not-ok update",
       [](Harness& h) { h.emit(PlaybackStateUpdate::failure("Bugün için plan yok.")); },
       "Bugün için plan yok.", false},
      {"backend error",
       [](Harness& h) {
         h.fail(std::make_exception_ptr(AudioSourceException("Sunucuya ulaşılamadı.")));
       },
       "Sunucuya ulaşılamadı.", true},
      {"other error",
       [](Harness& h) { h.fail(std::make_exception_ptr(TypeError("\"id\" is missing"))); },
       "Liste yüklenirken bir hata oluştu.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.startWatching();
    h.emit(programme({window(9, {"A", "B", "C"})}));
    // Moving index 2 to 0 gives C,A,B. Deselecting A then leaves B,C active, in queue order.
    h.vm->reorderManual(2, 0);
    h.vm->toggle(track("A"));
    ASSERT_EQ(idsOf(h.vm->manualTracks()), "C,A,B");
    ASSERT_EQ(h.active(), "B,C");
    const int before = h.notifications;

    // Each failure notifies once and empties every derived list. manualOrder is kept so that the
    // order can be reapplied.
    c.fail(h);
    EXPECT_EQ(h.notifications, before + 1);
    EXPECT_FALSE(h.vm->isLoading());
    EXPECT_EQ(h.vm->errorMessage(), c.message);
    EXPECT_TRUE(h.vm->segments().empty());
    EXPECT_TRUE(h.vm->announcements().empty());
    EXPECT_TRUE(h.vm->activeTrackIds().empty());
    EXPECT_TRUE(h.vm->manualTracks().empty());
    EXPECT_EQ(joined(h.vm->manualOrder()), "C,A,B");
    EXPECT_EQ(h.vm->canChangePlaylistSongs(), c.keepsPermissionAndPlan);
    EXPECT_EQ(h.vm->planId(), c.keepsPermissionAndPlan ? "plan-1" : "");

    // The selection was cleared, so the recovery emission selects all four tracks. D is appended
    // after the kept order C,A,B.
    h.emit(programme({window(9, {"A", "B", "C", "D"})}));
    EXPECT_FALSE(h.vm->errorMessage());
    EXPECT_EQ(h.active(), "A,B,C,D");
    EXPECT_EQ(idsOf(h.vm->manualTracks()), "C,A,B,D");
    EXPECT_EQ(h.source->activePlaybackStateListeners(), 1);  // an error does not end the watch
  }
}

TEST_F(MusicVmTest, ActiveSegmentsLeaveOutDeselectedTracksAndEmptyWindows) {
  startWatching();
  // A appears twice in the 9:00 window, and the 11:00 window has no tracks.
  emit(programme(
      {window(9, {"A", "B", "A"}), window(10, {"C"}), window(11, std::vector<std::string>{})}));
  // The empty 11:00 window is left out, while a repeated track keeps each of its places.
  EXPECT_EQ(describe(vm->activeSegments()), "9:[A,B,A] 10:[C]");
  EXPECT_EQ(idsOf(vm->dayTracks()), "A,B,A,C");

  vm->toggle(track("C"));
  EXPECT_EQ(describe(vm->activeSegments()), "9:[A,B,A]");
  vm->toggle(track("A"));
  // Deselecting A removes both of its occurrences, because the selection is by id.
  EXPECT_EQ(describe(vm->activeSegments()), "9:[B]");
  vm->toggle(track("B"));
  // With no active track left in any window, no window is returned at all.
  EXPECT_TRUE(vm->activeSegments().empty());
  vm->toggle(track("A"));
  const auto segments = vm->activeSegments();
  ASSERT_EQ(describe(segments), "9:[A,A]");
  // A narrowed window keeps its original one-hour duration.
  EXPECT_EQ(segments[0].duration, 1h);
  // The programme itself is never narrowed.
  EXPECT_EQ(describe(vm->segments()), "9:[A,B,A] 10:[C] 11:[]");
}

TEST_F(MusicVmTest, ARepeatedTrackShowsOnceInTheManualQueueAtItsFirstPlace) {
  startWatching();
  emit(programme({windowOf(9, {track("A"), track("B")}),
                  windowOf(10, {track("B"), track("C"), track("A", "A later")})}));
  EXPECT_EQ(idsOf(vm->dayTracks()), "A,B,B,C,A");
  EXPECT_EQ(joined(vm->manualOrder()), "A,B,B,C,A");  // appended once per occurrence
  const auto queue = vm->manualTracks();
  ASSERT_EQ(idsOf(queue), "A,B,C");
  EXPECT_EQ(queue[0].title, "A later");  // the place of the first, the last track's data
  EXPECT_EQ(describe(vm->activeSegments()), "9:[A,B] 10:[B,C,A]");

  vm->toggle(track("B"));
  EXPECT_EQ(describe(vm->activeSegments()), "9:[A] 10:[C,A]");

  // Index 2 of the deduplicated queue A,B,C moves to 0, giving C,A,B.
  vm->reorderManual(2, 0);
  EXPECT_EQ(joined(vm->manualOrder()), "C,A,B");  // repeats dropped before the move
  EXPECT_EQ(idsOf(vm->manualTracks()), "C,A,B");

  // A later emission keeps the order of the tracks that stay.
  emit(programme({window(9, {"A", "B", "E"}), window(10, {"C"})}));
  // E is new and goes last. C, A and B keep the order set by the move.
  EXPECT_EQ(idsOf(vm->manualTracks()), "C,A,B,E");
}

TEST(MusicVm, ReorderMovesAsADragReportsItAndIgnoresIndicesOutsideTheQueue) {
  struct Case {
    int from;
    int to;
    std::string order;
  };
  // With A,B,C,D, to counts places before the move. So 0 to 3 puts A before D, 0 to 4 puts it
  // last, and 1 to 2 leaves B where it was.
  const std::vector<Case> cases = {
      {0, 3, "B,C,A,D"},  {3, 0, "D,A,B,C"}, {1, 2, "A,B,C,D"}, {0, 4, "B,C,D,A"},
      {-1, 0, "A,B,C,D"}, {4, 0, "A,B,C,D"}, {0, 5, "A,B,C,D"}, {0, -1, "A,B,C,D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    Harness h;
    h.startWatching();
    h.emit(programme({window(9, {"A", "B", "C", "D"})}));
    const int before = h.notifications;
    // from must name an existing item (0 to 3), while to may also be 4, one past the end. Only
    // then does the move notify, exactly once, even for 1 to 2, which changes nothing.
    const bool inRange = c.from >= 0 && c.from < 4 && c.to >= 0 && c.to <= 4;
    h.vm->reorderManual(c.from, c.to);
    EXPECT_EQ(idsOf(h.vm->manualTracks()), c.order);
    EXPECT_EQ(joined(h.vm->manualOrder()), c.order);
    EXPECT_EQ(h.notifications - before, inRange ? 1 : 0);
  }
}

TEST_F(MusicVmTest, ReorderWithoutAQueueIsIgnored) {
  startWatching();
  emit(programme({window(9, {"A", "B"})}));
  fail(std::make_exception_ptr(AudioSourceException("Sunucuya ulaşılamadı.")));
  const int before = notifications;
  vm->reorderManual(0, 1);  // the list is empty while the programme is unavailable
  EXPECT_EQ(notifications, before);
  // The order from before the failure, A,B, is left as it was.
  EXPECT_EQ(joined(vm->manualOrder()), "A,B");
}

TEST_F(MusicVmTest, WithoutPermissionToggleAndReorderChangeNothingAndNotifyNobody) {
  venue.canChangePlaylistSongs = false;
  startWatching();
  EXPECT_FALSE(vm->canChangePlaylistSongs());
  // The update itself also forbids changes.
  emit(programme({window(9, {"A", "B", "C"})}, false));
  const int before = notifications;
  vm->toggle(track("A"));
  vm->reorderManual(0, 3);
  EXPECT_EQ(notifications, before);
  EXPECT_EQ(active(), "A,B,C");
  EXPECT_EQ(idsOf(vm->manualTracks()), "A,B,C");

  // The branch document's own flag replaces the venue's with the first emission.
  emit(programme({window(9, {"A", "B", "C"})}, true));
  vm->toggle(track("A"));
  // Now the toggle takes effect, so the permission came from the emission and not from the venue.
  EXPECT_EQ(active(), "B,C");
}

TEST_F(MusicVmTest, AWatchShowsLoadingWithThePreviousProgrammeInPlace) {
  startWatching();
  emit(programme({window(9, {"A", "B"})}, false));
  fail(std::make_exception_ptr(AudioSourceException("Sunucuya ulaşılamadı.")));
  emit(programme({window(9, {"A", "B"})}, false));
  const int before = notifications;

  // A new watch over the same venue, with a programme already on screen.
  vm->watch(venue).detach();
  // The loading state is notified synchronously, before the loop runs.
  EXPECT_EQ(notifications, before + 1);
  EXPECT_TRUE(vm->isLoading());
  EXPECT_FALSE(vm->errorMessage());
  EXPECT_TRUE(vm->canChangePlaylistSongs());  // the venue's flag until the next emission
  EXPECT_EQ(describe(vm->segments()), "9:[A,B]");
  loop.runUntilIdle();
  EXPECT_EQ(notifications, before + 1);  // subscribing notifies nobody
  // Two watches were made in all, but only one listener remains active.
  EXPECT_EQ(source->playbackStateWatches(), 2);
  EXPECT_EQ(source->activePlaybackStateListeners(), 1);
}

TEST(MusicVm, DayNameIsTheScheduleDatesTurkishWeekday) {
  const std::vector<std::string> names = {"Pazartesi", "Salı",      "Çarşamba", "Perşembe",
                                          "Cuma",      "Cumartesi", "Pazar"};
  // 2026-01-05 is a Monday; at 00:00 UTC the schedule clock reads 03:00 of the same date.
  for (int offset = 0; offset < 7; ++offset) {
    SCOPED_TRACE(names[static_cast<std::size_t>(offset)]);
    // Four days after the default start is the Monday named above. offset then steps one day at a
    // time.
    Harness h(TestLoop::defaultStart() + std::chrono::days(4 + offset));
    h.startWatching();
    EXPECT_EQ(h.vm->dayName(), names[static_cast<std::size_t>(offset)]);
    // The day is the schedule date at local midnight.
    EXPECT_EQ(h.vm->day(), DateTime::local(2026, 1, 5 + offset));
  }
}

TEST_F(MusicVmTest, BeforeTheFirstWatchTheDayIsThePcsLocalDay) {
  // 2026-01-01 00:00 UTC is Wednesday evening five hours west.
  ScopedLocalTimeZone zone(TimeZone::fixed(-5h));
  // A view-model that has never watched takes its day from the PC's own zone.
  auto fresh = std::make_shared<MusicVm>(source);
  EXPECT_EQ(fresh->dayName(), "Çarşamba");
  fresh->watch(venue).detach();
  loop.runUntilIdle();
  EXPECT_EQ(fresh->dayName(), "Perşembe");  // the schedule clock is already on Thursday
}

TEST(MusicVm, TheRolloverWatchesAgainOnceWhenTheScheduleDateChanges) {
  struct Case {
    const char* name;
    std::shared_ptr<const TimeZone> zone;
    Duration networkAheadOfPc;
  };
  const std::vector<Case> cases = {
      {"PC in UTC+3", TimeZone::fixed(3h), 0min},
      {"PC in central Europe", centralEuropeanZone(), 0min},
      {"PC five hours west, clock 10 minutes slow", TimeZone::fixed(-5h), 10min},
      {"PC in UTC+3, clock 10 minutes fast", TimeZone::fixed(3h), -10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLocalTimeZone zone(c.zone);
    Harness h;
    // A positive offset means the network's clock is ahead of the PC's. The rollover then comes
    // that much earlier in loop time.
    h.source->setServerTimeOffset(c.networkAheadOfPc);
    h.startWatching();
    ASSERT_EQ(watchedDays(*h.source), std::vector<std::string>{localMidnight(2026, 1, 1)});

    // Schedule midnight is 21:00 UTC on the network's clock.
    const Instant rollover = TestLoop::defaultStart() + 21h - c.networkAheadOfPc;
    h.loop.advanceTo(rollover - 1min);
    EXPECT_EQ(h.source->playbackStateWatches(), 1);
    // One minute past the rollover, the next day 2026-01-02 has been watched.
    h.loop.advanceTo(rollover + 1min);
    EXPECT_EQ(watchedDays(*h.source),
              (std::vector<std::string>{localMidnight(2026, 1, 1), localMidnight(2026, 1, 2)}));
    EXPECT_EQ(h.vm->dayName(), "Cuma");

    // Not again while the PC's own date differs from the schedule date.
    h.loop.advance(10h);
    EXPECT_EQ(h.source->playbackStateWatches(), 2);
    // The ten extra hours add neither a watch nor a server time read.
    EXPECT_EQ(h.source->serverTimeQueries(), 2);
    EXPECT_EQ(h.source->activePlaybackStateListeners(), 1);
  }
}

TEST_F(MusicVmTest, ARolloverKeepsTheSelectionAndShowsTheNewDayOnlyOnceItIsRead) {
  ScopedLocalTimeZone zone(TimeZone::fixed(3h));
  startWatching();
  emit(programme({window(9, {"A", "B", "C"})}));
  vm->toggle(track("B"));
  vm->reorderManual(2, 0);
  source->setDelay(5s);  // the schedule clock answers late
  // At 21:00 UTC the UTC+3 schedule clock reaches midnight. This starts a rollover whose time read
  // is still pending.
  loop.advanceTo(TestLoop::defaultStart() + 21h);
  EXPECT_TRUE(vm->isLoading());
  // Until the delayed read answers, the day stays Thursday and the old segments stay shown under
  // loading.
  EXPECT_EQ(vm->dayName(), "Perşembe");
  EXPECT_EQ(describe(vm->segments()), "9:[A,B,C]");

  loop.advance(5s);
  EXPECT_EQ(vm->dayName(), "Cuma");
  emit(programme({window(8, {"B", "D", "C"})}));
  // B stays deselected, C and D are selected, and the 8:00 window replaces the 9:00 one.
  EXPECT_EQ(active(), "C,D");
  // The queue keeps C before B as reordered. A leaves, and the new track D goes last.
  EXPECT_EQ(idsOf(vm->manualTracks()), "C,B,D");
}

TEST_F(MusicVmTest, OverlappingWatchesEndWithOneSubscriptionAndOneRolloverCheck) {
  // Every schedule clock read now takes 5 s, so the watches below overlap.
  source->setDelay(5s);
  vm->watch(venue).detach();
  loop.advance(2s);
  vm->watch(venue).detach();
  loop.advance(10s);
  // Two overlapping watches ended in a single subscription.
  EXPECT_EQ(source->playbackStateWatches(), 1);
  EXPECT_EQ(source->activePlaybackStateListeners(), 1);

  // Two more over a live subscription.
  vm->watch(venue).detach();
  loop.advance(1s);
  vm->watch(venue).detach();
  loop.advance(10s);
  // The two later watches together added one subscription, which replaced the live one.
  EXPECT_EQ(source->playbackStateWatches(), 2);
  EXPECT_EQ(source->activePlaybackStateListeners(), 1);

  const int before = notifications;
  emit(programme({window(9, {"A"})}));
  // One emission notifies once, so no stale subscription is still delivering.
  EXPECT_EQ(notifications, before + 1);

  source->setDelay(0s);
  loop.advanceTo(TestLoop::defaultStart() + 22h);
  EXPECT_EQ(source->playbackStateWatches(), 3);  // one rollover, not one per timer
}

TEST_F(MusicVmTest, AWatchThatResumesAfterDisposeNeitherSubscribesNorArmsTheCheck) {
  source->setDelay(5s);
  vm->watch(venue).detach();
  loop.advance(1s);
  // The view-model is disposed while the first clock read is still pending.
  vm->dispose();
  loop.advance(2 * 24h);
  EXPECT_EQ(source->playbackStateWatches(), 0);
  // The pending read is the only query. When it answered, the watch neither subscribed nor set up
  // a rollover check over two days.
  EXPECT_EQ(source->serverTimeQueries(), 1);
}

TEST_F(MusicVmTest, DisposeStopsTheSubscriptionAndTheRolloverCheck) {
  startWatching();
  emit(programme({window(9, {"A"})}));
  vm->dispose();
  loop.runUntilIdle();
  EXPECT_EQ(source->activePlaybackStateListeners(), 0);
  loop.advance(2 * 24h);
  // No rollover check runs in the two days after dispose.
  EXPECT_EQ(source->serverTimeQueries(), 1);
  vm->watch(venue).detach();
  loop.runUntilIdle();
  // A watch after dispose does not even read the clock.
  EXPECT_EQ(source->serverTimeQueries(), 1);
}

// A refused Listen ends its stream: nothing more would ever arrive on it. While the branch is
// registered the programme is watched again, 5 s after the refusal and twice as long after each
// further one up to 5 min, until a snapshot arrives; the error stays on the screen meanwhile.
TEST_F(MusicVmTest, AProgrammeStreamThatEndsWithAnErrorIsWatchedAgainUntilASnapshotArrives) {
  ScopedDebugLogCapture log;
  startWatching();
  emit(programme({window(9, {"A"})}));
  refuse();
  ASSERT_EQ(vm->errorMessage(), MusicVm::kGenericError);
  // Counts the watch made by startWatching.
  int watches = 1;
  // The pauses double from 5 s and then stay at 300 s, the 5 min cap.
  for (const Duration pause : {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}) {
    SCOPED_TRACE(pause.count());
    const int notified = notifications;
    // Just before the pause ends no new watch exists; 1 ms later exactly one does.
    loop.advance(pause - 1ms);
    EXPECT_EQ(source->playbackStateWatches(), watches);
    loop.advance(1ms);
    EXPECT_EQ(source->playbackStateWatches(), ++watches);
    EXPECT_EQ(source->activePlaybackStateListeners(), 1);
    EXPECT_EQ(notifications, notified);  // no loading state over the error
    EXPECT_FALSE(vm->isLoading());
    EXPECT_EQ(vm->errorMessage(), MusicVm::kGenericError);
    refuse();
  }
  // The first refusal and each of the eight refused re-watches leave one log line each, nine in
  // all.
  EXPECT_EQ(std::count_if(log.lines().begin(), log.lines().end(),
                          [](const std::string& line) {
                            return line.starts_with("[Player] MusicVm: the day programme stream");
                          }),
            9);

  // The refusal at the end of the last round is retried after the capped 300 s pause.
  loop.advance(300s);
  // A snapshot arrives on that retried watch.
  emit(programme({window(9, {"A", "B"})}));
  EXPECT_FALSE(vm->errorMessage());
  EXPECT_EQ(active(), "A,B");
  EXPECT_EQ(describe(vm->segments()), "9:[A,B]");
  loop.advance(1h);
  // After the snapshot an hour passes with no further watch.
  EXPECT_EQ(source->playbackStateWatches(), watches + 1);
  EXPECT_EQ(source->serverTimeQueries(), 1);  // the date stays the one read

  // A snapshot has shortened the pause to its first step again.
  refuse();
  loop.advance(5s);
  // 5 s after this refusal, the programme is watched again.
  EXPECT_EQ(source->playbackStateWatches(), watches + 2);
  vm->dispose();
  loop.advance(1h);
  // Dispose cancels the pending retry.
  EXPECT_EQ(source->playbackStateWatches(), watches + 2);
}

TEST(MusicVm, AProgrammeThatCannotBeFollowedEndsUnavailableInsteadOfLoading) {
  struct Case {
    std::exception_ptr failure;
    std::string message;
  };
  // An invalid_argument thrown by the watch shows the generic text. An AudioSourceException shows
  // its own message.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::invalid_argument("a document id is empty")),
       "Liste yüklenirken bir hata oluştu."},
      {std::make_exception_ptr(AudioSourceException("Şube bulunamadı.")), "Şube bulunamadı."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h;
    h.startWatching();
    h.emit(programme({window(9, {"A"})}));
    // From here the fake source throws as soon as a watch is asked for, before any stream exists.
    h.source->throwOnWatchPlaybackState(c.failure);
    ScopedDebugLogCapture log;
    const int before = h.notifications;
    h.startWatching();

    EXPECT_FALSE(h.vm->isLoading());
    EXPECT_EQ(h.vm->errorMessage(), c.message);
    EXPECT_TRUE(h.vm->segments().empty());
    EXPECT_TRUE(h.vm->activeTrackIds().empty());
    EXPECT_EQ(h.notifications - before, 2);  // loading, then unavailable
    // No listener is left open after the throw.
    EXPECT_EQ(h.source->activePlaybackStateListeners(), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[Player] MusicVm.watch: ", 0), 0u) << log.lines()[0];

    // The throw is cleared, so the later quiet comes from the failed watch and not from the
    // source.
    h.source->throwOnWatchPlaybackState(nullptr);
    h.loop.advance(2 * 24h);
    EXPECT_EQ(h.source->serverTimeQueries(), 2);  // no rollover check follows
    // The thrown failure was handled by the view-model and not left on the loop.
    EXPECT_TRUE(h.loop.unhandledFailures().empty());
  }
}

}  // namespace
}  // namespace tevano
