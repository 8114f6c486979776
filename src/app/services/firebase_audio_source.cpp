#include "app/services/firebase_audio_source.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "app/services/day_programme.h"
#include "app/services/sign_in.h"
#include "base/log.h"

namespace tevano {
namespace {

const char* const kNoPlayableMedia = "Çalınabilir medya bulunamadı.";
const char* const kSignedUrlFailed = "Oynatma linki alınamadı.";
const char* const kBranchCodeFailed = "Şube kodu doğrulanamadı.";
const char* const kConnectionFailed = "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";

// Reply values of the wrong kind are format failures of the reply, not model type errors.
[[noreturn]] void wrongKind(std::string_view key, const char* expected, const Json& value) {
  throw HttpFormatError("the reply's \"" + std::string(key) + "\" is " +
                        std::string(json::kindName(value)) + ", not " + expected);
}

// The object under key; nullptr when absent or null.
const Json* replyObject(const Json& object, std::string_view key) {
  const Json* value = json::find(object, key);
  if (value && !value->is_object()) wrongKind(key, "an object", *value);
  return value;
}

std::optional<std::string> replyText(const Json& object, std::string_view key) {
  const Json* value = json::find(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrongKind(key, "a text", *value);
  return value->get<std::string>();
}

std::optional<bool> replyFlag(const Json& object, std::string_view key) {
  const Json* value = json::find(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) wrongKind(key, "a flag", *value);
  return value->get<bool>();
}

bool isNotFound(const Json& error) {
  const Json* status = json::find(error, "status");
  return status && status->is_string() && status->get<std::string>() == "NOT_FOUND";
}

// The length of a white-space character at the start of text, 0 if there is none: ASCII
// blanks and the Unicode spaces a pasted code may bring (no-break space, BOM, ...).
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b = byte(0);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (text.size() >= 2 && b == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() >= 3) {
    unsigned char c = byte(1), d = byte(2);
    if (b == 0xE1 && c == 0x9A && d == 0x80) return 3;  // U+1680
    if (b == 0xE2 && c == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0xE2 && c == 0x81 && d == 0x9F) return 3;  // U+205F
    if (b == 0xE3 && c == 0x80 && d == 0x80) return 3;  // U+3000
    if (b == 0xEF && c == 0xBB && d == 0xBF) return 3;  // U+FEFF
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (text.size() >= length && leadingSpace(text.substr(text.size() - length)) == length) {
      return length;
    }
  }
  return 0;
}

std::string trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return std::string(text);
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
  return DayProgramme::watch(_firestore, _auth, venue.userId, venue.branchId, day);
}

Task<void> FirebaseAudioSource::_ensureAuthenticated() {
  return ensureSignedIn(_auth);
}

Task<FirebaseAudioSource::CallableReply> FirebaseAudioSource::_callFunction(
    std::string functionName, Json arguments) {
  // Everything the call needs is copied before the first suspension.
  auto auth = _auth;
  auto http = _http;
  HttpRequest request;
  request.url = _functionsBaseUrl + functionName;
  request.timeout = _httpsTimeout;
  Json envelope = Json::object();
  envelope["data"] = arguments;
  request.body = envelope.dump();

  std::optional<std::string> token;
  if (auth->currentUser()) token = co_await auth->idToken(false);

  request.headers.emplace_back("Content-Type", "application/json");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);

  HttpResponse response = co_await http->post(std::move(request));

  // The body must be a JSON object whatever the status says.
  Json body;
  try {
    body = Json::parse(response.bodyText());
  } catch (const Json::parse_error&) {
    throw HttpFormatError("the reply body is not JSON");
  }
  if (!body.is_object()) throw HttpFormatError("the reply body is not a JSON object");
  co_return CallableReply{response.status, std::move(body)};
}

Task<std::string> FirebaseAudioSource::_getSignedUrlWindows(std::string functionName,
                                                            Json arguments) {
  CallableReply reply = co_await _callFunction(functionName, arguments);
  if (reply.status == 200) {
    std::optional<std::string> url;
    if (const Json* result = replyObject(reply.body, "result")) url = replyText(*result, "url");
    if (!url || url->empty()) throw AudioSourceException(kNoPlayableMedia);
    co_return *url;
  }
  const Json* error = replyObject(reply.body, "error");
  std::optional<std::string> message;
  if (error) message = replyText(*error, "message");
  throw AudioSourceException(message.value_or(kSignedUrlFailed), error && isNotFound(*error));
}

Task<std::string> FirebaseAudioSource::getStreamUrl(Venue venue, PlaylistMediaItem item) {
  co_await _ensureAuthenticated();
  Json arguments = Json::object();
  if (item.type == PlaylistItemType::announcement) {
    arguments["userId"] = venue.userId;
    arguments["announcementId"] = item.id;
    co_return co_await _getSignedUrlWindows("getSignedAnnouncementUrl", arguments);
  }
  arguments["songId"] = item.id;
  co_return co_await _getSignedUrlWindows("getSignedSongUrl", arguments);
}

Task<std::optional<Venue>> FirebaseAudioSource::_validateBranchCodeWindows(std::string code) {
  Json arguments = Json::object();
  arguments["code"] = code;
  CallableReply reply = co_await _callFunction("validateBranchCode", arguments);
  if (reply.status == 200) {
    const Json* result = replyObject(reply.body, "result");
    co_return _venueFromCallableData(code, result ? *result : Json::object());
  }
  const Json* error = replyObject(reply.body, "error");
  if (error && isNotFound(*error)) co_return std::nullopt;
  std::optional<std::string> message;
  if (error) message = replyText(*error, "message");
  throw AudioSourceException(message.value_or(kBranchCodeFailed));
}

Venue FirebaseAudioSource::_venueFromCallableData(const std::string& code, const Json& result) {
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
  std::string code = trimSpace(typed);
  if (code.empty()) co_return std::nullopt;
  try {
    co_return co_await _validateBranchCodeWindows(code);
  } catch (const AudioSourceException&) {
    throw;
  } catch (...) {
    // No connection, time-out, no ID token, an unreadable reply: all the same to the user.
    debugLog("[Backend] validateVenueCode: " + describeFailure(std::current_exception()));
    throw AudioSourceException(kConnectionFailed);
  }
}

}  // namespace tevano
