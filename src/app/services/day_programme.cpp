/*
 * Builds the live day programme of one branch as nested streams. watch listens to the branch
 * document; branchLevel validates it and switch-maps the plan document; planLevel picks the date's
 * playlists and announcements and combines the playlist documents; playlistLevel derives segments
 * and needed ids and combines the playable song and announcement maps; resolvedDay turns each
 * latest pair into an update. One shared const DayProgramme carries user id, day, authentication
 * and a weak database reference through every level. Song queries wait for sign-in and are split
 * into chunks, and a failed song or announcement lookup falls back to counting every needed id as
 * playable without a known length.
 */
#include "app/services/day_programme.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/services/sign_in.h"
#include "app/utils/number_utils.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "base/async/settle.h"
#include "base/async/stream_ops.h"
#include "base/log.h"

namespace tevano {

namespace {

// Failure texts shown to the user unchanged; each becomes a single failure value from the branch
// or plan level.
const char* const kBranchMissing = "Bu şube artık bulunamıyor. Lütfen tekrar kayıt olun.";
const char* const kBranchDeactivated =
    "Bu şube pasifleştirildi. Aktif hale getirmek için işletme sahibinin Şubeler sekmesinden "
    "düzenlemesi gerekiyor.";
const char* const kNoPlan = "Bu şubeye henüz bir yayın planı atanmamış.";
const char* const kPlanMissing = "Yayın planı bulunamadı.";

// Lengths in whole seconds beyond this do not fit a Duration.
constexpr std::int64_t kMaxLengthSeconds =
    std::numeric_limits<Duration::rep>::max() / 1'000'000 - 1;

// Ids in first-occurrence order, without repeats.
class OrderedIdSet {
 public:
  // insert reports true only for a first occurrence, so adding a, b, a leaves ids as [a, b].
  void add(const std::string& id) {
    if (seen_.insert(id).second) ids_.push_back(id);
  }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  // Keeps first-occurrence order; seen_ alongside it makes each duplicate test a hash lookup.
  std::vector<std::string> ids_;
  std::unordered_set<std::string> seen_;
};

// Every id becomes a key with no length, so resolveTracks keeps all these items with their own
// stored lengths.
PlayableMap fallbackMap(const std::vector<std::string>& ids) {
  PlayableMap map;
  map.reserve(ids.size());
  for (const auto& id : ids) map.emplace_back(id, std::nullopt);
  return map;
}

using Context = std::shared_ptr<const DayProgramme>;
using PlanDay = DayProgramme::PlanDay;
using PlanDayRef = std::shared_ptr<const PlanDay>;
using ScheduledPair = DayProgramme::ScheduledPair;

// Throws once the database has been destroyed, so a late builder fails with an exception instead
// of touching a dead object.
std::shared_ptr<DocumentDatabase> lockDatabase(const std::weak_ptr<DocumentDatabase>& database) {
  auto locked = database.lock();
  if (!locked) throw std::logic_error("the document database is gone");
  return locked;
}

// An ok update with empty lists; returned as is when the date has nothing scheduled, and used as
// the base that resolvedDay fills.
PlaybackStateUpdate okUpdate(const PlanDay& plan) {
  PlaybackStateUpdate update;
  update.ok = true;
  update.planId = plan.planId;
  update.canChangePlaylistSongs = plan.canChangePlaylistSongs;
  return update;
}

using LookupIndex = std::unordered_map<std::string_view, const std::optional<Duration>*>;

// The index stores views and pointers into map, so it is valid only while map lives unchanged;
// emplace keeps the first entry of a repeated id.
LookupIndex indexOf(const PlayableMap& map) {
  LookupIndex index;
  index.reserve(map.size());
  for (const auto& [id, length] : map) index.emplace(id, &length);
  return index;
}

// The items of `items` that are playable, with their known lengths.
std::vector<PlaylistMediaItem> resolveTracks(const std::vector<PlaylistMediaItem>& items,
                                             const LookupIndex& songs,
                                             const LookupIndex& announcements) {
  std::vector<PlaylistMediaItem> resolved;
  resolved.reserve(items.size());
  // An item whose id is not a key of its type's index is dropped; a known length replaces the
  // item's own, e.g. 185 s becomes formatLength(185 s).
  for (const auto& item : items) {
    const auto& index = item.type == PlaylistItemType::announcement ? announcements : songs;
    auto found = index.find(item.id);
    if (found == index.end()) continue;
    // found->second points at the optional length; the condition holds only when that length is
    // known.
    if (const auto& length = *found->second) {
      resolved.push_back(PlaylistMediaItem{item.id, item.title,
                                           PlaylistTimeUtils::formatLength(*length), item.type});
    } else {
      resolved.push_back(item);
    }
  }
  return resolved;
}

// Level 4: one update from the latest pair of playable maps.
PlaybackStateUpdate resolvedDay(const PlanDay& plan, const std::vector<PlaylistSegment>& segments,
                                const PlayableMap& songs, const PlayableMap& announcements) {
  const LookupIndex songIndex = indexOf(songs);
  const LookupIndex announcementIndex = indexOf(announcements);
  // Announcements start with their scheduled length, then go through the same resolution, so
  // inactive or missing ones are dropped and a known real length overrides the scheduled one.
  std::vector<PlaylistMediaItem> announcementItems;
  announcementItems.reserve(plan.announcements.size());
  for (const auto& scheduled : plan.announcements) {
    announcementItems.push_back(PlaylistMediaItem{
        scheduled.announcement.announcementId, scheduled.announcement.announcementTitle,
        PlaylistTimeUtils::formatLength(scheduled.length), PlaylistItemType::announcement});
  }
  // An announcement scheduled more than once is played as its last entry describes it.
  std::unordered_map<std::string, PlaylistMediaItem> playable;
  for (auto& item : resolveTracks(announcementItems, songIndex, announcementIndex)) {
    playable.insert_or_assign(item.id, std::move(item));
  }

  PlaybackStateUpdate update = okUpdate(plan);
  // Walks the schedule again so every firing of a playable announcement is emitted in plan order,
  // each sharing the one resolved item.
  for (const auto& scheduled : plan.announcements) {
    auto found = playable.find(scheduled.announcement.announcementId);
    if (found == playable.end()) continue;
    update.announcements.push_back(
        ResolvedScheduledAnnouncement{scheduled.fireTime, scheduled.mode, found->second});
  }
  update.segments.reserve(segments.size());
  // A segment keeps its start and duration even when all its tracks are dropped, so its time slot
  // stays in the programme.
  for (const auto& segment : segments) {
    update.segments.push_back(
        PlaylistSegment{segment.start, segment.duration,
                        resolveTracks(segment.tracks, songIndex, announcementIndex)});
  }
  return update;
}

// Level 3: segments of the playlists that exist, and the playable items they need.
Stream<PlaybackStateUpdate> playlistLevel(const Context& context, const PlanDayRef& plan,
                                          const std::vector<ScheduledPair>& pairs) {
  // Segments and needed ids are computed once per playlist value; each new value subscribes fresh
  // playable-map streams.
  auto segments = DayProgramme::segmentsOf(pairs);
  auto [songIds, announcementIds] = DayProgramme::neededIds(*plan, segments);
  // The order is relied on below: latest[0] holds the songs and latest[1] the announcements.
  std::vector<Stream<PlayableMap>> maps{context->_watchPlayableSongs(songIds),
                                        context->_watchPlayableAnnouncements(announcementIds)};
  // Shared so every combined emission reuses the segments without copying them.
  auto shared = std::make_shared<const std::vector<PlaylistSegment>>(std::move(segments));
  return combineLatest(std::move(maps), [plan, shared](const std::vector<PlayableMap>& latest) {
    return DayProgramme::resolveDay(*plan, *shared, latest[0], latest[1]);
  });
}

// Level 2: the plan's playlists and announcements for the date.
Stream<PlaybackStateUpdate> planLevel(const Context& context, const std::string& planId,
                                      bool canChangePlaylistSongs,
                                      const DocumentSnapshot& snapshot) {
  if (!snapshot.exists)
    return Stream<PlaybackStateUpdate>::value(PlaybackStateUpdate::failure(kPlanMissing));
  const Plan plan = Plan::fromJson(snapshot.data);
  auto option = plan.optionForDate(context->day());
  auto day = std::make_shared<PlanDay>(
      PlanDay{planId, canChangePlaylistSongs, plan.scheduledAnnouncementsForDate(context->day())});
  const PlanDayRef dayRef = day;

  // With no playlists for the date, announcements alone still need their playable lookup; with
  // none either, one empty ok update is enough.
  if (!option) {
    if (day->announcements.empty()) return Stream<PlaybackStateUpdate>::value(okUpdate(*day));
    return playlistLevel(context, dayRef, {});
  }
  // Every path is checked before anything is listened to, so a bad id fails this level whole.
  const auto firestore = context->database();
  std::vector<Stream<ScheduledPair>> playlists;
  playlists.reserve(option->playlists.size());
  for (const auto& scheduled : option->playlists) {
    // watchDocument is called in this loop, so a bad playlist id throws here before any document
    // is listened to.
    auto document = firestore->watchDocument(
        DayProgramme::_playlistDoc(context->userId(), scheduled.playlist.playlistId));
    // Pairs each snapshot with its scheduled entry so segmentsOf knows the start and duration.
    playlists.push_back(map(document, [scheduled](const DocumentSnapshot& playlist) {
      return ScheduledPair{scheduled, playlist};
    }));
  }
  // A change to any one playlist document rebuilds level 3 from the latest snapshots of all of
  // them.
  return switchMap(combineLatest(std::move(playlists)),
                   [context, dayRef](const std::vector<ScheduledPair>& pairs) {
                     return playlistLevel(context, dayRef, pairs);
                   });
}

// Level 1: the branch document.
Stream<PlaybackStateUpdate> branchLevel(const Context& context, const DocumentSnapshot& snapshot) {
  using Updates = Stream<PlaybackStateUpdate>;
  if (!snapshot.exists) return Updates::value(PlaybackStateUpdate::failure(kBranchMissing));
  const Json& data = snapshot.data;
  // A missing isActive counts as active; only an explicit false deactivates the branch.
  if (!json::optionalFlag(data, "isActive").value_or(true)) {
    return Updates::value(PlaybackStateUpdate::failure(kBranchDeactivated));
  }
  // A missing or empty planId both lead to kNoPlan, checked only after the active test.
  std::string planId = json::optionalText(data, "planId").value_or("");
  json::optionalText(data, "planName");  // unused, but must be text when present
  const bool canChange = json::optionalFlag(data, "canChangePlaylistSongs").value_or(false);
  if (planId.empty()) return Updates::value(PlaybackStateUpdate::failure(kNoPlan));

  auto plan = context->database()->watchDocument(DayProgramme::_planDoc(context->userId(), planId));
  return switchMap(plan, [context, planId, canChange](const DocumentSnapshot& planSnapshot) {
    return planLevel(context, planId, canChange, planSnapshot);
  });
}

// The partial playable map of one song query result.
PlayableMap playableSongsOf(const QuerySnapshot& result) {
  PlayableMap map;
  map.reserve(result.documents.size());
  for (const auto& document : result.documents) {
    if (!DayProgramme::_songIsActive(document.data)) continue;
    map.emplace_back(document.id, DayProgramme::_songLength(document.data));
  }
  return map;
}

PlayableMap playableAnnouncementsOf(const QuerySnapshot& result) {
  PlayableMap map;
  map.reserve(result.documents.size());
  for (const auto& document : result.documents) {
    if (!DayProgramme::_announcementIsActive(document.data)) continue;
    map.emplace_back(document.id, DayProgramme::_announcementLength(document.data));
  }
  return map;
}

// Feeds the one completion of an operation that has already started into `out`.
Task<void> forwardCompletion(Task<void> operation, StreamController<std::monostate> out) {
  // settle turns a failure into an exception pointer; success gives one value; in both cases the
  // stream closes after that one event.
  auto settled = settle(std::move(operation));
  if (std::exception_ptr failure = co_await settled) {
    out.addError(failure);
  } else {
    out.add(std::monostate{});
  }
  out.close();
}

std::optional<Duration> lengthFromSeconds(std::int64_t seconds) {
  // Accepts 1 through kMaxLengthSeconds: 0 or -5 give no length, 240 gives 240 s.
  if (seconds < 1 || seconds > kMaxLengthSeconds) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

DocumentPath DayProgramme::_branchDoc(const std::string& userId, const std::string& branchId) {
  return {"users", userId, "branches", branchId};
}

DocumentPath DayProgramme::_planDoc(const std::string& userId, const std::string& planId) {
  return {"users", userId, "plans", planId};
}

DocumentPath DayProgramme::_playlistDoc(const std::string& userId, const std::string& playlistId) {
  return {"users", userId, "playlists", playlistId};
}

DocumentPath DayProgramme::_songsCol() {
  return {"songs"};
}

DocumentPath DayProgramme::_announcementsCol(const std::string& userId) {
  return {"users", userId, "announcements"};
}

DayProgramme::DayProgramme(std::weak_ptr<DocumentDatabase> firestore,
                           std::shared_ptr<Authentication> auth, std::string userId, DateTime day)
    : firestore_(std::move(firestore)),
      auth_(std::move(auth)),
      userId_(std::move(userId)),
      day_(std::move(day)) {}

std::shared_ptr<DocumentDatabase> DayProgramme::database() const {
  return lockDatabase(firestore_);
}

Stream<PlaybackStateUpdate> DayProgramme::watch(std::shared_ptr<DocumentDatabase> firestore,
                                                std::shared_ptr<Authentication> auth,
                                                const std::string& userId,
                                                const std::string& branchId, const DateTime& day) {
  // Checks the path now: an invalid id fails the call itself.
  auto branch = firestore->watchDocument(_branchDoc(userId, branchId));
  // The one context shared by all levels; it holds the database only weakly.
  Context context = std::make_shared<const DayProgramme>(firestore, std::move(auth), userId, day);
  return switchMap(branch, [context](const DocumentSnapshot& snapshot) {
    return branchLevel(context, snapshot);
  });
}

std::vector<PlaylistSegment> DayProgramme::segmentsOf(const std::vector<ScheduledPair>& pairs) {
  std::vector<PlaylistSegment> segments;
  for (const auto& pair : pairs) {
    // A playlist whose document does not exist adds no segment, so it adds no needed ids either.
    if (!pair.snapshot.exists) continue;
    Playlist playlist = Playlist::fromJson(pair.snapshot.data);
    PlaylistSegment segment{pair.scheduled.startTime, pair.scheduled.duration, {}};
    segment.tracks.reserve(playlist.entries.size());
    for (auto& entry : playlist.entries) segment.tracks.push_back(std::move(entry.item));
    segments.push_back(std::move(segment));
  }
  std::stable_sort(
      segments.begin(), segments.end(),
      [](const PlaylistSegment& a, const PlaylistSegment& b) { return a.start < b.start; });
  return segments;
}

std::pair<std::vector<std::string>, std::vector<std::string>> DayProgramme::neededIds(
    const PlanDay& plan, const std::vector<PlaylistSegment>& segments) {
  OrderedIdSet songIds;
  OrderedIdSet announcementIds;
  for (const auto& segment : segments) {
    for (const auto& track : segment.tracks) {
      (track.type == PlaylistItemType::announcement ? announcementIds : songIds).add(track.id);
    }
  }
  for (const auto& scheduled : plan.announcements) {
    announcementIds.add(scheduled.announcement.announcementId);
  }
  return {songIds.ids(), announcementIds.ids()};
}

PlaybackStateUpdate DayProgramme::resolveDay(const PlanDay& plan,
                                             const std::vector<PlaylistSegment>& segments,
                                             const PlayableMap& playableSongs,
                                             const PlayableMap& playableAnnouncements) {
  return resolvedDay(plan, segments, playableSongs, playableAnnouncements);
}

Stream<PlayableMap> DayProgramme::_watchPlayableSongs(
    const std::vector<std::string>& songIds) const {
  // With no ids there is no sign-in and no query: one empty map.
  if (songIds.empty()) return Stream<PlayableMap>::value({});

  std::vector<std::vector<std::string>> chunks;
  // With kMaxIdsPerQuery at 30, 65 ids make chunks of 30, 30 and 5.
  for (std::size_t start = 0; start < songIds.size(); start += DocumentDatabase::kMaxIdsPerQuery) {
    const auto end = std::min(songIds.size(), start + DocumentDatabase::kMaxIdsPerQuery);
    chunks.emplace_back(songIds.begin() + static_cast<std::ptrdiff_t>(start),
                        songIds.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // The sign-in starts now, not when the stream is listened to.
  StreamController<std::monostate> signedIn;
  // A synchronous throw from ensureSignedIn becomes a stream error, so the fallback below covers
  // it too.
  try {
    forwardCompletion(ensureSignedIn(auth_), signedIn).detach();
  } catch (...) {
    signedIn.addError(std::current_exception());
    signedIn.close();
  }

  // Captured weakly so this listener does not keep the database alive.
  std::weak_ptr<DocumentDatabase> database = firestore_;
  auto songs = switchMap(signedIn.stream(), [database, chunks](const std::monostate&) {
    const auto firestore = lockDatabase(database);
    std::vector<Stream<PlayableMap>> partials;
    partials.reserve(chunks.size());
    for (const auto& chunk : chunks) {
      partials.push_back(
          map(firestore->watchDocumentsWithIds(_songsCol(), chunk), playableSongsOf));
    }
    // Partial maps are joined in chunk order; the chunks hold distinct ids, so no key repeats.
    return combineLatest(std::move(partials), [](const std::vector<PlayableMap>& latest) {
      std::size_t total = 0;
      for (const auto& partial : latest) total += partial.size();
      PlayableMap whole;
      whole.reserve(total);
      for (const auto& partial : latest) whole.insert(whole.end(), partial.begin(), partial.end());
      return whole;
    });
  });
  // Any error (sign-in, path or query) is replaced by the fallback map of all song ids without
  // lengths and logged.
  return replaceErrorWith(std::move(songs), fallbackMap(songIds), [](std::exception_ptr error) {
    debugLog(
        "[Backend] watchPlaybackState: the song query failed, every song counts as "
        "playable: " +
        describeFailure(error));
  });
}

Stream<PlayableMap> DayProgramme::_watchPlayableAnnouncements(
    const std::vector<std::string>& announcementIds) const {
  if (announcementIds.empty()) return Stream<PlayableMap>::value({});
  Stream<PlayableMap> announcements;
  try {
    // The whole collection is watched; the requested ids serve only for the empty check and the
    // fallback.
    announcements =
        map(database()->watchCollection(_announcementsCol(userId_)), playableAnnouncementsOf);
  } catch (...) {
    announcements = Stream<PlayableMap>::error(std::current_exception());
  }
  return replaceErrorWith(
      std::move(announcements), fallbackMap(announcementIds), [](std::exception_ptr error) {
        debugLog(
            "[Backend] watchPlaybackState: the announcement query failed, every "
            "announcement counts as playable: " +
            describeFailure(error));
      });
}

bool DayProgramme::_songIsActive(const Json& data) {
  // A flag under the lowercase key wins; otherwise isActive decides, and a song with neither
  // counts as active.
  if (auto lower = json::optionalFlag(data, "isactive")) return *lower;
  return json::optionalFlag(data, "isActive").value_or(true);
}

std::optional<Duration> DayProgramme::_songLength(const Json& data) {
  const Json* value = json::find(data, "duration");
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto seconds = value->get<std::uint64_t>();
    // Checked before the cast so a huge unsigned value cannot wrap to a negative one.
    if (seconds > static_cast<std::uint64_t>(kMaxLengthSeconds)) return std::nullopt;
    return lengthFromSeconds(static_cast<std::int64_t>(seconds));
  }
  if (value->is_number_integer()) return lengthFromSeconds(value->get<std::int64_t>());
  if (value->is_number_float()) {
    const double seconds = std::trunc(value->get<double>());
    // Truncation makes 185.9 into 185 s and 0.5 into no length; the negated test also rejects NaN.
    if (!(seconds >= 1 && seconds <= static_cast<double>(kMaxLengthSeconds))) return std::nullopt;
    return lengthFromSeconds(static_cast<std::int64_t>(seconds));
  }
  // Text is parsed as an integer, e.g. "240" gives 240 s; other kinds are parsed from their JSON
  // text, and anything unparseable becomes 0 and so no length.
  const std::string text = value->is_string() ? value->get<std::string>() : value->dump();
  return lengthFromSeconds(parseInteger(text).value_or(0));
}

bool DayProgramme::_announcementIsActive(const Json& data) {
  return json::optionalFlag(data, "isActive").value_or(true);
}

std::optional<Duration> DayProgramme::_announcementLength(const Json& data) {
  const auto length = PlaylistTimeUtils::parseDuration(json::optionalText(data, "duration"));
  // A zero or negative parsed length counts as unknown.
  if (length <= Duration::zero()) return std::nullopt;
  return length;
}

std::vector<PlaylistMediaItem> DayProgramme::_resolveTracks(
    const std::vector<PlaylistMediaItem>& items, const PlayableMap& playableSongs,
    const PlayableMap& playableAnnouncements) {
  // Builds fresh indexes for each call, so the maps must outlive only this call.
  return resolveTracks(items, indexOf(playableSongs), indexOf(playableAnnouncements));
}

}  // namespace tevano
