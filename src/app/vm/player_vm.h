#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/services/audio_source.h"
#include "base/async/backoff.h"
#include "base/async/scheduler.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/change_notifier.h"
#include "base/time/date_time.h"
#include "base/time/duration.h"
#include "platform/audio_player.h"
#include "platform/keep_awake.h"
#include "platform/media_cache.h"

namespace tevano {

namespace player_vm_detail {
class CompletionGate;
}

// Where live playback stands: a track of a segment and the offset into it. Only meaningful
// with the segment list it was resolved from.
struct PlaybackPosition {
  std::size_t segmentIndex = 0;
  std::size_t trackIndex = 0;
  Duration offset{};
};

enum class PlayerMode { scheduled, manual };

// The playback engine: plays the day's windows on the schedule clock, fires the announcements
// and runs the manual queue. Owned by a shared_ptr (make it with `create`); every coroutine
// holds the engine, and one that resumes after dispose ends without touching a player.
class PlayerVm : public ChangeNotifier, public std::enable_shared_from_this<PlayerVm> {
  struct Token {};

 public:
  // The platform facilities the engine uses; the cache and the lock outlive it.
  struct Facilities {
    std::shared_ptr<AudioPlayerFactory> players;
    std::shared_ptr<MediaCache> cache;
    std::shared_ptr<KeepAwake> keepAwake;
  };

  static constexpr Duration kPlayingStateTimeout = std::chrono::seconds(3);
  static constexpr Duration kSilenceGrace = std::chrono::milliseconds(250);
  static constexpr Duration kDay = std::chrono::hours(24);
  static constexpr Duration kWatchdogPeriod = std::chrono::seconds(300);
  static constexpr Duration kLongestWithoutProgress = std::chrono::seconds(30);
  static constexpr double kFullVolume = 1.0;
  static constexpr double kDuckedVolume = 0.25;
  static constexpr int kFadeSteps = 16;
  static constexpr Duration kFadeStepPause = std::chrono::milliseconds(25);
  // From a fade's first volume step to its last.
  static constexpr Duration kFadeLength = kFadeStepPause * (kFadeSteps - 1);
  static constexpr Duration kAnnouncementGrace = std::chrono::seconds(20);
  // Unattended retries while the backend or the media cannot be reached: doubling, bounded so
  // that music is back within a minute of the peer's return, a load still under way included.
  static constexpr Duration kFirstRetry = std::chrono::seconds(5);
  static constexpr Duration kLongestRetry = std::chrono::seconds(40);
  // How long a track change waits for an uncached track's link before the window's next cached
  // track plays instead; the call itself runs on to its own bound, and a late answer is dropped.
  static constexpr Duration kLinkPatience = std::chrono::seconds(2);
  // How late against its slot a track change inside a window may land and still play the
  // track from its start; later, it joins at the live offset. Two devices this far apart are
  // not heard as an echo.
  static constexpr Duration kChangeTolerance = std::chrono::milliseconds(20);
  // A join's seek is judged by the positions the player reports from this long after it (a
  // seek that lands late holds its target while the output refills) over the judging span.
  // A miss beyond the tolerance, no longer than a seek's own lag can be, is how far ahead the
  // next join's seek aims (a longer one is a seek the player dropped).
  static constexpr Duration kSeekSettle = std::chrono::milliseconds(400);
  static constexpr Duration kSeekJudging = std::chrono::milliseconds(500);
  static constexpr Duration kLongestSeekLag = std::chrono::milliseconds(500);
  // A track whose media ends at its slot (or this little after it) hands over early to the next
  // one of the plan, so the next sounds at its slot; the track plays on until then. A player that
  // places a start is asked `kOnTimeLead` ahead for the slot's instant; any other is asked ahead
  // by what its last start took, and only while that is at most the longest handover. Only for
  // a next track the cache holds.
  static constexpr Duration kHandoverReach = std::chrono::milliseconds(200);
  static constexpr Duration kLongestHandover = std::chrono::milliseconds(400);
  // A player that places a start on an instant is asked this long ahead of the slot, for the
  // slot's instant: the track sounds on it whatever the way to the play call took.
  static constexpr Duration kOnTimeLead = std::chrono::milliseconds(400);
  // An announcement sounds this long after its set time on a player that places a start, the
  // same on every device, whatever its link and (in duck mode) the fade down took before it.
  static constexpr Duration kAnnouncementLead = std::chrono::milliseconds(700);

