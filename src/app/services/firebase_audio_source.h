#pragma once

// The backend adapter on Firebase. Its operations are split over several units by concern:
//   firebase_audio_source.cpp            construction, sign-in, HTTPS functions
//   firebase_audio_source_clock.cpp      the schedule clock
//   day_programme.cpp                    the day programme and the playable items (DayProgramme)
//   firebase_audio_source_presence.cpp   the branch presence record

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/audio_source.h"
#include "base/json.h"
#include "platform/authentication.h"
#include "platform/document_database.h"
#include "platform/http_client.h"
#include "platform/ntp_client.h"
#include "platform/realtime_database.h"

namespace tevano {

// The clients of the default backend app and the facilities the adapter calls directly.
struct BackendClients {
  std::shared_ptr<DocumentDatabase> firestore;
  std::shared_ptr<Authentication> auth;
  std::shared_ptr<RealtimeDatabase> database;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<NtpClient> ntp;
};

class FirebaseAudioSource final : public AudioSource {
 public:
  // Every HTTPS function call is bounded by this, from the start of the request.
  static constexpr Duration kHttpsTimeout = std::chrono::seconds(15);

  // What one HTTPS function call copies from the adapter, so that it owns what it uses.
  struct Functions;

  // `functionsBaseUrl` ends in "/"; tests may shorten the HTTPS bound.
  FirebaseAudioSource(BackendClients clients, std::string functionsBaseUrl,
                      Duration httpsTimeout = kHttpsTimeout);

  Task<std::optional<Venue>> validateVenueCode(std::string code) override;
  Task<std::string> getStreamUrl(Venue venue, PlaylistMediaItem item) override;
  Stream<PlaybackStateUpdate> watchPlaybackState(const Venue& venue, const DateTime& day) override;
  Task<DateTime> getServerTime() override;
  Task<ClaimResult> claimBranch(std::string branchId, std::string deviceId) override;
  Task<void> releaseBranch(std::string branchId, std::string deviceId) override;
  Stream<ConnectionStatus> watchConnection(const std::string& branchId,
                                           const std::string& deviceId) override;

  // Sign-in and HTTPS functions.
  Task<void> _ensureAuthenticated();
  Task<std::optional<Venue>> _validateBranchCodeWindows(std::string code);
  Task<std::string> _getSignedUrlWindows(std::string functionName, Json arguments);
  static Venue _venueFromCallableData(const std::string& code, const Json& result);

  // Schedule clock.
  static DateTime _asWallClock(const DateTime& utc);

  // Presence.
  static std::string _presenceRef(const std::string& branchId);

  // Per record, the number of the latest claim this adapter began: a claim left without an
  // answer takes its removal on disconnect back only while no later claim has armed its own.
  struct PresenceClaims {
    std::map<std::string, std::uint64_t> latest;
  };

 private:
  Functions _functions() const;

  std::shared_ptr<DocumentDatabase> _firestore;
  std::shared_ptr<Authentication> _auth;
  std::shared_ptr<RealtimeDatabase> _database;
  std::shared_ptr<HttpClient> _http;
  std::shared_ptr<NtpClient> _ntp;
  // The network's time less the loop's clock at the last answer, for a query that fails.
  std::shared_ptr<std::optional<Duration>> _lastNetworkOffset =
      std::make_shared<std::optional<Duration>>();
  std::string _functionsBaseUrl;
  Duration _httpsTimeout;
  std::shared_ptr<PresenceClaims> _presenceClaims = std::make_shared<PresenceClaims>();
};

}  // namespace tevano
