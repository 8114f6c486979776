/*
 * A Realtime Database client that speaks the server's JSON text protocol over one WebSocket.
 * Requests carry a numeric id in "r" and are matched to their replies by onReply, while pushes
 * ("d" to set, "m" to merge) update the cached value of every listen they touch. Each socket gets
 * a new connection_ number, and every signal and timer callback checks it, so events from an older
 * socket are ignored. The handshake leads to authenticate, then onReady, which listens again, arms
 * disconnect removals again and resends unanswered requests. A lost connection fails
 * connection-bound requests, keeps the others and reconnects with back-off.
 */
#include "platform/firebase/firebase_realtime_database.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tevano {

// One outgoing message waiting for its reply; `done` settles the caller's task, and `deadline`
// fails it after requestTimeout whether or not it was sent yet.
struct FirebaseRealtimeDatabase::Request {
  std::int64_t id = 0;
  Json message;
  Completer<Json> done;
  Timer deadline;
  std::uint64_t sentOn = 0;  // the connection it went out on; 0 while unsent
};

// One server listen per normalised path, shared by every watcher of it; `listenedOn` is the
// connection its "q" went out on, and 0 means it must be sent again.
struct FirebaseRealtimeDatabase::Listen {
  std::map<std::uint64_t, StreamController<Json>> watchers;
  std::optional<Json> value;  // the server's value, once it has sent one
  std::uint64_t listenedOn = 0;
};

namespace {

using namespace std::chrono_literals;

// Longest text sent as a single frame; send splits anything longer.
constexpr std::size_t kMaxFrameLength = 16384;

// Strips leading and trailing slashes: "/a/b/" gives "a/b", and "///" gives "".
std::string trimSlashes(const std::string& path) {
  std::size_t begin = path.find_first_not_of('/');
  if (begin == std::string::npos) return "";
  std::size_t end = path.find_last_not_of('/');
  return path.substr(begin, end - begin + 1);
}

// Splits a path into its non-empty parts, so "a//b/" gives {"a","b"} and "" gives nothing.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  const std::string trimmed = trimSlashes(path);
  while (!trimmed.empty() && start <= trimmed.size()) {
    auto slash = trimmed.find('/', start);
    if (slash == std::string::npos) slash = trimmed.size();
    if (slash > start) out.push_back(trimmed.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Null children and empty objects are absence, as the server sees them.
Json normalised(const Json& value) {
  // Non-objects are kept as they are; an object whose children all normalise to null becomes null
  // itself, e.g. {"a":{"b":null}} gives null.
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, child] : value.items()) {
    Json kept = normalised(child);
    if (!kept.is_null()) out[key] = std::move(kept);
  }
  return out.empty() ? Json(nullptr) : out;
}

// Walks `path` from index `from` down `value`; a missing key or a non-object on the way yields
// null, the server's absence.
Json valueAt(const Json& value, const std::vector<std::string>& path, std::size_t from = 0) {
  const Json* node = &value;
  for (std::size_t i = from; i < path.size(); ++i) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(path[i]);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return *node;
}

// Replaces the node at path[from..] with `child`, turning non-object nodes on the way into
// objects; when from == path.size(), `value` itself is replaced.
void setAt(Json& value, const std::vector<std::string>& path, std::size_t from, Json child) {
  if (from == path.size()) {
    value = std::move(child);
    return;
  }
  if (!value.is_object()) value = Json::object();
  setAt(value[path[from]], path, from + 1, std::move(child));
}

// True when `prefix` equals the first segments of `path`; an empty prefix matches every path.
bool isPrefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The server's order of keys: 32-bit integers first, by value, then the rest as text.
std::optional<std::int64_t> integerKey(const std::string& key) {
  // Eleven characters is enough for "-2147483648"; the round trip through to_string rejects forms
  // such as "007" or "-0", so "10" sorts as the number 10 but "010" as text.
  if (key.empty() || key.size() > 11) return std::nullopt;
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  if (std::to_string(number) != key || number < INT32_MIN || number > INT32_MAX) {
    return std::nullopt;
  }
  return number;
}

// Integer keys come before all others, e.g. "2" < "10" < "a"; two non-integer keys compare
// bytewise.
bool keyBefore(const std::string& a, const std::string& b) {
  auto ia = integerKey(a);
  auto ib = integerKey(b);
  if (ia && ib) return *ia < *ib;
  // Exactly one is an integer: that one is first.
  if (ia || ib) return ia.has_value();
  return a < b;
}

// The 64-bit IEEE pattern of `number` as 16 lowercase hex digits, most significant nibble first;
// 1.0 gives "3ff0000000000000".
std::string doubleHex(double number) {
  const auto bits = std::bit_cast<std::uint64_t>(number);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i)
    out[static_cast<std::size_t>(i)] = kHex[(bits >> (60 - 4 * i)) & 0xF];
  return out;
}

