/*
 * Carries the adapter's HTTPS callable functions. Each public method copies its clients into a
 * Functions value through _functions and hands it to a free coroutine. callFunction posts {"data":
 * arguments} and returns the status with the parsed object. signedUrl and validateBranchCode then
 * read "result" on status 200 and "error" otherwise, giving urls, venues or AudioSourceException.
 * validateVenue trims the typed code and turns every other failure into the connection text.
 */
#include "app/services/firebase_audio_source.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "app/services/day_programme.h"
#include "app/services/sign_in.h"
#include "base/log.h"
#include "base/text.h"

namespace tevano {

// Copied into each call: a call may outlive whoever started it.
struct FirebaseAudioSource::Functions {
  std::shared_ptr<Authentication> auth;
  std::shared_ptr<HttpClient> http;
  // The function name is appended with no separator, so this must end in "/".
  std::string baseUrl;
  Duration timeout;
};

namespace {

// User-facing texts of AudioSourceException, used for an empty url, failed calls whose error gives
// no message, and the failures of validateVenue that are not already AudioSourceException.
const char* const kNoPlayableMedia = "Çalınabilir medya bulunamadı.";
const char* const kSignedUrlFailed = "Oynatma linki alınamadı.";
const char* const kBranchCodeFailed = "Şube kodu doğrulanamadı.";
const char* const kConnectionFailed = "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";

// Reply values of the wrong kind are format failures of the reply, not model type errors.
[[noreturn]] void wrongKind(std::string_view key, const char* expected, const Json& value) {
  // For a value found directly to be of the wrong kind, as a "result" that is no object; the text
  // names the key, the kind found and the kind expected.
  throw HttpFormatError("the reply's \"" + std::string(key) + "\" is " +
                        std::string(json::kindName(value)) + ", not " + expected);
}

// The document-value readers, with a value of the wrong kind a format failure of the reply
// rather than a model type error.
template <class Read>
auto readReply(Read read) -> decltype(read()) {
  // Any TypeError of the reader is rethrown as HttpFormatError, its text prefixed with "the reply
  // ", so callers see one failure kind for a malformed reply.
  try {
    return read();
  } catch (const TypeError& error) {
    throw HttpFormatError(std::string("the reply ") + error.what());
  }
}

// The object under key; nullptr when absent or null.
const Json* replyObject(const Json& object, std::string_view key) {
  return readReply([&] { return json::optionalObject(object, key); });
}

std::optional<std::string> replyText(const Json& object, std::string_view key) {
  return readReply([&] { return json::optionalText(object, key); });
}

std::optional<bool> replyFlag(const Json& object, std::string_view key) {
  return readReply([&] { return json::optionalFlag(object, key); });
}

bool isNotFound(const Json& error) {
  // A missing or non-string "status" gives false instead of throwing.
  const Json* status = json::find(error, "status");
  return status && status->is_string() && status->get<std::string>() == "NOT_FOUND";
}

using Functions = FirebaseAudioSource::Functions;

// One POST of a callable function: the decoded reply object and its status.
struct CallableReply {
  int status = 0;
  Json body;
};

Task<CallableReply> callFunction(Functions functions, std::string functionName, Json arguments) {
  HttpRequest request;
  request.url = functions.baseUrl + functionName;
  request.timeout = functions.timeout;
  Json envelope = Json::object();
  envelope["data"] = std::move(arguments);
  request.body = envelope.dump();

  std::optional<std::string> token;
  // Without a current user the request goes out with no Authorization header; a failure to get the
  // token passes to the caller.
  if (functions.auth->currentUser()) token = co_await functions.auth->idToken(false);

  request.headers.emplace_back("Content-Type", "application/json");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);

  HttpResponse response = co_await functions.http->post(std::move(request));

