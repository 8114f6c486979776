/*
 * Signs in an anonymous user through the REST sign-up call, keeps that user's ID token current
 * through the token endpoint, and persists the user and refresh token in the key-value store.
 * restore reads a stored user back at start. signInAnonymously and idToken each run at most one
 * request at a time and hand later callers the one under way. A generation counter, bumped on
 * every change of user, lets a request that finishes after the user changed drop its result. A
 * refresh refused with a dead-credential code signs the user out and clears the store.
 */
#include "platform/firebase/firebase_authentication.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <utility>

#include "base/async/scheduler.h"
#include "base/json.h"
#include "base/log.h"

namespace tevano {

// Every coroutine takes its own shared_ptr copy of this state, so the state lives as long as any
// request that is still running.
struct FirebaseAuthentication::State {
  std::string apiKey;
  FirebaseEndpoints endpoints;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<KeyValueStore> store;

  std::optional<AuthUser> user;
  std::string refreshToken;
  std::string idToken;
  Instant expiresAt{};
  // Bumped whenever the user changes, so that a late reply for the previous one is dropped.
  std::uint64_t generation = 0;
  // One sign-in and one refresh at a time; later callers share the one under way. A refresh
  // is shared only while its user is the current one.
  std::optional<Task<AuthUser>> signingIn;
  std::optional<Task<std::string>> refreshing;
  std::uint64_t refreshingGeneration = 0;
  std::uint64_t refreshCount = 0;  // numbers the refreshes; the one in `refreshing` is the last
};

namespace {

using json::find;

// Error codes of the Secure Token API that mean the credential itself is no good.
bool credentialIsDead(const std::string& code) {
  // Matches by prefix, so a message such as "TOKEN_EXPIRED : details" still counts; the code is
  // the error message that callApi put after the operation name.
  for (const char* dead : {"INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED", "USER_DISABLED",
                           "USER_NOT_FOUND", "INVALID_ID_TOKEN", "PROJECT_NUMBER_MISMATCH"}) {
    if (code.rfind(dead, 0) == 0) return true;
  }
  return false;
}

std::string formEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Percent-encodes everything except the unreserved characters, in upper-case hex: a space
    // becomes %20 and "/" becomes %2F.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// A non-empty text field of a reply.
std::string replyText(const Json& reply, std::string_view key, std::string_view what) {
  const Json* value = find(reply, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    throw HttpFormatError(std::string(what) + ": no \"" + std::string(key) + "\" text");
  }
  return value->get<std::string>();
}

// "3600" (the APIs send a text) or 3600: whole seconds, at least one, at most a day.
Duration replyLifetime(const Json& reply, std::string_view key, std::string_view what) {
  const Json* value = find(reply, key);
  std::int64_t seconds = 0;
  if (value != nullptr && value->is_number_integer()) {
    seconds = value->get<std::int64_t>();
  } else if (value != nullptr && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Trailing text or an unparsable number falls back to zero and so fails below: "36s" is
    // rejected, while "3600" gives one hour.
    if (error != std::errc() || end != text.data() + text.size()) seconds = 0;
  }
  if (seconds < 1 || seconds > 24 * 3600) {
    throw HttpFormatError(std::string(what) + ": no valid \"" + std::string(key) + "\"");
  }
  return std::chrono::seconds(seconds);
}

// One call of the REST APIs: the decoded JSON object of a 200 reply. A 4xx is the service's
// refusal; anything else that is not a 200 is a failure of the service, not of the user.
Task<Json> callApi(std::shared_ptr<FirebaseAuthentication::State> state, std::string url,
                   std::string contentType, std::string body, std::string what) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Content-Type", std::move(contentType)}, {"X-Goog-Api-Key", state->apiKey}};
  request.body = std::move(body);
  request.timeout = FirebaseAuthentication::kRequestTimeout;
  auto http = state->http;
  auto post = http->post(std::move(request));
  HttpResponse response = co_await post;

