#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/services/firebase_audio_source.h"
#include "base/async/backoff.h"
#include "base/async/stream_ops.h"
#include "base/log.h"

namespace tevano {
namespace {

const std::string kBranchInUseMessage =
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın "
    "bağlantısını sonlandırın.";
const std::string kNoConnectionMessage =
    "Bağlantı kurulamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.";

// How soon a claim left without an answer reads its record back again after a failed read;
// the pause doubles up to the longest.
constexpr Duration kFirstSettlePause = std::chrono::seconds(1);
constexpr Duration kLongestSettlePause = std::chrono::minutes(1);

bool isLive(const Json& record) {
  auto connected = record.find("connected");
  return connected != record.end() && connected->is_boolean() && connected->get<bool>();
}

bool isHeldBy(const Json& record, const std::string& deviceId) {
  auto holder = record.find("deviceId");
  return holder != record.end() && holder->is_string() &&
         holder->get_ref<const std::string&>() == deviceId;
}

Json claimRecord(const std::string& deviceId) {
  return Json{{"connected", true},
              {"deviceId", deviceId},
              {"deviceName", ""},
              {"since", RealtimeDatabase::serverTimestamp()}};
}

// Runs on whatever value the database holds, possibly more than once.
std::optional<Json> claimHandler(const Json& current, const std::string& deviceId) {
  if (current.is_null()) return claimRecord(deviceId);
  if (!current.is_object()) {
    throw TypeError("the presence record is a " + std::string(json::kindName(current)) +
                    ", not an object");
  }
  if (isLive(current) && !isHeldBy(current, deviceId)) return std::nullopt;
  return claimRecord(deviceId);
}

ConnectionStatus statusOf(const Json& record, const std::string& deviceId) {
  if (!record.is_object() || !isLive(record)) return ConnectionStatus::released;
  return isHeldBy(record, deviceId) ? ConnectionStatus::owned : ConnectionStatus::takenOver;
}

// A claim left without an answer may or may not have written this device's record, so its
// removal on disconnect stayed armed. Once the record can be read, the removal is taken back
// unless the record is this device's: else the end of this device's connection would remove
// the record of another device that took the branch. A later claim of this adapter decides
// for itself, and its armed removal must not be taken back: the settling then stops.
Task<void> settleClaimWithoutAnswer(std::shared_ptr<RealtimeDatabase> database,
                                    std::weak_ptr<FirebaseAudioSource::PresenceClaims> claims,
                                    std::string path, std::string deviceId, std::uint64_t number) {
  auto superseded = [&claims, &path, number] {
    auto alive = claims.lock();
    return !alive || alive->latest[path] != number;
  };
  Backoff pauses(kFirstSettlePause, kLongestSettlePause);
  bool logged = false;
  while (!superseded()) {
    std::optional<std::string> failure;
    try {
      auto reading = database->get(path);
      const Json record = co_await reading;
      if (superseded() || (record.is_object() && isHeldBy(record, deviceId))) co_return;
      auto cancelling = database->cancelOnDisconnect(path);
      co_await cancelling;
      co_return;
    } catch (...) {
      failure = describeFailure(std::current_exception());
    }
    if (!logged) {
      // Once: over an outage the attempts fail alike.
      debugLog("[Backend] claimBranch: the record is not read back yet, its removal stays armed: " +
               *failure);
      logged = true;
    }
    auto waiting = delay(pauses.next());
    co_await waiting;
  }
}

Task<ClaimResult> claim(std::shared_ptr<RealtimeDatabase> database,
                        std::shared_ptr<FirebaseAudioSource::PresenceClaims> claims,
                        std::string branchId, std::string deviceId) {
  std::string path;
  std::uint64_t number = 0;
  try {
    path = FirebaseAudioSource::_presenceRef(branchId);
    number = ++claims->latest[path];
    // Read first: a removal armed while another device's live record stands would take that
    // record if this device's connection ended before the removal is taken back.
    auto reading = database->get(path);
    const Json found = co_await reading;
    if (!claimHandler(found, deviceId)) co_return ClaimResult::failure(kBranchInUseMessage);
    // Armed before the record is written: a device that goes away between its commit and a
    // later arming would hold the branch for ever, and no other device could register it.
    auto arming = database->onDisconnectRemove(path);
    co_await arming;
  } catch (...) {
    debugLog("[Backend] claimBranch: " + describeFailure(std::current_exception()));
    co_return ClaimResult::unreachableFailure(kNoConnectionMessage);
  }
  auto handlerFailed = std::make_shared<bool>(false);
  std::optional<std::string> failure;
  try {
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    RealtimeDatabase::TransactionHandler handler = [deviceId, handlerFailed](const Json& current) {
      try {
        return claimHandler(current, deviceId);
      } catch (...) {
        *handlerFailed = true;
        throw;
      }
    };
    auto transaction = database->runTransaction(path, std::move(handler));
    auto result = co_await transaction;
    if (result.committed) co_return ClaimResult::success();
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  const auto outcome = failure ? ClaimResult::unreachableFailure(kNoConnectionMessage)
                               : ClaimResult::failure(kBranchInUseMessage);
  if (failure && !*handlerFailed) {
    // No answer: the record may have been written, so its removal stays armed until the
    // record is read back.
    debugLog("[Backend] claimBranch: " + *failure);
    settleClaimWithoutAnswer(database, claims, path, deviceId, number).detach();
    co_return outcome;
  }
  // Nothing of this device was written: its armed removal would take the holder's record.
  std::optional<std::string> notCancelled;
  try {
    auto cancelling = database->cancelOnDisconnect(path);
    co_await cancelling;
  } catch (...) {
    notCancelled = describeFailure(std::current_exception());
  }
  if (failure || notCancelled) {
    std::string line = failure.value_or("");
    if (notCancelled) {
      line +=
          (failure ? "; " : "") + ("the on-disconnect removal was not cancelled: " + *notCancelled);
    }
    debugLog("[Backend] claimBranch: " + line);
  }
  co_return outcome;
}

// Removes the record only while it holds this device's id, decided on the value the database
// holds at the commit: a record that another device wrote after this device last saw its own
// (its connection dropped meanwhile) is left alone. "connected" is not looked at.
std::optional<Json> releaseHandler(const Json& current, const std::string& deviceId) {
  if (current.is_object() && isHeldBy(current, deviceId)) return Json(nullptr);
  return std::nullopt;
}

Task<void> release(std::shared_ptr<RealtimeDatabase> database, std::string branchId,
                   std::string deviceId) {
  std::string path;
  try {
    path = FirebaseAudioSource::_presenceRef(branchId);
    RealtimeDatabase::TransactionHandler handler = [deviceId](const Json& current) {
      return releaseHandler(current, deviceId);
    };
    auto transaction = database->runTransaction(path, std::move(handler));
    co_await transaction;
  } catch (...) {
    // The record may still be this device's: the removal armed for its disconnection stays.
    debugLog("[Backend] releaseBranch: the presence record was not removed: " +
             describeFailure(std::current_exception()));
    co_return;
  }
  try {
    // Removed or not this device's: nothing of this device may remove the node later.
    auto cancelling = database->cancelOnDisconnect(path);
    co_await cancelling;
  } catch (...) {
    debugLog("[Backend] releaseBranch: the on-disconnect removal was not cancelled: " +
             describeFailure(std::current_exception()));
  }
}

}  // namespace

std::string FirebaseAudioSource::_presenceRef(const std::string& branchId) {
  // The id names exactly one node under "presence": it must not reach another one.
  if (branchId.empty() || branchId.find('/') != std::string::npos) {
    throw std::invalid_argument("not a branch id: \"" + branchId + "\"");
  }
  auto path = "presence/" + branchId;
  RealtimeDatabase::checkPath(path);
  return path;
}

Task<ClaimResult> FirebaseAudioSource::claimBranch(std::string branchId, std::string deviceId) {
  return claim(_database, _presenceClaims, branchId, deviceId);
}

Task<void> FirebaseAudioSource::releaseBranch(std::string branchId, std::string deviceId) {
  return release(_database, branchId, deviceId);
}

Stream<ConnectionStatus> FirebaseAudioSource::watchConnection(const std::string& branchId,
                                                              const std::string& deviceId) {
  std::string path;
  try {
    path = _presenceRef(branchId);
  } catch (...) {
    return Stream<ConnectionStatus>::error(std::current_exception());
  }
  return map(_database->watchValue(path),
             [deviceId](const Json& record) { return statusOf(record, deviceId); });
}

}  // namespace tevano
