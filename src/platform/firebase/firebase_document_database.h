#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/backoff.h"
#include "base/async/scheduler.h"
#include "base/async/stream.h"
#include "platform/authentication.h"
#include "platform/document_database.h"

namespace tevano {

// The server ended a listener's target: "permission-denied", "not-found", ...
class DocumentDatabaseError : public std::runtime_error {
 public:
  DocumentDatabaseError(std::string code, const std::string& text)
      : std::runtime_error(code + ": " + text), code(std::move(code)) {}
  std::string code;
};

namespace firestore_wire {
class ListenCall;
struct Bridge;
}  // namespace firestore_wire

// Cloud Firestore over one gRPC Listen stream that carries a target per listener.
//
// gRPC runs its calls on threads of its own; every completion is posted to the loop thread
// that made the client, so listeners, streams and state live on that thread only. A target's
// changes are applied and delivered only when the server marks the target consistent (current,
// or a snapshot point after it), and only when the result differs from what was delivered last.
// A broken stream opens again with capped exponential back-off and jitter and adds each target
// again with the resume token of its last delivered state; a resumed target that does not
// become current within `currentWait` starts over without it on a new stream (a restarted
// server may not know the token), and a new one on a silent stream takes the stream for dead. An
// error of one target fails only its listener. A call that the server refuses as a whole
// (permission, argument, not found, ...) ends every listener on it with that status; only
// passing troubles (unavailable, deadline exceeded, resource exhausted, aborted, internal,
// unknown) are retried, and a refused token is refreshed a bounded number of times.
//
// Document values: integers and reals stay apart, null is null, a timestamp is its RFC 3339
// text in UTC with the digits of its fraction that are not zero (as the REST API writes it),
// bytes are base64 text, a reference is its document name, a geo point an object with
// "latitude" and "longitude". Map keys are sorted, so equal documents compare equal.
class FirebaseDocumentDatabase final
    : public DocumentDatabase,
      public std::enable_shared_from_this<FirebaseDocumentDatabase> {
 public:
  struct Settings {
    std::string projectId;
    std::string databaseId = "(default)";
    // "host:port" of the emulator (plain text); "" for the hosted service over TLS.
    std::string emulatorHost;
    Duration minBackoff = std::chrono::seconds(1);
    Duration maxBackoff = std::chrono::seconds(60);
    // How long an added target may wait to become current. A resumed one then starts over
    // without its resume token on a new stream; a new one, on a stream that has said nothing for
    // as long, takes the stream for dead, and it opens again.
    Duration currentWait = std::chrono::seconds(10);
    // A stream that has stayed up this long since its first answer was a healthy one: the
    // back-off starts over. A stream that breaks sooner keeps it, so a flapping server is not
    // called again at the shortest delay each time.
    Duration healthyAfter = std::chrono::seconds(30);
  };

  // Must be made on the loop thread. `auth` may be null (no user: no token is sent).
  static std::shared_ptr<FirebaseDocumentDatabase> create(Settings settings,
                                                          std::shared_ptr<Authentication> auth);
  ~FirebaseDocumentDatabase() override;
  FirebaseDocumentDatabase(const FirebaseDocumentDatabase&) = delete;
  FirebaseDocumentDatabase& operator=(const FirebaseDocumentDatabase&) = delete;

  Stream<DocumentSnapshot> watchDocument(const DocumentPath& document) override;
  Stream<QuerySnapshot> watchCollection(const DocumentPath& collection) override;
  Stream<QuerySnapshot> watchDocumentsWithIds(const DocumentPath& collection,
                                              const std::vector<std::string>& ids) override;

  // Ends the stream as a network failure would; it opens again as after any loss.
  void interruptStream();

  // Listeners with a target on the client now.
  std::size_t openTargets() const { return targets_.size(); }

  struct Target;
  // A listener went: its target leaves the stream.
  void removeListener(const Target* target);

  // Loop-thread entry points of the call's completions; `call` is the call's number.
  void onResponse(std::uint64_t call, const std::string& bytes);
  void onWriteDone(std::uint64_t call, bool ok);
  void onReadEnded(std::uint64_t call);
  void onCallDone(std::uint64_t call, int code, const std::string& message);

 private:
  FirebaseDocumentDatabase(Settings settings, std::shared_ptr<Authentication> auth);

  std::shared_ptr<Target> addTarget(std::shared_ptr<Target> target);
  void removeTargetOf(std::int32_t id);
  void listenAgain(std::int32_t id);
  void onCurrentOverdue(std::int32_t id);
  void ensureStream();
  Task<void> openStream(bool forceRefresh);
  void scheduleReconnect();
  void sendAdd(std::int32_t id, Target& target);
  void raiseSnapshot(Target& target);
  void failTarget(std::int32_t id, std::exception_ptr failure);
  void failAllTargets(std::exception_ptr failure);
  void dropCall();
  bool isCurrentCall(std::uint64_t call) const;
  std::string documentName(const DocumentPath& path) const;

  Settings settings_;
  std::shared_ptr<Authentication> auth_;
  std::string database_;  // "projects/p/databases/d"
  std::shared_ptr<void> channel_;
  std::shared_ptr<void> stub_;
  std::shared_ptr<firestore_wire::Bridge> bridge_;
  std::unique_ptr<firestore_wire::ListenCall> call_;
  std::uint64_t callCount_ = 0;
  bool opening_ = false;
  bool refreshToken_ = false;
  // Capped exponential, jittered: half to all of the capped doubling.
  Backoff backoff_{settings_.minBackoff, settings_.maxBackoff, Backoff::seededRandom()};
  bool startOverAtOnce_ = false;  // the call was ended to listen again without resume tokens
  int tokenRefusals_ = 0;         // calls refused for the token in a row, unanswered
  std::optional<Instant> callAnsweredAt_;  // the current call's first answer
  Instant lastResponseAt_{};
  Timer reconnect_;
  std::int32_t nextTargetId_ = 2;
  std::map<std::int32_t, std::shared_ptr<Target>> targets_;
};

}  // namespace tevano