  Json reply;
  try {
    // A body that is not JSON becomes null, which still lets a 4xx reply report its status.
    reply = Json::parse(response.bodyText());
  } catch (const Json::exception&) {
    reply = nullptr;
  }
  if (response.status == 200) {
    if (!reply.is_object()) throw HttpFormatError(what + ": the reply is not a JSON object");
    co_return reply;
  }
  if (response.status >= 400 && response.status < 500) {
    std::string code = "refused with status " + std::to_string(response.status);
    if (reply.is_object()) {
      const Json* error = find(reply, "error");
      if (error != nullptr && error->is_object()) {
        const Json* message = find(*error, "message");
        if (message != nullptr && message->is_string() && !message->get<std::string>().empty()) {
          // The service's error message, capped at 200 characters, becomes the code that refresh
          // passes to credentialIsDead; without a message, the status is reported instead.
          code = message->get<std::string>().substr(0, 200);
        }
      }
    }
    throw AuthenticationError(what + ": " + code);
  }
  throw HttpTransportError(what + ": the service answered with status " +
                           std::to_string(response.status));
}

Json userRecord(const AuthUser& user) {
  return Json{{"uid", user.uid}, {"isAnonymous", user.isAnonymous}};
}

// Keeps the user and its refresh token; a store that fails leaves the user signed in for this
// run only.
Task<void> persist(std::shared_ptr<FirebaseAuthentication::State> state, AuthUser user,
                   std::string refreshToken) {
  auto store = state->store;
  try {
    auto token =
        store->setString(FirebaseAuthentication::kRefreshTokenKey, std::move(refreshToken));
    co_await token;
    auto record = store->setString(FirebaseAuthentication::kUserKey, userRecord(user).dump());
    co_await record;
  } catch (...) {
    debugLog("[Backend] auth: the signed-in user was not stored: " +
             describeFailure(std::current_exception()));
  }
}

Task<void> forget(std::shared_ptr<FirebaseAuthentication::State> state) {
  auto store = state->store;
  try {
    // The record goes first: once it is gone, any refresh token left behind is never restored.
    auto user = store->remove(FirebaseAuthentication::kUserKey);
    co_await user;
    auto token = store->remove(FirebaseAuthentication::kRefreshTokenKey);
    co_await token;
  } catch (...) {
    debugLog("[Backend] auth: the stored user was not removed: " +
             describeFailure(std::current_exception()));
  }
}

Task<AuthUser> signUp(std::shared_ptr<FirebaseAuthentication::State> state) {
  // Taken before the request, so a change of user while the request runs is detected below.
  const auto generation = state->generation;
  std::string url = state->endpoints.identityToolkit + "/accounts:signUp";
  std::string contentType = "application/json";
  std::string body = Json{{"returnSecureToken", true}}.dump();
  std::string what = "anonymous sign-up";
  Json reply;
  try {
    auto call =
        callApi(state, std::move(url), std::move(contentType), std::move(body), std::move(what));
    reply = co_await call;
  } catch (...) {
    // The shared slot is cleared on every outcome of the call, so the next signInAnonymously
    // starts a fresh sign-up instead of receiving this failed one.
    state->signingIn.reset();
    throw;
  }
  state->signingIn.reset();
  AuthUser user;
  user.uid = replyText(reply, "localId", "anonymous sign-up");
  user.isAnonymous = true;
  auto idToken = replyText(reply, "idToken", "anonymous sign-up");
  auto refreshToken = replyText(reply, "refreshToken", "anonymous sign-up");
  auto lifetime = replyLifetime(reply, "expiresIn", "anonymous sign-up");
  // A restore or sign-out that landed while the call ran wins, and this sign-up's account is then
  // not used.
  if (generation != state->generation) {
    throw AuthenticationError("anonymous sign-up: superseded by another change of user");
  }
  ++state->generation;
  state->user = user;
  state->idToken = std::move(idToken);
  state->refreshToken = refreshToken;
  // Expiry counts from the reply's arrival: a lifetime of 3600 s received at t makes expiresAt t +
  // 3600 s.
  state->expiresAt = Scheduler::current().now() + lifetime;
  auto stored = persist(state, user, std::move(refreshToken));
  // The caller gets the user only after the store writes were tried; their failures are logged,
  // not thrown.
  co_await stored;
  co_return user;
}

// A refresh's hold on the shared slot: let go by every way out of it (an answer, a failure, a
// change of user meanwhile), unless a later refresh took the slot since.
class RefreshHold {
 public:
  // Each hold takes the next number and records the generation its refresh serves, so idToken
  // shares the refresh only with callers for that same user.
  explicit RefreshHold(std::shared_ptr<FirebaseAuthentication::State> state)
      : state_(std::move(state)), number_(++state_->refreshCount) {
    state_->refreshingGeneration = state_->generation;
  }
  ~RefreshHold() { release(); }
  RefreshHold(const RefreshHold&) = delete;
  RefreshHold& operator=(const RefreshHold&) = delete;