  static inline const std::string kNoTracksText = "Çalınacak parça bulunamadı.";
  static inline const std::string kStartFailedText = "Oynatma başlatılamadı.";
  static inline const std::string kPlayErrorPrefix = "Çalma hatası: ";

  PlayerVm(Token, std::shared_ptr<AudioSource> source, Facilities facilities);
  ~PlayerVm() override;

  // A new idle engine with its main player and the player's position and duration listeners.
  static std::shared_ptr<PlayerVm> create(std::shared_ptr<AudioSource> source,
                                          Facilities facilities);

  // Inside a window its tracks loop end to end from the window's start, so every device
  // with the same reading and segments gets the same track and offset. The first segment in
  // list order that holds the time of day and has tracks decides; nothing when none does.
  static std::optional<PlaybackPosition> resolvePlaybackPosition(
      const DateTime& now, const std::vector<PlaylistSegment>& segments);

  // --- scheduled playback
  Task<void> start(Venue venue, std::vector<PlaylistSegment> segments, std::string planId,
                   std::vector<ResolvedScheduledAnnouncement> announcements);
  Task<void> stop();
  Task<void> updateSegments(std::vector<PlaylistSegment> segments, std::string planId);
  // The day programme cannot be read for now (not an empty plan of the owner's): running
  // scheduled playback goes silent and forgets its list, so the next list it is given
  // rejoins the live position instead of finding the engine stopped.
  Task<void> awaitProgramme();
  void updateScheduledAnnouncements(std::vector<ResolvedScheduledAnnouncement> announcements);

  // --- manual mode
  Task<void> setMode(PlayerMode mode);
  Task<void> stopPlayback();
  Task<void> stopManual();
  Task<void> playManualAt(Venue venue, std::vector<PlaylistMediaItem> tracks, int index);
  Task<void> manualPlayPause();
  Task<void> manualNext();
  Task<void> manualPrevious();
  Task<void> manualSeek(Duration position);
  void updateManualQueue(std::vector<PlaylistMediaItem> tracks);
  std::optional<PlaylistMediaItem> manualNowPlaying() const;

  // Cancels timers and subscriptions, releases both players, switches the lock off.
  void dispose() override;

