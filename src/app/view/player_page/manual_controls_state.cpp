/*
 * Gives QML the manual transport of the PlayerVm that a PlayerPageState holds. Every getter reads
 * the engine live. One changed signal, relayed from the page's playerChanged and progressChanged,
 * makes QML re-read them all. While the user drags, the slider shows the local drag value instead
 * of the engine position; release ends the drag and asks the engine to seek.
 */
#include "app/view/player_page/manual_controls_state.h"

#include <string>

#include "app/utils/playlist/playlist_time_utils.h"
#include "app/view/player_page/player_page_rules.h"

namespace tevano {

namespace {

using player_page::Texts;

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

void ManualControlsState::setPage(QObject* page) {
  // Any object that is not a PlayerPageState casts to null, so it detaches the controls the same
  // way null does.
  auto* state = qobject_cast<PlayerPageState*>(page);
  if (state == page_) return;
  // The old page's connections are dropped before rewiring, so its signals no longer reach this
  // object.
  if (page_) disconnect(page_, nullptr, this, nullptr);
  page_ = state;
  if (page_) {
    connect(page_, &PlayerPageState::playerChanged, this, &ManualControlsState::changed);
    connect(page_, &PlayerPageState::progressChanged, this, &ManualControlsState::changed);
  }
  Q_EMIT pageChanged();
  Q_EMIT changed();
}

std::shared_ptr<PlayerVm> ManualControlsState::player() const {
  // A disposed or absent page yields no player, and every getter then falls back to false, empty
  // text or zero.
  return page_ && !page_->isDisposed() ? page_->player() : nullptr;
}

bool ManualControlsState::hasTrack() const {
  auto engine = player();
  return engine && engine->manualNowPlaying().has_value();
}

QString ManualControlsState::title() const {
  auto engine = player();
  const auto current = engine ? engine->manualNowPlaying() : std::nullopt;
  // Without a current manual track the title shows the pick-a-track prompt.
  return q(current ? current->title : Texts::pickTrack);
}

bool ManualControlsState::isPlaying() const {
  auto engine = player();
  return engine && engine->isManualPlaying();
}

QString ManualControlsState::errorText() const {
  auto engine = player();
  return engine ? q(engine->errorMessage().value_or("")) : QString();
}

bool ManualControlsState::hasError() const {
  auto engine = player();
  return engine && engine->errorMessage().has_value();
}

double ManualControlsState::sliderMax() const {
  auto engine = player();
  // With no engine the duration is 0, and sliderMax then reports 1.
  return player_page::sliderMax(engine ? engine->duration() : Duration{0});
}

double ManualControlsState::sliderValue() const {
  auto engine = player();
  return player_page::sliderValue(_dragValue, engine ? engine->position() : Duration{0},
                                  engine ? engine->duration() : Duration{0});
}

QString ManualControlsState::positionText() const {
  return q(player_page::sliderTimeText(sliderValue()));
}

QString ManualControlsState::durationText() const {
  auto engine = player();
  return q(PlaylistTimeUtils::formatLength(engine ? engine->duration() : Duration{0}));
}

void ManualControlsState::drag(double value) {
  // Drags with no track are ignored, so the slider keeps following the engine.
  if (!hasTrack()) return;
  _dragValue = value;
  Q_EMIT changed();
}

void ManualControlsState::release(double value) {
  // The drag is cleared before the seek, so the slider returns to the engine position right away.
  // The seek runs only while a manual track is current.
  _dragValue.reset();
  Q_EMIT changed();
  auto engine = player();
  if (!engine || !engine->manualNowPlaying()) return;
  // The slider value is in milliseconds, and seekTarget rounds it to a whole millisecond.
  engine->manualSeek(player_page::seekTarget(value)).detach();
}

void ManualControlsState::previous() {
  auto engine = player();
  // Previous, play/pause and next do nothing unless a manual track is current.
  if (engine && engine->manualNowPlaying()) engine->manualPrevious().detach();
}

void ManualControlsState::playPause() {
  auto engine = player();
  if (engine && engine->manualNowPlaying()) engine->manualPlayPause().detach();
}

void ManualControlsState::next() {
  auto engine = player();
  if (engine && engine->manualNowPlaying()) engine->manualNext().detach();
}

}  // namespace tevano