// The text that valueHash hashes: null is empty, leaves carry a type tag, and objects list
// ":key:hash" for each non-null child in the server's key order, leaving out ".priority", so equal
// trees give equal text whatever the order of their keys.
std::string canonicalForm(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, child] : value.items()) {
      if (key != ".priority" && !child.is_null()) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end(), keyBefore);
    std::string out;
    for (const auto& key : keys) {
      out += ":" + key + ":" + FirebaseRealtimeDatabase::valueHash(value.at(key));
    }
    return out;
  }
  if (value.is_boolean()) return std::string("boolean:") + (value.get<bool>() ? "true" : "false");
  // Every number is tagged by its double bits, integer or not, so 1 and 1.0 hash alike.
  if (value.is_number()) return "number:" + doubleHex(value.get<double>());
  if (value.is_string()) return "string:" + value.get<std::string>();
  return "string:" + value.dump();  // lists are not values of this database
}

// Wraps a status and a text as the RealtimeDatabaseError that failed requests and listens carry.
std::exception_ptr failureOf(const std::string& status, const std::string& text) {
  return std::make_exception_ptr(RealtimeDatabaseError(status, text));
}

}  // namespace

// SHA-1 of the canonical form, base64-encoded; runTransaction sends it as "h" with its write, and
// a changed node makes the write fail as "datastale". Null hashes to the empty string.
std::string FirebaseRealtimeDatabase::valueHash(const Json& value) {
  if (value.is_null()) return "";
  const std::string form = canonicalForm(value);
  const QByteArray digest = QCryptographicHash::hash(
      QByteArray(form.data(), static_cast<qsizetype>(form.size())), QCryptographicHash::Sha1);
  return digest.toBase64().toStdString();
}

// Made through shared_ptr because callbacks hold weak_from_this and coroutines hold
// shared_from_this.
std::shared_ptr<FirebaseRealtimeDatabase> FirebaseRealtimeDatabase::create(
    Settings settings, std::shared_ptr<Authentication> auth) {
  return std::shared_ptr<FirebaseRealtimeDatabase>(
      new FirebaseRealtimeDatabase(std::move(settings), std::move(auth)));
}

FirebaseRealtimeDatabase::FirebaseRealtimeDatabase(Settings settings,
                                                   std::shared_ptr<Authentication> auth)
    : settings_(std::move(settings)),
      auth_(std::move(auth)),
      context_(std::make_unique<QObject>()) {
  // Only http(s) URLs with a host are accepted; https later selects wss for the socket.
  const QUrl url(QString::fromStdString(settings_.databaseUrl), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") ||
      url.host().isEmpty()) {
    throw std::invalid_argument("realtime database URL: not http(s)://host");
  }
  secure_ = url.scheme() == "https";
  host_ = url.host().toStdString();
  // A port given in the URL stays in host_ and so goes into the socket URL.
  if (url.port() > 0) host_ += ":" + std::to_string(url.port());
  namespace_ = QUrlQuery(url).queryItemValue("ns").toStdString();
  // Without an "ns" query item the namespace is the host's first label, e.g. "mydb" from
  // "mydb.example.com:9000"; a host without a dot, such as "localhost:9000", gives all of host_.
  if (namespace_.empty()) namespace_ = host_.substr(0, host_.find('.'));
}

// closing_ stops ensureConnected from opening anything; signals are disconnected before the abort
// so no handler runs, and every pending request fails with "closed".
FirebaseRealtimeDatabase::~FirebaseRealtimeDatabase() {
  closing_ = true;
  reconnect_.cancel();
  keepAlive_.cancel();
  reauthenticate_.cancel();
  if (socket_ != nullptr) {
    QObject::disconnect(socket_, nullptr, nullptr, nullptr);
    socket_->abort();
  }
  // Taken out of the map before completing, so continuations that touch requests_ cannot
  // invalidate this loop.
  auto requests = std::exchange(requests_, {});
  for (auto& [id, request] : requests) {
    request->deadline.cancel();
    request->done.completeError(failureOf("closed", "the realtime database client was closed"));
  }
}

// ---- the connection ----

void FirebaseRealtimeDatabase::ensureConnected() {
  // Opens only with no socket, no reconnect already scheduled and no close under way, so a pending
  // back-off is never cut short.
  if (socket_ == nullptr && !reconnect_.isActive() && !closing_) openSocket();
}