  // --- fields
  const std::shared_ptr<AudioSource>& source() const { return source_; }
  const std::shared_ptr<AudioPlayer>& player() const { return player_; }
  const std::shared_ptr<MediaCache>& cacheManager() const { return cacheManager_; }
  Duration position() const { return position_; }
  Duration duration() const { return duration_; }
  bool isRunning() const { return isRunning_; }
  const std::optional<PlaylistMediaItem>& nowPlaying() const { return nowPlaying_; }
  bool isSilent() const { return isSilent_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  bool isBusy() const { return isBusy_; }
  const std::optional<Venue>& venue() const { return venue_; }
  const std::vector<PlaylistSegment>& segments() const { return segments_; }
  const std::string& planId() const { return planId_; }
  const std::optional<StreamSubscription>& completionSubscription() const {
    return completionSubscription_;
  }
  const std::optional<Timer>& watchdogTimer() const { return watchdogTimer_; }
  const std::optional<Timer>& silenceTimer() const { return silenceTimer_; }
  const DateTime& lastProgressAt() const { return lastProgressAt_; }
  const std::optional<PlaybackPosition>& currentPosition() const { return currentPosition_; }
  std::int64_t playGeneration() const { return playGeneration_; }
  Duration serverOffset() const { return serverOffset_; }
  PlayerMode mode() const { return mode_; }
  const std::vector<PlaylistMediaItem>& manualQueue() const { return manualQueue_; }
  std::optional<int> manualIndex() const { return manualIndex_; }
  bool isManualPlaying() const { return isManualPlaying_; }
  const std::optional<StreamSubscription>& manualCompletionSubscription() const {
    return manualCompletionSubscription_;
  }
  const std::vector<ResolvedScheduledAnnouncement>& scheduledAnnouncements() const {
    return scheduledAnnouncements_;
  }
  const std::vector<Timer>& announcementTimers() const { return announcementTimers_; }
  const std::vector<ResolvedScheduledAnnouncement>& pendingAnnouncements() const {
    return pendingAnnouncements_;
  }
  bool isAnnouncementActive() const { return isAnnouncementActive_; }
  bool isDucked() const { return isDucked_; }
  const std::shared_ptr<AudioPlayer>& announcementPlayer() const { return announcementPlayer_; }
  // Waits that dispose or a newer play would still have to end (none once the engine is idle).
  std::size_t pendingWaits() const { return waits_.size(); }

  // --- the engine's own steps; public so the tests can reach them
  Duration _liveOffsetFor(PlaybackPosition position) const;
  DateTime _serverNow() const;
  Task<void> _syncClock();
  static std::string _cacheKey(const PlaylistMediaItem& item);
  Task<MediaSource> _resolveSource(std::string url, PlaylistMediaItem item);
  Task<void> _prefetchNext(PlaybackPosition position);
  Task<void> _setWakelock(bool on);

  Task<void> _resyncToServerTime();
  // How a play is to begin.
  struct PlayStart {
    // The chain met a failure that passes (no connection, a source that did not load), so when
    // it runs out it tries the live position again soon, not at the next window.
    bool retrySoon = false;
    // The track that plays now is not stopped first; the player ends it when the new one sounds
    // (the early change to the next track).
    bool handover = false;
    // The instant a play from the start is to sound, for a player that can place it there.
    std::optional<Instant> soundAt;
  };
  Task<void> _playAt(PlaybackPosition position, int skipped = 0);
  Task<void> _playAt(PlaybackPosition position, int skipped, PlayStart start);
  Task<void> _advanceToNextTrack();
  Task<void> _skipToNextPlayable(PlaybackPosition position, PlaylistMediaItem failed, int skipped,
                                 bool retrySoon = false);
  Task<void> _goSilentUntilNextSegment(DateTime now, bool retrySoon = false);

  void _startWatchdogTimer();
  Task<void> _watchdogTick();
  // Whether some window of the list has time and a track to play: a list of windows that are
  // all 0 ms long plays nothing, as an empty one does.
  static bool _hasTimeToPlay(const std::vector<PlaylistSegment>& segments);
  static bool _sameProgramme(const std::vector<PlaylistSegment>& a,
                             const std::vector<PlaylistSegment>& b);
  static bool _sameSchedule(const std::vector<PlaylistSegment>& a,
                            const std::vector<PlaylistSegment>& b);
  static std::optional<PlaybackPosition> _locate(const std::string& id,
                                                 const std::vector<PlaylistSegment>& segments);
  static std::optional<std::string> _successorId(const std::string& id,
                                                 const std::vector<PlaylistSegment>& segments);

  void _rescheduleAnnouncementTimers();
  Task<void> _fireAnnouncement(ResolvedScheduledAnnouncement announcement);
  Task<void> _stopAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement);
  Task<void> _duckAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement);
  // Ends at the player's first completion or at the time limit; a stop-mode wait
  // (`endsWithGeneration`) also ends when a newer play takes the main player, and then
  // leaves that player alone.
  Task<void> _awaitAnnouncementEnd(std::shared_ptr<AudioPlayer> player, Duration expected,
                                   bool endsWithGeneration = false);
  Task<void> _fadeVolume(double from, double to);

  Task<void> _playNextManual();

  // Offset text of the log lines: h:mm:ss.uuuuuu, hours as they come.
  static std::string _offsetText(Duration offset);