  // The body must be a JSON object whatever the status says.
  Json body;
  try {
    body = Json::parse(response.bodyText());
  } catch (const Json::parse_error&) {
    throw HttpFormatError("the reply body is not JSON");
  }
  // A valid array or scalar body fails too, so every CallableReply holds an object.
  if (!body.is_object()) throw HttpFormatError("the reply body is not a JSON object");
  co_return CallableReply{response.status, std::move(body)};
}

Task<std::string> signedUrl(Functions functions, std::string functionName, Json arguments) {
  CallableReply reply =
      co_await callFunction(std::move(functions), std::move(functionName), std::move(arguments));
  // A 200 counts only with a non-empty string at result.url; a missing result or url gives the
  // no-media text.
  if (reply.status == 200) {
    std::optional<std::string> url;
    if (const Json* result = replyObject(reply.body, "result")) url = replyText(*result, "url");
    if (!url || url->empty()) throw AudioSourceException(kNoPlayableMedia);
    co_return *url;
  }
  const Json* error = replyObject(reply.body, "error");
  std::optional<std::string> message;
  if (error) message = replyText(*error, "message");
  // The second argument is true only for a NOT_FOUND error status; a message that is not a string
  // is a format failure.
  throw AudioSourceException(message.value_or(kSignedUrlFailed), error && isNotFound(*error));
}

Task<std::string> streamUrl(Functions functions, Venue venue, PlaylistMediaItem item) {
  // Sign-in comes first here, unlike validateBranchCode, which sends a token only if a user
  // already exists.
  co_await ensureSignedIn(functions.auth);
  Json arguments = Json::object();
  // Announcements send the venue's userId with the item id; every other item type is asked for as
  // a song.
  if (item.type == PlaylistItemType::announcement) {
    arguments["userId"] = venue.userId;
    arguments["announcementId"] = item.id;
    co_return co_await signedUrl(std::move(functions), "getSignedAnnouncementUrl",
                                 std::move(arguments));
  }
  arguments["songId"] = item.id;
  co_return co_await signedUrl(std::move(functions), "getSignedSongUrl", std::move(arguments));
}

Task<std::optional<Venue>> validateBranchCode(Functions functions, std::string code) {
  Json arguments = Json::object();
  arguments["code"] = code;
  CallableReply reply =
      co_await callFunction(std::move(functions), "validateBranchCode", std::move(arguments));
  if (reply.status == 200) {
    const Json* result = replyObject(reply.body, "result");
    // A 200 without a result yields a venue built from an empty object.
    co_return FirebaseAudioSource::_venueFromCallableData(code, result ? *result : Json::object());
  }
  const Json* error = replyObject(reply.body, "error");
  // NOT_FOUND means an unknown code and is answered with nullopt rather than an error.
  if (error && isNotFound(*error)) co_return std::nullopt;
  std::optional<std::string> message;
  if (error) message = replyText(*error, "message");
  throw AudioSourceException(message.value_or(kBranchCodeFailed));
}

Task<std::optional<Venue>> validateVenue(Functions functions, std::string typed) {
  std::string code(trimWhiteSpace(typed));
  // A blank or all-whitespace code returns nullopt without any request.
  if (code.empty()) co_return std::nullopt;
  try {
    co_return co_await validateBranchCode(std::move(functions), code);
  } catch (const AudioSourceException&) {
    // Already a user-facing failure, so it passes unchanged.
    throw;
  } catch (...) {
    // No connection, time-out, no ID token, an unreadable reply: all the same to the user.
    debugLog("[Backend] validateVenueCode: " + describeFailure(std::current_exception()));
    throw AudioSourceException(kConnectionFailed);
  }
}

}  // namespace

FirebaseAudioSource::FirebaseAudioSource(BackendClients clients, std::string functionsBaseUrl,
                                         Duration httpsTimeout)
    : _firestore(std::move(clients.firestore)),
      _auth(std::move(clients.auth)),
      _database(std::move(clients.database)),
      _http(std::move(clients.http)),
      _ntp(std::move(clients.ntp)),
      _functionsBaseUrl(std::move(functionsBaseUrl)),
      _httpsTimeout(httpsTimeout) {}

Stream<PlaybackStateUpdate> FirebaseAudioSource::watchPlaybackState(const Venue& venue,
                                                                    const DateTime& day) {
  // Programme watching is delegated to DayProgramme with the venue's user and branch ids.
  return DayProgramme::watch(_firestore, _auth, venue.userId, venue.branchId, day);
}

Task<void> FirebaseAudioSource::_ensureAuthenticated() {
  return ensureSignedIn(_auth);
}

Task<std::string> FirebaseAudioSource::_getSignedUrlWindows(std::string functionName,
                                                            Json arguments) {
  return signedUrl(_functions(), std::move(functionName), std::move(arguments));
}

Task<std::string> FirebaseAudioSource::getStreamUrl(Venue venue, PlaylistMediaItem item) {
  return streamUrl(_functions(), std::move(venue), std::move(item));
}

Task<std::optional<Venue>> FirebaseAudioSource::_validateBranchCodeWindows(std::string code) {
  return validateBranchCode(_functions(), std::move(code));
}

Venue FirebaseAudioSource::_venueFromCallableData(const std::string& code, const Json& result) {
  // Example: code "B1" and result {"userId": "u7"} give branchId "B1", userId "u7", empty branch
  // and plan fields and canChangePlaylistSongs false. A non-object result or a present field of
  // the wrong kind throws HttpFormatError.
  if (!result.is_object()) wrongKind("result", "an object", result);
  Venue venue;
  venue.code = code;
  venue.userId = replyText(result, "userId").value_or("");
  venue.branchId = replyText(result, "branchId").value_or(code);
  venue.branchName = replyText(result, "branchName").value_or("");
  venue.planId = replyText(result, "planId").value_or("");
  venue.planName = replyText(result, "planName").value_or("");
  venue.canChangePlaylistSongs = replyFlag(result, "canChangePlaylistSongs").value_or(false);
  return venue;
}

Task<std::optional<Venue>> FirebaseAudioSource::validateVenueCode(std::string typed) {
  return validateVenue(_functions(), std::move(typed));
}

FirebaseAudioSource::Functions FirebaseAudioSource::_functions() const {
  // Copies the shared pointers and settings, so a pending call keeps its clients even after the
  // adapter is destroyed.
  return Functions{_auth, _http, _functionsBaseUrl, _httpsTimeout};
}

}  // namespace tevano
