#include "app/services/app_update_checker.h"

#include <deque>
#include <exception>
#include <utility>
#include <variant>

#include "app/utils/version_utils.h"

namespace tevano {
namespace {

Task<AppUpdateCheckResult> decide(std::shared_ptr<KeyValueStore> store, std::string installed,
                                  std::optional<AppReleaseInfo> release) {
  using enum AppUpdateStatus;
  if (!release || compareVersions(installed, release->version) >= 0) {
    co_return AppUpdateCheckResult{upToDate, std::nullopt};
  }
  if (release->isMandatory) co_return AppUpdateCheckResult{forceUpdate, std::move(release)};
  auto read = store->getString(AppUpdateChecker::kDismissedVersionKey);
  auto dismissed = co_await read;
  if (dismissed && *dismissed == release->version) {
    co_return AppUpdateCheckResult{upToDate, std::nullopt};
  }
  co_return AppUpdateCheckResult{updateAvailable, std::move(release)};
}

// One listener of watch(): the catalogue's values and errors decided strictly in turn, so an
// error is never delivered ahead of a result still waiting for its store read.
class UpdateWatch : public std::enable_shared_from_this<UpdateWatch> {
 public:
  using Event = std::variant<std::optional<AppReleaseInfo>, std::exception_ptr>;

  UpdateWatch(StreamController<AppUpdateCheckResult> out, std::shared_ptr<KeyValueStore> store)
      : out_(std::move(out)), store_(std::move(store)) {}

  static Task<void> run(std::shared_ptr<UpdateWatch> self, std::shared_ptr<VersionLookup> lookup,
                        Stream<std::optional<AppReleaseInfo>> releases) {
    std::exception_ptr lookupFailure;
    try {
      auto asked = lookup->installedVersion();
      self->installed_ = co_await asked;
    } catch (...) {
      lookupFailure = std::current_exception();
    }
    if (self->cancelled_) co_return;
    if (lookupFailure) {
      self->out_.addError(lookupFailure);
      self->out_.close();
      co_return;
    }
    self->source_ = releases.listen(
        [self](const std::optional<AppReleaseInfo>& release) { self->enqueue(release); },
        [self](std::exception_ptr error) { self->enqueue(error); },
        [self] {
          self->sourceDone_ = true;
          self->maybeClose();
        });
  }

  Task<void> cancel() {
    cancelled_ = true;
    pending_.clear();
    return source_.cancel();
  }

 private:
  void enqueue(Event event) {
    if (cancelled_) return;
    pending_.push_back(std::move(event));
    if (!busy_) pump(shared_from_this()).detach();
  }

  static Task<void> pump(std::shared_ptr<UpdateWatch> self) {
    self->busy_ = true;
    while (!self->pending_.empty() && !self->cancelled_) {
      Event event = std::move(self->pending_.front());
      self->pending_.pop_front();
      if (auto* error = std::get_if<std::exception_ptr>(&event)) {
        self->out_.addError(*error);
        continue;
      }
      std::optional<AppUpdateCheckResult> result;
      std::exception_ptr failure;
      try {
        auto decision = decide(self->store_, self->installed_,
                               std::get<std::optional<AppReleaseInfo>>(std::move(event)));
        result = co_await decision;
      } catch (...) {
        failure = std::current_exception();
      }
      if (self->cancelled_) break;
      if (failure) {
        self->out_.addError(failure);
      } else {
        self->out_.add(std::move(*result));
      }
    }
    self->busy_ = false;
    self->maybeClose();
  }

  void maybeClose() {
    if (closed_ || cancelled_ || busy_ || !sourceDone_ || !pending_.empty()) return;
    closed_ = true;
    out_.close();
  }

  StreamController<AppUpdateCheckResult> out_;
  std::shared_ptr<KeyValueStore> store_;
  std::string installed_;
  StreamSubscription source_;
  std::deque<Event> pending_;
  bool busy_ = false;
  bool sourceDone_ = false;
  bool cancelled_ = false;
  bool closed_ = false;
};

}  // namespace

std::string toString(AppUpdateStatus status) {
  switch (status) {
    case AppUpdateStatus::upToDate:
      return "AppUpdateStatus.upToDate";
    case AppUpdateStatus::updateAvailable:
      return "AppUpdateStatus.updateAvailable";
    case AppUpdateStatus::forceUpdate:
      return "AppUpdateStatus.forceUpdate";
  }
  return "AppUpdateStatus." + std::to_string(static_cast<int>(status));
}

AppUpdateChecker::AppUpdateChecker(AppReleaseService releaseService,
                                   std::shared_ptr<KeyValueStore> store,
                                   std::shared_ptr<VersionLookup> versionLookup)
    : _releaseService(std::move(releaseService)),
      store_(std::move(store)),
      versionLookup_(std::move(versionLookup)) {}

Stream<AppUpdateCheckResult> AppUpdateChecker::watch() const {
  auto releases = _releaseService.watch();
  auto store = store_;
  auto lookup = versionLookup_;
  return Stream<AppUpdateCheckResult>::create(
      [releases, store, lookup](StreamController<AppUpdateCheckResult> out) -> CancelAction {
        auto watch = std::make_shared<UpdateWatch>(std::move(out), store);
        UpdateWatch::run(watch, lookup, releases).detach();
        return [weak = std::weak_ptr<UpdateWatch>(watch)]() -> Task<void> {
          auto self = weak.lock();
          if (!self) return Task<void>::ready();
          return self->cancel();
        };
      });
}

Task<void> AppUpdateChecker::dismissOptionalUpdate(const std::string& version) const {
  return store_->setString(kDismissedVersionKey, version);
}

}  // namespace tevano