  void release() {
    // Clears the slot only while no later refresh has taken it, so a second call here is harmless.
    if (state_->refreshCount == number_) state_->refreshing.reset();
  }

 private:
  std::shared_ptr<FirebaseAuthentication::State> state_;
  std::uint64_t number_;
};

Task<std::string> refresh(std::shared_ptr<FirebaseAuthentication::State> state) {
  const auto generation = state->generation;
  RefreshHold hold(state);
  // Taken before sending, so the expiry errs early: a lifetime of 3600 s with a reply two seconds
  // later leaves 3598 s.
  const auto startedAt = Scheduler::current().now();
  std::string url = state->endpoints.secureToken + "/token";
  std::string contentType = "application/x-www-form-urlencoded";
  std::string body = "grant_type=refresh_token&refresh_token=" + formEncode(state->refreshToken);
  std::string what = "token refresh";
  Json reply;
  std::exception_ptr failure;
  try {
    auto call =
        callApi(state, std::move(url), std::move(contentType), std::move(body), std::move(what));
    reply = co_await call;
  } catch (...) {
    failure = std::current_exception();
  }
  // Let go before any further wait, so a caller arriving during the sign-out or the store write is
  // not handed this request.
  hold.release();
  if (failure) {
    // The failure belongs to a former user, so it must not sign out the current one.
    if (generation != state->generation) std::rethrow_exception(failure);
    std::string code;
    try {
      std::rethrow_exception(failure);
    } catch (const AuthenticationError& refusal) {
      const std::string text = refusal.what();
      // The message reads "token refresh: CODE", and everything after the first ": " is the code,
      // for example "TOKEN_EXPIRED". Any other kind of failure leaves the code empty and so never
      // signs out.
      code = text.substr(text.find(": ") + 2);
    } catch (...) {
    }
    if (credentialIsDead(code)) {
      debugLog("[Backend] auth: the token refresh was refused (" + code + "), signed out");
      // Bumping the generation makes any sign-up or refresh still in flight for this user drop its
      // answer.
      ++state->generation;
      state->user.reset();
      state->idToken.clear();
      state->refreshToken.clear();
      auto forgotten = forget(state);
      co_await forgotten;
    }
    std::rethrow_exception(failure);
  }
  if (generation != state->generation) {
    throw AuthenticationError("token refresh: the user changed meanwhile");
  }
  auto idToken = replyText(reply, "id_token", "token refresh");
  auto refreshToken = replyText(reply, "refresh_token", "token refresh");
  auto lifetime = replyLifetime(reply, "expires_in", "token refresh");
  const Json* userId = find(reply, "user_id");
  // A user_id is optional in the reply; when present, it must match the current user's.
  if (userId != nullptr && userId->is_string() && state->user &&
      userId->get<std::string>() != state->user->uid) {
    throw HttpFormatError("token refresh: the reply is for another user");
  }
  state->idToken = idToken;
  state->expiresAt = startedAt + lifetime;
  if (refreshToken != state->refreshToken) {
    state->refreshToken = refreshToken;
    if (state->user) {
      auto stored = persist(state, *state->user, std::move(refreshToken));
      co_await stored;
    }
  }
  co_return idToken;
}

Task<void> restoreUser(std::shared_ptr<FirebaseAuthentication::State> state) {
  const auto generation = state->generation;
  auto store = state->store;
  std::optional<std::string> record;
  std::optional<std::string> refreshToken;
  try {
    auto readUser = store->getString(FirebaseAuthentication::kUserKey);
    record = co_await readUser;
    auto readToken = store->getString(FirebaseAuthentication::kRefreshTokenKey);
    refreshToken = co_await readToken;
  } catch (...) {
    debugLog("[Backend] auth: the stored user could not be read, signed out: " +
             describeFailure(std::current_exception()));
    co_return;
  }
  if (!record) co_return;
  if (generation != state->generation) co_return;  // a sign-in got there first
  std::optional<AuthUser> user;
  try {
    const Json parsed = Json::parse(*record);
    AuthUser restored;
    restored.uid = json::requiredText(parsed, "uid");
    restored.isAnonymous = json::flagOr(parsed, "isAnonymous", true);
    // A record that cannot be parsed or read, or that has an empty uid, leaves no user and is
    // forgotten below.
    if (!restored.uid.empty()) user = restored;
  } catch (const std::exception&) {
    user.reset();
  }
  // A user record without a non-empty refresh token cannot keep the user signed in, so both keys
  // are removed.
  if (!user || !refreshToken || refreshToken->empty()) {
    debugLog("[Backend] auth: the stored user is incomplete, signed out");
    auto forgotten = forget(state);
    co_await forgotten;
    co_return;
  }
  // Bumped so that a sign-up that started before this restore finished drops its answer.
  ++state->generation;
  state->user = user;
  state->refreshToken = std::move(*refreshToken);
  state->idToken.clear();  // fetched on first use
}

}  // namespace