void FirebaseRealtimeDatabase::openSocket() {
  // A new connection number makes every callback of earlier sockets and timers ignore itself; the
  // frame reassembly state belongs to the connection.
  ++connection_;
  ready_ = false;
  framesExpected_ = 0;
  frameBuffer_.clear();
  // Parented to context_, so destroying the client also deletes a socket still alive.
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, context_.get());
  socket_ = socket;
  std::weak_ptr<FirebaseRealtimeDatabase> weak = weak_from_this();
  // Each handler captures this number and acts only while it is still current.
  const auto connection = connection_;
  QObject::connect(socket, &QWebSocket::textMessageReceived, context_.get(),
                   [weak, connection](const QString& text) {
                     auto self = weak.lock();
                     if (self && self->connection_ == connection) self->onText(text.toStdString());
                   });
  QObject::connect(socket, &QWebSocket::pong, context_.get(), [weak, connection] {
    auto self = weak.lock();
    if (self && self->connection_ == connection) self->pongPending_ = false;
  });
  QObject::connect(socket, &QWebSocket::disconnected, context_.get(), [weak, connection] {
    auto self = weak.lock();
    if (self && self->connection_ == connection) self->onConnectionLost("the connection ended");
  });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                   context_.get(), [weak, connection](QAbstractSocket::SocketError) {
                     auto self = weak.lock();
                     if (self && self->connection_ == connection) {
                       self->onConnectionLost("the connection failed");
                     }
                   });
  // Protocol version 5, with the namespace percent-encoded in the query.
  const std::string url = std::string(secure_ ? "wss://" : "ws://") + host_ + "/.ws?v=5&ns=" +
                          QUrl::toPercentEncoding(QString::fromStdString(namespace_)).toStdString();
  socket->open(QUrl(QString::fromStdString(url)));

  // No handshake within the request bound: the server is not answering.
  keepAlive_.cancel();
  // The same timer becomes the keep-alive in onReady, which cancels this one.
  keepAlive_ = Timer::start(settings_.requestTimeout, [weak, connection] {
    auto self = weak.lock();
    if (self && self->connection_ == connection && !self->ready_) {
      self->onConnectionLost("no handshake in time");
    }
  });
}

void FirebaseRealtimeDatabase::interruptConnection() {
  // Goes through onConnectionLost so requests and listens are handled as after a real loss, and
  // reconnection follows the back-off.
  if (socket_ != nullptr) onConnectionLost("interrupted");
}

void FirebaseRealtimeDatabase::onConnectionLost(const std::string& reason) {
  // A second report for the same loss (disconnected after an error, say) finds socket_ null and
  // returns.
  if (socket_ == nullptr) return;
  debugLog("[Backend] realtime database: connection lost (" + reason + "), reconnecting");
  // Bumped before the abort so signals the abort still emits are ignored.
  ++connection_;
  ready_ = false;
  keepAlive_.cancel();
  reauthenticate_.cancel();
  QWebSocket* socket = std::exchange(socket_, nullptr);
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  socket->abort();
  // deleteLater rather than delete, since this may run inside one of the socket's own signals.
  socket->deleteLater();
  // Authentication and listens belong to the connection: the next one makes its own. The
  // other requests go out again once it is ready.
  std::vector<std::shared_ptr<Request>> dropped;
  for (auto it = requests_.begin(); it != requests_.end();) {
    const auto action = it->second->message["d"].value("a", std::string());
    // Auth, listen ("q") and unlisten ("n") requests are bound to the connection and fail with
    // "closed"; the others get sentOn = 0 so onReady sends them again, while their first deadline
    // keeps running.
    if (action == "auth" || action == "q" || action == "n") {
      dropped.push_back(it->second);
      it = requests_.erase(it);
    } else {
      it->second->sentOn = 0;
      ++it;
    }
  }
  // Zero marks every listen as needing a new "q" once the next connection is ready.
  for (auto& [path, listen] : listens_) listen->listenedOn = 0;
  // The server carries out this connection's removals as it ends, and they go with it: armed
  // again on the next connection, one would remove whatever another device writes there later.
  // Kept are those a write of this client begun before may still need there (it goes out again
  // and may recreate the node), and those whose arming was not answered (it goes out again).
  std::erase_if(onDisconnectRemovals_, [this](const std::string& armed) {
    return !mayStillWrite(armed) && !armingUnanswered(armed);
  });
  // Completed only after the maps are updated, so callers woken here see the new state.
  for (auto& request : dropped) {
    request->deadline.cancel();
    request->done.completeError(failureOf("closed", "the connection ended"));
  }
  // A closing client fails what is pending but does not reconnect.
  if (closing_) return;

  // Only a connection that stayed ready for a while starts the back-off over.
  backoff_.resetIfHealthy(readyAt_, Scheduler::current().now(), settings_.healthyAfter);
  readyAt_.reset();
  // Kept in reconnect_, which ensureConnected also checks, so calls in the meantime wait for it
  // instead of opening early.
  const auto delay = backoff_.next();
  std::weak_ptr<FirebaseRealtimeDatabase> weak = weak_from_this();
  reconnect_ = Timer::start(delay, [weak] {
    if (auto self = weak.lock(); self && self->socket_ == nullptr) self->openSocket();
  });
}