 private:
  // A wait that something other than its own event may have to end: dispose always, a new
  // play generation when asked.
  struct Wait {
    std::uint64_t id;
    Completer<void> signal;
  };
  Wait beginWait(bool endsWithGeneration);
  void endWait(std::uint64_t id);
  // Takes the next play generation; waits that follow the generation end.
  std::int64_t advanceGeneration();
  bool stale(std::int64_t generation) const { return disposed_ || playGeneration_ != generation; }
  void cancelAnnouncementTimers();
  // The watchdog, the silence bound and the early change to the next track.
  void cancelPlaybackTimers();
  Task<void> cancelCompletionSubscription();
  Task<void> cancelManualCompletionSubscription();
  // A gate holds the events back until the play takes effect.
  StreamSubscription listenForCompletion(
      bool manual, std::shared_ptr<player_vm_detail::CompletionGate> gate = nullptr);
  // The window's next track after `failed` that the media cache holds, within the tracks the
  // chain may still try; with how many tracks it passes over.
  Task<std::optional<std::pair<std::size_t, int>>> nextCachedTrack(PlaybackPosition position,
                                                                   std::string failedId,
                                                                   int skipped);
  // Out of the backend's reach, only what the cache holds can play: the window's next cached
  // track after `failedId`, else silence until the next window, tried again soon. `unreachable`
  // is the failure that left only the cache: a start the user waits for is shown it instead of
  // the silence. Without one (the skip chain ran out), the log says why it goes silent.
  Task<void> playNextCachedOrSilence(PlaybackPosition position, std::string failedId, int skipped,
                                     std::exception_ptr unreachable = nullptr);
  // The loop's track failed while it played: the live position again after a retry pause.
  // A manual track that failed so plays on from where it stopped after the pause.
  void onPlayingFailure(const std::exception_ptr& failure);
  void onManualPlayingFailure(const std::exception_ptr& failure);
  Task<void> _resumeManualAfterCut(std::int64_t generation, PlaylistMediaItem item, Duration at);
  // The resume after the next retry pause, unless a newer generation has begun meanwhile.
  void armManualResume(std::int64_t generation, PlaylistMediaItem item, Duration at);
  // After a join's seek: the reported position against the live offset, which leads the next.
  Task<void> correctJoin(std::int64_t generation, PlaybackPosition position,
                         MediaSource::Kind kind);
  // How a play took effect, for what follows it.
  struct PlayTaken {
    Instant asked;         // when the play was called
    bool sounded = false;  // it has sounded already (a join): there is no start to wait for
    bool measure = true;   // what it took to sound is what the next start will cost
  };
  // After a play has taken effect: what it took to sound (kept only when `taken.measure`), then
  // the early change to the next track when it applies.
  Task<void> armHandover(std::int64_t generation, PlaybackPosition position, PlayTaken taken);
  // The change that ends the track at `position`: where the plan goes on and the instant on
  // the schedule clock. Inside the window its next track; at or past the window's end the track
  // that starts there (the next window's first, the next day's across midnight), nothing when
  // the plan is then silent or in the middle of a track.
  struct PlannedChange {
    PlaybackPosition next;
    DateTime at;
  };
  std::optional<PlannedChange> changeAfter(PlaybackPosition position) const;
  Task<void> handOver(std::int64_t generation, PlaybackPosition position, PlannedChange change);
  // The instant an announcement that fires now is to sound: its set time and the lead, or at
  // once when it comes that late (one that waited for another).
  Instant announcementInstant(const ResolvedScheduledAnnouncement& announcement);
  // What an announcement is played from: its cached file, else its link's stream (or the file a
  // download has finished meanwhile). A cached file's link is asked beside, for the backend's
  // word that the announcement still exists, and waited for until `soundAt` at most: a
  // not-found by then fails as the link would; no answer, or any other, plays the file. The wait
  // ends with dispose, and with a newer play generation when asked.
  Task<MediaSource> announcementSource(PlaylistMediaItem item, Instant soundAt,
                                       bool endsWithGeneration);
  // A play from the start on `player`, on `at` where the player can place it.
  static Task<void> playFromStart(const std::shared_ptr<AudioPlayer>& player, MediaSource source,
                                  Instant at);
  // Silent with no list and nothing to wake for, until the programme is read again.
  Task<void> goSilentForProgramme();
  // The item's link. A link that comes is a success: the next retry delay is the first again.
  Task<std::string> fetchLink(Venue venue, PlaylistMediaItem item);
  // The next retry delay, doubling up to the longest; back to the first after a success (a link
  // fetched, a source loaded).
  Duration takeRetryDelay();
  // While running, the live position again after the next retry delay.
  void retryLater();

