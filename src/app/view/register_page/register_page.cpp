/*
 * Bridges VenueVm to the registration screen. The constructor adds a listener that re-emits
 * changed on every view-model change, and the destructor removes it, so the view-model never calls
 * back into a deleted object.
 */
#include "app/view/register_page/register_page.h"

#include "app/app_version.h"

namespace tevano {

RegisterPageState::RegisterPageState(std::shared_ptr<VenueVm> venueVm, QObject* parent)
    : QObject(parent), venueVm_(std::move(venueVm)) {
  listener_ = venueVm_->addListener([this] { Q_EMIT changed(); });
}

RegisterPageState::~RegisterPageState() {
  venueVm_->removeListener(listener_);
}

void RegisterPageState::setWindowWidth(qreal width) {
  // An unchanged width emits nothing, so bindings on wide and cardMaxWidth are not re-evaluated.
  if (width == windowWidth_) return;
  windowWidth_ = width;
  Q_EMIT layoutChanged();
}

QString RegisterPageState::errorMessage() const {
  const auto& message = venueVm_->errorMessage();
  return message ? QString::fromStdString(*message) : QString();
}

QString RegisterPageState::versionLabel() const {
  return QString::fromStdString(appVersionLabel());
}

void RegisterPageState::submit(const QString& code) {
  // A second submit while VenueVm is loading is dropped. The task is detached, so this returns
  // before registration ends.
  if (isLoading()) return;
  // Success shows through the router, failure through the error text.
  venueVm_->registerCode(code.toStdString()).detach();
}

}  // namespace tevano