void FirebaseRealtimeDatabase::send(const Json& message) {
  if (socket_ == nullptr) return;
  const std::string text = message.dump();
  // Long messages go as a count of frames followed by the frames.
  if (text.size() <= kMaxFrameLength) {
    socket_->sendTextMessage(QString::fromStdString(text));
    return;
  }
  // Ceiling division: a 40000-byte message goes out as "3", then parts of 16384, 16384 and 7232
  // bytes.
  const std::size_t count = (text.size() + kMaxFrameLength - 1) / kMaxFrameLength;
  socket_->sendTextMessage(QString::number(count));
  for (std::size_t at = 0; at < text.size(); at += kMaxFrameLength) {
    socket_->sendTextMessage(QString::fromStdString(text.substr(at, kMaxFrameLength)));
  }
}

void FirebaseRealtimeDatabase::onText(const std::string& text) {
  // A bare number of at most six digits, outside a multi-part message, announces how many parts
  // follow; a count of 0 is treated as a broken stream. Inside a message, digits are data.
  if (framesExpected_ == 0 && !text.empty() && text.size() <= 6 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    framesExpected_ = static_cast<std::size_t>(std::stoul(text));
    frameBuffer_.clear();
    if (framesExpected_ == 0) onConnectionLost("malformed frame count");
    return;
  }
  std::string whole;
  if (framesExpected_ > 0) {
    frameBuffer_ += text;
    // More than 64 MiB of parts drops the connection instead of buffering further.
    if (frameBuffer_.size() > 64 * 1024 * 1024) {
      onConnectionLost("oversized message");
      return;
    }
    // Waits until the announced count of parts has arrived, then parses their concatenation.
    if (--framesExpected_ > 0) return;
    whole = std::exchange(frameBuffer_, {});
  } else {
    whole = text;
  }
  // Parsed without exceptions; text that is not a JSON object drops the connection, and the
  // reconnect starts over cleanly.
  Json message = Json::parse(whole, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    debugLog("[Backend] realtime database: malformed frame");
    onConnectionLost("malformed frame");
    return;
  }
  onMessage(message);
}

void FirebaseRealtimeDatabase::onMessage(const Json& message) {
  // The envelope is {"t": type, "d": data}, where "c" is control and "d" is data; other types are
  // ignored, but a missing or non-object "d" drops the connection.
  const auto type = message.value("t", std::string());
  const auto it = message.find("d");
  if (it == message.end() || !it->is_object()) {
    debugLog("[Backend] realtime database: malformed message");
    onConnectionLost("malformed message");
    return;
  }
  const Json& data = *it;
  if (type == "c") {
    const auto control = data.value("t", std::string());
    const auto payload = data.find("d");
    // Handshake: it may name a host for later connections, and it starts authentication on this
    // one; ready_ comes only after that.
    if (control == "h" && payload != data.end() && payload->is_object()) {
      // The host to use from now on; this connection goes on.
      const auto host = payload->value("h", std::string());
      if (!host.empty()) host_ = host;
      // Detached: onReady runs once authentication finishes or is skipped.
      authenticate(connection_, false).detach();
    } else if (control == "r" && payload != data.end() && payload->is_string()) {
      // Redirect: the next socket goes to the given host after the usual back-off.
      host_ = payload->get<std::string>();
      onConnectionLost("redirected");
    } else if (control == "s") {
      onConnectionLost("the server is shutting down");
    }
    return;
  }
  if (type != "d") return;
  const auto body = data.find("b");
  // A message with "r" answers a request; one without it is a server push, with its action in "a".
  if (data.contains("r")) {
    const auto& id = data.at("r");
    if (!id.is_number_integer()) return;
    onReply(id.get<std::int64_t>(), body != data.end() ? *body : Json());
    return;
  }
  const auto action = data.value("a", std::string());
  if (body == data.end() || !body->is_object()) return;
  onPush(action, *body);
}

