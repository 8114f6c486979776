#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "base/time/date_time.h"
#include "base/time/duration.h"

namespace tevano::player_page {

// The screen's own texts, in one place.
struct Texts {
  static inline const std::string untitled = "Çalar";
  static inline const std::string changeBranch = "Şube Değiştir";
  static inline const std::string changeBranchQuestion =
      "Bu cihazın şube kaydı silinecek ve yayın durdurulacak. Farklı bir şube koduyla tekrar "
      "kayıt olmanız gerekecek. Devam etmek istiyor musunuz?";
  static inline const std::string cancel = "Vazgeç";
  static inline const std::string confirmChange = "Evet, Değiştir";
  static inline const std::string blockedFallback = "Bu şube başka bir cihazda aktif.";
  static inline const std::string retry = "Tekrar Dene";
  static inline const std::string dateTimeSeparator = " • ";
  static inline const std::string noTracks = "Bugün için planlanmış parça yok.";
  static inline const std::string announcement = "Anons";
  static inline const std::string song = "Şarkı";
  static inline const std::string subtitleSeparator = " · ";
  static inline const std::string scheduledMode = "Planlı Yayın";
  static inline const std::string manualMode = "Manuel Çalma";
  static inline const std::string playingPrefix = "Çalıyor: ";
  static inline const std::string notPlaying = "Şu an çalmıyor";
  static inline const std::string start = "Başlat";
  static inline const std::string stop = "Durdur";
  static inline const std::string pickTrack = "Listeden bir parça seçin";
  static inline const std::string previous = "Önceki";
  static inline const std::string pause = "Duraklat";
  static inline const std::string play = "Çal";
  static inline const std::string next = "Sonraki";
};

// The window width from which the panels stand side by side.
inline constexpr double kWideFrom = 1000.0;
inline constexpr double kMaxContentWidth = 1240.0;
inline constexpr double kStatusColumnWidth = 360.0;

std::string two(std::int64_t n);
// dd.mm.yyyy of the reading's calendar fields.
std::string formatDate(const DateTime& at);
// hh:mm:ss, hours 0 to 23.
std::string formatTime(const DateTime& at);
std::string dateTimeText(const DateTime& day, const DateTime& now);

std::string titleOf(const Venue& venue);
bool isWide(double windowWidth);
std::string blockedText(const std::optional<std::string>& blockedMessage);

// Cut towards zero.
std::int64_t wholeMilliseconds(Duration d);

// --- track list
enum class ListState { loading, error, empty, tracks };
ListState listStateOf(bool isLoading, bool hasError, bool hasTracks);

std::string lengthText(const PlaylistMediaItem& item);
std::string subtitleOf(const PlaylistMediaItem& item);

struct TrackRow {
  PlaylistMediaItem item;
  bool canChange = false;
  bool isActive = false;
  bool isManual = false;
  bool isCurrent = false;
  // A manual row has a tap action exactly when a branch is registered.
  bool hasTap = false;

  bool enabled() const { return isManual ? hasTap : canChange; }
  bool dimmed() const { return !isManual && !canChange; }
  // Manual rows carry the equaliser when current; scheduled rows a checkbox when changeable.
  bool showsCheckbox() const { return !isManual && canChange; }
  bool showsEqualiser() const { return isManual && isCurrent; }
  bool operator==(const TrackRow& other) const;
};

// --- status panel
std::string statusText(const std::optional<PlaylistMediaItem>& nowPlaying);
bool startEnabled(bool isRunning, bool isBusy, bool hasVenue, bool hasMusicError);
bool stopEnabled(bool isRunning, bool isBusy);
// Position over duration in whole milliseconds, within 0 to 1; 0 without a duration.
double progressFraction(Duration position, Duration duration);

// --- manual controls
double sliderMax(Duration duration);
double sliderValue(std::optional<double> dragValue, Duration position, Duration duration);
// The released slider value to the nearest whole millisecond, halves away from zero.
Duration seekTarget(double value);
std::string sliderTimeText(double value);

}  // namespace tevano::player_page