FirebaseAuthentication::FirebaseAuthentication(std::string apiKey, FirebaseEndpoints endpoints,
                                               std::shared_ptr<HttpClient> http,
                                               std::shared_ptr<KeyValueStore> store)
    : state_(std::make_shared<State>()) {
  state_->apiKey = std::move(apiKey);
  state_->endpoints = std::move(endpoints);
  state_->http = std::move(http);
  state_->store = std::move(store);
}

FirebaseAuthentication::~FirebaseAuthentication() = default;

Task<void> FirebaseAuthentication::restore() {
  return restoreUser(state_);
}

std::optional<AuthUser> FirebaseAuthentication::currentUser() const {
  return state_->user;
}

Task<AuthUser> FirebaseAuthentication::signInAnonymously() {
  // Callers during a sign-up get the same task, and so the same user or the same failure.
  if (state_->signingIn) return *state_->signingIn;
  auto task = signUp(state_);
  // A sign-up that failed before its first wait has already cleared nothing: keep only a live one.
  if (!task.done()) state_->signingIn = task;
  return task;
}

Task<std::string> FirebaseAuthentication::idToken(bool forceRefresh) {
  if (!state_->user) {
    return Task<std::string>::failure(
        std::make_exception_ptr(AuthenticationError("no user is signed in")));
  }
  // A cached token is used only while more than kRefreshMargin of its life is left; with less time
  // left, or when forced, a refresh runs.
  if (!forceRefresh && !state_->idToken.empty() &&
      state_->expiresAt - Scheduler::current().now() > kRefreshMargin) {
    return Task<std::string>::ready(state_->idToken);
  }
  // A refresh started for a former user is not shared, since its answer would be dropped; a new
  // one starts instead.
  if (state_->refreshing && state_->refreshingGeneration == state_->generation) {
    return *state_->refreshing;
  }
  auto task = refresh(state_);
  // A task that has already finished has let go of the slot, so keeping it would hand its old
  // result to later callers.
  if (!task.done()) state_->refreshing = task;
  return task;
}

}  // namespace tevano