  std::shared_ptr<AudioSource> source_;
  std::shared_ptr<AudioPlayerFactory> playerFactory_;
  std::shared_ptr<AudioPlayer> player_;
  std::shared_ptr<MediaCache> cacheManager_;
  std::shared_ptr<KeepAwake> keepAwake_;
  Duration position_{0};
  Duration duration_{0};
  bool isRunning_ = false;
  std::optional<PlaylistMediaItem> nowPlaying_;
  bool isSilent_ = false;
  std::optional<std::string> errorMessage_;
  bool isBusy_ = false;
  std::optional<Venue> venue_;
  std::vector<PlaylistSegment> segments_;
  std::string planId_;
  std::optional<StreamSubscription> completionSubscription_;
  std::optional<Timer> watchdogTimer_;
  std::optional<Timer> silenceTimer_;
  DateTime lastProgressAt_;
  std::optional<PlaybackPosition> currentPosition_;
  std::int64_t playGeneration_ = 0;
  Duration serverOffset_{0};
  PlayerMode mode_ = PlayerMode::scheduled;
  std::vector<PlaylistMediaItem> manualQueue_;
  std::optional<int> manualIndex_;
  bool isManualPlaying_ = false;
  std::optional<StreamSubscription> positionSubscription_;
  std::optional<StreamSubscription> durationSubscription_;
  // The main player's failures while a track plays, which come with no completion.
  std::optional<StreamSubscription> failureSubscription_;
  std::optional<StreamSubscription> manualCompletionSubscription_;
  std::vector<ResolvedScheduledAnnouncement> scheduledAnnouncements_;
  std::vector<Timer> announcementTimers_;
  std::vector<ResolvedScheduledAnnouncement> pendingAnnouncements_;
  bool isAnnouncementActive_ = false;
  // The play generation that a stop-mode announcement holds the main player with (0: none; it
  // no longer holds it once the generation has moved on): an unreadable programme meanwhile
  // waits for its end.
  std::int64_t announcementGeneration_ = 0;
  bool isDucked_ = false;
  std::shared_ptr<AudioPlayer> announcementPlayer_;

  bool disposed_ = false;
  // The generation whose play lowered the volume last: a superseded play gives it back only
  // if no newer play has lowered it since.
  std::int64_t mutedBy_ = 0;
  // What the last joining play took from its start to the player's playing report: the cost a
  // track change inside a window is expected to add.
  Duration startCost_{0};
  // How far ahead of the live offset a join seeks: what the player's seeks have lagged, by the
  // kind of source (a file and a stream are sought by different means, with different lags).
  std::array<Duration, 2> seekLead_{};
  static std::size_t leadIndex(MediaSource::Kind kind) {
    return kind == MediaSource::Kind::file ? 0 : 1;
  }
  // What the last play took from the play call to the player's playing report.
  std::optional<Duration> soundCost_;
  // The next track the cache holds (loaded ahead where the player can), by the play generation
  // that found it.
  std::optional<std::pair<std::int64_t, std::string>> preparedNext_;
  std::optional<Timer> handoverTimer_;
  // Manual requests, newest last: only the newest clears the busy state of an abandoned one.
  std::uint64_t manualRequest_ = 0;
  // Counts the stops of scheduled playback: a duck-mode announcement still preparing ends.
  std::uint64_t stops_ = 0;
  Backoff retryDelay_{kFirstRetry, kLongestRetry};
  // Re-arms the announcements at the schedule clock's next midnight.
  std::optional<Timer> midnightTimer_;
  struct WaitEntry {
    Completer<void> signal;
    bool endsWithGeneration;
  };
  std::map<std::uint64_t, WaitEntry> waits_;
  std::uint64_t nextWait_ = 0;
};

}  // namespace tevano