Task<void> FirebaseRealtimeDatabase::authenticate(std::uint64_t connection, bool forceRefresh) {
  // Keeps the client alive across the awaits below.
  auto self = shared_from_this();
  std::string token;
  // Without a user no token is fetched, and the connection becomes ready signed out; a failed
  // fetch leads to the same.
  if (auth_ && auth_->currentUser()) {
    try {
      auto fetch = auth_->idToken(forceRefresh);
      token = co_await fetch;
    } catch (...) {
      debugLog("[Backend] realtime database: no ID token, continuing signed out: " +
               describeFailure(std::current_exception()));
    }
  }
  // The connection may have ended while the token was fetched; nothing is sent for a stale one.
  if (connection != connection_ || socket_ == nullptr) co_return;
  if (!token.empty()) {
    Json message{{"t", "d"},
                 {"d", {{"r", nextRequestId_++}, {"a", "auth"}, {"b", {{"cred", token}}}}}};
    // Registered directly rather than through sendRequest, which would only queue it because the
    // connection is not ready yet.
    auto request = std::make_shared<Request>();
    request->id = message["d"]["r"].get<std::int64_t>();
    request->message = message;
    request->sentOn = connection;
    requests_.emplace(request->id, request);
    auto answer = request->done.task();
    send(message);
    std::weak_ptr<FirebaseRealtimeDatabase> weak = self;
    // A missing auth answer fails the request and drops the connection, which may be dead, instead
    // of going on signed out.
    request->deadline = Timer::start(settings_.requestTimeout, [weak, id = request->id] {
      auto client = weak.lock();
      if (!client) return;
      auto found = client->requests_.find(id);
      if (found == client->requests_.end()) return;
      auto pending = found->second;
      client->requests_.erase(found);
      pending->done.completeError(failureOf("timeout", "auth: no answer in time"));
      client->onConnectionLost("no answer in time");
    });
    bool refused = false;
    try {
      co_await answer;
    } catch (const RealtimeDatabaseError& e) {
      // Any error status except a timeout counts as a refusal; other exceptions do not.
      refused = e.status != "timeout";
    } catch (...) {
    }
    if (connection != connection_) co_return;
    // A first refusal retries once with a force-refreshed token; a second one leaves the
    // connection ready but signed out.
    if (refused && !forceRefresh) {
      auto again = authenticate(connection, true);
      co_await again;
      co_return;
    }
    if (refused) debugLog("[Backend] realtime database: the ID token was refused, signed out");
  }
  if (connection != connection_) co_return;
  // Only the first authentication on a connection makes it ready; later ones just renew the timer.
  if (!ready_) onReady();
  reauthenticate_.cancel();
  if (!token.empty()) {
    std::weak_ptr<FirebaseRealtimeDatabase> weak = self;
    // Whenever a token was sent, accepted or not, authentication with a fresh token is scheduled
    // again for this connection only.
    reauthenticate_ = Timer::start(settings_.reauthenticateAfter, [weak, connection] {
      auto client = weak.lock();
      if (client && client->connection_ == connection) {
        client->authenticate(connection, true).detach();
      }
    });
  }
}

// Runs once per connection, after authentication.
void FirebaseRealtimeDatabase::onReady() {
  ready_ = true;
  readyAt_ = Scheduler::current().now();
  // listenOnServer sends "q" for each listen whose listenedOn is not this connection, which
  // onConnectionLost cleared.
  for (const auto& [path, listen] : listens_) listenOnServer(path);
  // The removals still wanted first: a claim sent again below must not commit on this
  // connection before its removal is armed here. Then the unanswered requests, in the order
  // they were made.
  auto unanswered = requests_;
  for (const auto& path : onDisconnectRemovals_) {
    request("o", Json{{"p", "/" + path}, {"d", nullptr}}).detach();
  }
  // std::map iterates by id, and ids grow with each request, so requests go out again in the order
  // they were made.
  for (auto& [id, pending] : unanswered) {
    if (pending->sentOn != connection_) sendRequest(pending);
  }
  // Keep-alive: the protocol's "0", and a ping whose pong shows the server still answers.
  std::weak_ptr<FirebaseRealtimeDatabase> weak = weak_from_this();
  const auto connection = connection_;
  pongPending_ = false;
  keepAlive_.cancel();
  // Each tick sends "0" and a ping; a tick that finds the previous pong still missing declares the
  // connection lost, so one to two intervals of silence end it.
  keepAlive_ = Timer::periodic(settings_.keepAliveInterval, [weak, connection] {
    auto self = weak.lock();
    if (!self || self->connection_ != connection || self->socket_ == nullptr) return;
    if (self->pongPending_) {
      self->onConnectionLost("no keep-alive answer");
      return;
    }
    self->pongPending_ = true;
    self->socket_->sendTextMessage(QStringLiteral("0"));
    self->socket_->ping();
  });
}

// ---- requests ----

void FirebaseRealtimeDatabase::sendRequest(const std::shared_ptr<Request>& request) {
  // The id is written into the message here, so a request always goes out under its map key.
  request->message["d"]["r"] = request->id;
  requests_.emplace(request->id, request);
  // Started only once: a request sent again on a later connection keeps its first deadline.
  if (!request->deadline.isActive()) {
    std::weak_ptr<FirebaseRealtimeDatabase> weak = weak_from_this();
    request->deadline = Timer::start(settings_.requestTimeout, [weak, id = request->id] {
      auto self = weak.lock();
      if (!self) return;
      auto found = self->requests_.find(id);
      if (found == self->requests_.end()) return;
      auto pending = found->second;
      self->requests_.erase(found);
      const auto action = pending->message["d"].value("a", std::string());
      pending->done.completeError(failureOf("timeout", action + ": no answer in time"));
      // The connection is dropped only when the request went out on the current one; a request
      // still waiting for a connection just fails.
      if (pending->sentOn != 0 && pending->sentOn == self->connection_) {
        self->onConnectionLost("no answer in time");
      }
    });
  }
  // Before the connection is ready the request waits in requests_ for onReady to send it;
  // ensureConnected starts a connection if none is under way.
  if (ready_ && socket_ != nullptr) {
    request->sentOn = connection_;
    send(request->message);
  } else {
    ensureConnected();
  }
}

// Builds {"t":"d","d":{"a":action,"b":body}}, to which sendRequest adds "r", and returns the task
// that onReply or the deadline settles.
Task<Json> FirebaseRealtimeDatabase::request(std::string action, Json body) {
  auto request = std::make_shared<Request>();
  request->id = nextRequestId_++;
  request->message = Json{{"t", "d"}, {"d", {{"a", action}, {"b", std::move(body)}}}};
  auto task = request->done.task();
  sendRequest(request);
  return task;
}

void FirebaseRealtimeDatabase::onReply(std::int64_t id, const Json& body) {
  auto found = requests_.find(id);
  if (found == requests_.end()) return;  // answered already, or timed out
  auto request = found->second;
  requests_.erase(found);
  request->deadline.cancel();
  const auto action = request->message["d"].value("a", std::string());
  // A reply needs a string status "s": "ok" completes with "d" (null when absent), and any other
  // status fails with that status as the error's code, e.g. "datastale".
  if (!body.is_object() || !body.contains("s") || !body.at("s").is_string()) {
    request->done.completeError(failureOf("malformed", action + ": malformed reply"));
    return;
  }
  const auto status = body.at("s").get<std::string>();
  const Json data = body.contains("d") ? body.at("d") : Json();
  if (status == "ok") {
    request->done.complete(data);
  } else {
    const std::string text = data.is_string() ? data.get<std::string>() : std::string();
    request->done.completeError(
        failureOf(status, action + ": " + status + (text.empty() ? "" : " (" + text + ")")));
  }
}

// ---- listens ----

void FirebaseRealtimeDatabase::onPush(const std::string& action, const Json& body) {
  if (action == "ac") {  // the server revoked the authentication
    authenticate(connection_, true).detach();
    return;
  }
  if (action == "c") {  // a listen was revoked (rules changed)
    const auto path = trimSlashes(body.value("p", std::string()));
    failListen(path, failureOf("permission_denied", "listen at " + path + ": revoked"));
    return;
  }
  // Only data pushes follow: "d" replaces the node at "p", and "m" merges each key of an object,
  // where a key may itself be a relative path.
  if (action != "d" && action != "m") return;
  if (!body.contains("p") || !body.at("p").is_string()) return;
  const auto pushed = segments(body.at("p").get<std::string>());
  const Json data = body.contains("d") ? body.at("d") : Json();
  if (action == "m" && !data.is_object()) return;

  // Changes are gathered first and delivered afterwards, so listens_ is not being walked while
  // watchers run.
  std::vector<std::pair<std::string, Json>> changes;
  for (const auto& [path, listen] : listens_) {
    const auto watched = segments(path);
    Json value = listen->value.value_or(Json());
    bool touched = false;
    // For a listen on "a/b": a push at "a/b/c" sets c inside its value, a push at "a" with {"b":1}
    // makes its value 1, and a push at "x" leaves it untouched.
    auto apply = [&](const std::vector<std::string>& at, const Json& child) {
      if (isPrefix(watched, at)) {  // at or below the watched node
        setAt(value, at, watched.size(), child);
        touched = true;
      } else if (isPrefix(at, watched)) {  // above it: the watched part of the new value
        value = valueAt(child, watched, at.size());
        touched = true;
      }
    };
    if (action == "d") {
      apply(pushed, data);
    } else {
      for (const auto& [key, child] : data.items()) {
        auto at = pushed;
        for (auto& part : segments(key)) at.push_back(part);
        apply(at, child);
      }
    }
    if (!touched) continue;
    // Normalised before comparing, so a push that only writes nulls into absent children delivers
    // nothing.
    value = normalised(value);
    if (!listen->value || *listen->value != value) changes.emplace_back(path, value);
  }
  for (auto& [path, value] : changes) deliver(path, std::move(value));
}

// Stores the value as the listen's current one and hands it to each open watcher; the copy of the
// watcher map keeps the loop intact if a watcher cancels while being called.
void FirebaseRealtimeDatabase::deliver(const std::string& path, Json value) {
  auto found = listens_.find(path);
  if (found == listens_.end()) return;
  auto listen = found->second;
  listen->value = value;
  auto watchers = listen->watchers;
  for (auto& [id, out] : watchers) {
    if (!out.isClosed()) out.add(value);
  }
}

// Removes the listen and ends each open watcher with the error; no "n" is sent for it.
void FirebaseRealtimeDatabase::failListen(const std::string& path, std::exception_ptr failure) {
  auto found = listens_.find(path);
  if (found == listens_.end()) return;
  auto listen = found->second;
  listens_.erase(found);
  for (auto& [id, out] : listen->watchers) {
    if (!out.isClosed()) {
      out.addError(failure);
      out.close();
    }
  }
}

void FirebaseRealtimeDatabase::listenOnServer(const std::string& path) {
  auto found = listens_.find(path);
  if (found == listens_.end()) return;
  auto listen = found->second;
  // Nothing to do if this connection already carries the listen; before the connection is ready,
  // the listen waits with listenedOn 0 for onReady.
  if (listen->listenedOn == connection_ && ready_) return;
  listen->listenedOn = ready_ ? connection_ : 0;
  if (!ready_) {
    ensureConnected();
    return;
  }
  auto answer = request("q", Json{{"p", "/" + path}, {"h", ""}});
  std::weak_ptr<FirebaseRealtimeDatabase> weak = weak_from_this();
  // Settled by a callback, not a coroutine: the reply decides the listen's fate.
  struct Settle {
    static Task<void> run(std::weak_ptr<FirebaseRealtimeDatabase> weak, std::string path,
                          std::shared_ptr<Listen> listen, Task<Json> answer) {
      try {
        co_await answer;
      } catch (const RealtimeDatabaseError& e) {
        auto self = weak.lock();
        // A timeout or a closed connection leaves the listen in place so the next connection
        // listens again; any other refusal fails its watchers.
        if (!self || e.status == "timeout" || e.status == "closed") co_return;
        self->failListen(path, std::current_exception());
        co_return;
      }
      auto self = weak.lock();
      if (!self) co_return;
      auto found = self->listens_.find(path);
      // An empty node may come with no data at all: the first value is then null.
      if (found != self->listens_.end() && found->second == listen && !listen->value) {
        self->deliver(path, Json());
      }
    }
  };
  Settle::run(weak, path, listen, answer).detach();
}

void FirebaseRealtimeDatabase::addWatcher(const std::string& path, std::uint64_t id,
                                          StreamController<Json> out) {
  // The first watcher of a path creates the listen and asks the server; later ones get the cached
  // value at once, if there is one, and then every change.
  auto& listen = listens_[path];
  const bool fresh = !listen;
  if (fresh) listen = std::make_shared<Listen>();
  listen->watchers.emplace(id, out);
  if (fresh) {
    listenOnServer(path);
  } else if (listen->value) {
    out.add(*listen->value);  // the current state first
  }
}

void FirebaseRealtimeDatabase::removeWatcher(const std::string& path, std::uint64_t id) {
  auto found = listens_.find(path);
  if (found == listens_.end()) return;
  found->second->watchers.erase(id);
  if (!found->second->watchers.empty()) return;
  listens_.erase(found);
  // With the last watcher gone, the server is told to stop only on a ready connection; otherwise
  // the listen is simply not sent again on the next one.
  if (ready_) request("n", Json{{"p", "/" + path}}).detach();
}

// ---- operations ----

Stream<Json> FirebaseRealtimeDatabase::watchValue(const std::string& path) {
  // An invalid path gives a stream that fails at once instead of a throw.
  try {
    RealtimeDatabase::checkPath(path);
  } catch (...) {
    return Stream<Json>::error(std::current_exception());
  }
  std::weak_ptr<FirebaseRealtimeDatabase> weak = weak_from_this();
  const std::string normal = trimSlashes(path);
  // The watcher is registered when the stream is subscribed and removed by its cancel action; if
  // the client is already gone, nothing is registered.
  return Stream<Json>::create([weak, normal](StreamController<Json> out) -> CancelAction {
    auto self = weak.lock();
    if (!self) return {};
    const auto id = self->nextWatcherId_++;
    self->addWatcher(normal, id, out);
    return [weak, normal, id]() {
      if (auto client = weak.lock()) client->removeWatcher(normal, id);
      return Task<void>::ready();
    };
  });
}

// A one-off read with an empty query; the result is normalised like pushed values, so an empty
// node reads as null.
Task<Json> FirebaseRealtimeDatabase::get(std::string path) {
  RealtimeDatabase::checkPath(path);
  auto self = shared_from_this();
  auto answer = request("g", Json{{"p", "/" + trimSlashes(path)}, {"q", Json::object()}});
  Json value = co_await answer;
  co_return normalised(value);
}

// Writing null removes the node.
Task<void> FirebaseRealtimeDatabase::remove(std::string path) {
  RealtimeDatabase::checkPath(path);
  auto self = shared_from_this();
  auto answer = request("p", Json{{"p", "/" + trimSlashes(path)}, {"d", nullptr}});
  co_await answer;
}

// Recorded before the request, so if the connection drops first, armingUnanswered keeps it and
// onReady arms it again.
Task<void> FirebaseRealtimeDatabase::onDisconnectRemove(std::string path) {
  RealtimeDatabase::checkPath(path);
  auto self = shared_from_this();
  const auto normal = trimSlashes(path);
  onDisconnectRemovals_.insert(normal);
  auto answer = request("o", Json{{"p", "/" + normal}, {"d", nullptr}});
  co_await answer;
}

// Forgets every armed removal at or below the path, segment by segment: cancelling "a" drops "a"
// and "a/b" but not "ab".
Task<void> FirebaseRealtimeDatabase::cancelOnDisconnect(std::string path) {
  RealtimeDatabase::checkPath(path);
  auto self = shared_from_this();
  const auto normal = trimSlashes(path);
  const auto under = segments(normal);
  std::erase_if(onDisconnectRemovals_,
                [&](const std::string& armed) { return isPrefix(under, segments(armed)); });
  auto answer = request("oc", Json{{"p", "/" + normal}});
  co_await answer;
}

// True while a transaction counted in unfinishedWrites_ targets a node at, above or below `path`.
bool FirebaseRealtimeDatabase::mayStillWrite(const std::string& path) const {
  const auto at = segments(path);
  return std::any_of(unfinishedWrites_.begin(), unfinishedWrites_.end(), [&](const auto& entry) {
    const auto written = segments(entry.first);
    return entry.second > 0 && (isPrefix(at, written) || isPrefix(written, at));
  });
}

// True while an "o" request for exactly this path still waits for its reply.
bool FirebaseRealtimeDatabase::armingUnanswered(const std::string& path) const {
  return std::any_of(requests_.begin(), requests_.end(), [&](const auto& entry) {
    const auto& data = entry.second->message["d"];
    return data.value("a", std::string()) == "o" &&
           trimSlashes(data.at("b").value("p", std::string())) == path;
  });
}

// Optimistic compare-and-set: read, let the handler compute the next value, and write it with the
// hash of what was read; a "datastale" refusal starts another run, up to maxTransactionRuns. A
// handler returning nothing ends with committed false and the value read.
Task<TransactionResult> FirebaseRealtimeDatabase::runTransaction(std::string path,
                                                                 TransactionHandler handler) {
  RealtimeDatabase::checkPath(path);
  auto self = shared_from_this();
  const auto normal = trimSlashes(path);
  // From the first read until the write is answered (or the transaction ends without one),
  // the node may still be written by this transaction on a later connection.
  struct Unfinished {
    FirebaseRealtimeDatabase* client;
    std::string path;
    bool open = true;
    // Counts down only once, whether called after the write or by the destructor when the
    // coroutine ends.
    void finish() {
      if (!std::exchange(open, false)) return;
      if (--client->unfinishedWrites_[path] <= 0) client->unfinishedWrites_.erase(path);
    }
    ~Unfinished() { finish(); }
  };
  ++unfinishedWrites_[normal];
  Unfinished unfinished{this, normal};
  for (int run = 0; run < settings_.maxTransactionRuns; ++run) {
    auto read = get(normal);
    Json current = co_await read;
    std::optional<Json> next = handler(current);
    if (!next) co_return TransactionResult{false, current};
    auto put = request("p", Json{{"p", "/" + normal}, {"d", *next}, {"h", valueHash(current)}});
    bool stale = false;
    try {
      co_await put;
    } catch (const RealtimeDatabaseError& e) {
      // Only a stale hash is retried; any other failure goes to the caller.
      if (e.status != "datastale") throw;
      stale = true;
    }
    if (stale) continue;
    unfinished.finish();
    // The committed result is read back from the server rather than taken from the handler, so it
    // is normalised like any read.
    auto after = get(normal);
    Json value = co_await after;
    co_return TransactionResult{true, value};
  }
  // Reached when every run found the node changed.
  throw RealtimeDatabaseError("maxretry", "transaction at " + normal + ": too many stale runs");
}

}  // namespace tevano
