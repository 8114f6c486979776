// The realtime database client against a scripted wire peer on 127.0.0.1: malformed frames and
// replies, refusals and a server that stops answering.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/services/firebase_audio_source.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/firebase/firebase_realtime_database.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_test_support.h"
#include "support/fake_authentication.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::runQtUntil;
using testing::waitFor;

// Speaks the server side of the handshake and hands every request to the script.
class WirePeer {
 public:
  using Script = std::function<void(WirePeer&, QWebSocket*, const Json& request)>;

  // The host the handshake names; "" for this peer's own.
  std::string handshakeHost;
  // Sent instead of the handshake: a redirect to this host.
  std::string redirectTo;
  // When set, a connection that sends nothing for this long is ended.
  std::optional<Duration> idleBound;

  WirePeer() : server_("peer", QWebSocketServer::NonSecureMode) {
    if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");
    QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
      while (QWebSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(&server_);  // the peer's sockets go with it
        ++connections;
        QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
          ++closings;
          if (closed) closed(socket);
        });
        if (idleBound) {
          // As servers do: a connection that has said nothing for the bound is ended.
          auto* idle = new QTimer(socket);
          idle->setSingleShot(true);
          idle->start(std::chrono::duration_cast<std::chrono::milliseconds>(*idleBound));
          QObject::connect(idle, &QTimer::timeout, socket, [this, socket] {
            ++idleEndings;
            socket->abort();
          });
          QObject::connect(socket, &QWebSocket::textMessageReceived, idle,
                           [idle] { idle->start(); });
        }
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [this, socket](const QString& frame) {
                           if (frame == "0") return;
                           longestFrame = std::max<std::size_t>(longestFrame, frame.size());
                           bool isCount = false;
                           const int count = frame.toInt(&isCount);
                           if (isCount && pending_ == 0) {
                             pending_ = count;
                             buffer_.clear();
                             return;
                           }
                           std::string text = frame.toStdString();
                           if (pending_ > 0) {
                             buffer_ += text;
                             if (--pending_ > 0) return;
                             text = std::exchange(buffer_, {});
                           }
                           const Json request = Json::parse(text);
                           requests.push_back(request);
                           if (script) script(*this, socket, request);
                         });
        if (!redirectTo.empty()) {
          sendRaw(socket, Json{{"t", "c"}, {"d", {{"t", "r"}, {"d", redirectTo}}}}.dump());
          continue;
        }
        const auto host = handshakeHost.empty() ? this->host() : handshakeHost;
        sendRaw(socket,
                Json{{"t", "c"},
                     {"d", {{"t", "h"}, {"d", {{"ts", 0}, {"v", "5"}, {"h", host}, {"s", "x"}}}}}}
                    .dump());
      }
    });
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/?ns=test";
  }

  static void sendRaw(QWebSocket* socket, const std::string& text) {
    socket->sendTextMessage(QString::fromStdString(text));
  }
  static void reply(QWebSocket* socket, const Json& request, const Json& body) {
    sendRaw(socket, Json{{"t", "d"}, {"d", {{"r", request["d"]["r"]}, {"b", body}}}}.dump());
  }
  static void ok(QWebSocket* socket, const Json& request, const Json& data = Json::object()) {
    reply(socket, request, Json{{"s", "ok"}, {"d", data}});
  }
  static void push(QWebSocket* socket, const std::string& path, const Json& data) {
    sendRaw(socket,
            Json{{"t", "d"}, {"d", {{"a", "d"}, {"b", {{"p", path}, {"d", data}}}}}}.dump());
  }
  static std::string action(const Json& request) { return request["d"].value("a", ""); }
  static std::string path(const Json& request) { return request["d"]["b"].value("p", ""); }

  Script script;
  // A connection ended, whichever side ended it.
  std::function<void(QWebSocket*)> closed;
  std::vector<Json> requests;
  int connections = 0;
  int closings = 0;
  int idleEndings = 0;
  std::size_t longestFrame = 0;

 private:
  QWebSocketServer server_;
  int pending_ = 0;  // frames still to come of a split message
  std::string buffer_;
};

// The server's side of the presence records as the adapter uses them: one-time reads, writes
// checked against the hash of the stored value, and removals armed per connection, carried out
// when that connection ends.
struct PresenceStore {
  std::map<std::string, Json> values;  // by path, without the leading "/"
  std::map<QWebSocket*, std::set<std::string>> armed;
  // Asked first for every request: true when it has dealt with it (lost it, refused it).
  std::function<bool(QWebSocket*, const Json& request)> intercept;

  void attach(WirePeer& peer) {
    peer.script = [this](WirePeer&, QWebSocket* socket, const Json& request) {
      handle(socket, request);
    };
    peer.closed = [this](QWebSocket* socket) {
      auto found = armed.find(socket);
      if (found == armed.end()) return;
      for (const auto& path : found->second) values.erase(path);
      armed.erase(found);
    };
  }

  Json value(const std::string& path) const {
    auto found = values.find(path);
    return found == values.end() ? Json() : found->second;
  }

  bool armedAnywhere() const {
    return std::any_of(armed.begin(), armed.end(),
                       [](const auto& entry) { return !entry.second.empty(); });
  }

 private:
  void handle(QWebSocket* socket, const Json& request) {
    if (intercept && intercept(socket, request)) return;
    const auto action = WirePeer::action(request);
    std::string path = WirePeer::path(request);
    path.erase(0, path.find_first_not_of('/'));
    if (action == "g") {
      WirePeer::ok(socket, request, value(path));
    } else if (action == "o") {
      armed[socket].insert(path);
      WirePeer::ok(socket, request);
    } else if (action == "oc") {
      armed[socket].erase(path);
      WirePeer::ok(socket, request);
    } else if (action == "p") {
      const auto& body = request["d"]["b"];
      if (body.contains("h") &&
          body["h"].get<std::string>() != FirebaseRealtimeDatabase::valueHash(value(path))) {
        WirePeer::reply(socket, request, Json{{"s", "datastale"}, {"d", "stale"}});
        return;
      }
      if (body["d"].is_null()) {
        values.erase(path);
      } else {
        values[path] = body["d"];
      }
      WirePeer::ok(socket, request);
    } else {
      WirePeer::ok(socket, request);
    }
  }
};

const std::string kInUse =
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın "
    "bağlantısını sonlandırın.";

// The holder's id, "" when the value is no record.
std::string holderOf(const Json& value) {
  return value.is_object() ? value.value("deviceId", "") : "";
}

Json liveRecord(const std::string& deviceId) {
  return Json{{"connected", true}, {"deviceId", deviceId}, {"deviceName", ""}, {"since", 1}};
}

class RealtimeDatabaseFaultsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FirebaseRealtimeDatabase> client(Duration requestTimeout = 10s,
                                                   std::shared_ptr<Authentication> auth = nullptr) {
    FirebaseRealtimeDatabase::Settings settings;
    settings.databaseUrl = peer.url();
    settings.requestTimeout = requestTimeout;
    settings.minBackoff = 50ms;
    settings.maxBackoff = 200ms;
    return FirebaseRealtimeDatabase::create(settings, std::move(auth));
  }

  QtEventLoop loop;
  ScopedDebugLogCapture logs;
  WirePeer peer;
};

TEST_F(RealtimeDatabaseFaultsTest, MalformedFrameResetsTheConnectionAndTheWatcherResumes) {
  int listens = 0;
  peer.script = [&](WirePeer&, QWebSocket* socket, const Json& request) {
    if (WirePeer::action(request) != "q") return;
    ++listens;
    WirePeer::push(socket, "a", listens);
    WirePeer::ok(socket, request);
    if (listens == 1) WirePeer::sendRaw(socket, "{not json");
  };
  auto database = client();
  std::vector<Json> values;
  auto subscription =
      database->watchValue("a").listen([&](const Json& value) { values.push_back(value); });
  ASSERT_TRUE(runQtUntil([&] { return values.size() == 2; }, 10s));
  EXPECT_EQ(values, (std::vector<Json>{1, 2}));
  EXPECT_EQ(peer.connections, 2);
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines().front(), "[Backend] realtime database: malformed frame");
}

TEST_F(RealtimeDatabaseFaultsTest, MalformedOrRefusedReplyFailsOnlyItsRequest) {
  peer.script = [](WirePeer&, QWebSocket* socket, const Json& request) {
    const auto path = WirePeer::path(request);
    if (path == "/garbled") WirePeer::reply(socket, request, "garbage");
    if (path == "/denied") {
      WirePeer::reply(socket, request,
                      Json{{"s", "permission_denied"}, {"d", "Permission denied"}});
    }
    if (path == "/fine") {
      if (WirePeer::action(request) == "q") WirePeer::push(socket, "fine", "yes");
      WirePeer::ok(socket, request, "yes");
    }
  };
  auto database = client();
  struct Case {
    std::string path;
    std::string status;
  };
  for (const Case& c : {Case{"garbled", "malformed"}, Case{"denied", "permission_denied"}}) {
    SCOPED_TRACE(c.path);
    auto read = database->get(c.path);
    ASSERT_TRUE(waitFor(read, 10s));
    try {
      read.get();
      ADD_FAILURE() << "no failure";
    } catch (const RealtimeDatabaseError& e) {
      EXPECT_EQ(e.status, c.status);
    }
  }
  // A refused listen is that watcher's error; another watcher and the connection go on.
  std::vector<std::string> errors;
  std::vector<Json> fine;
  auto denied = database->watchValue("denied").listen(
      [](const Json&) {},
      [&](std::exception_ptr failure) { errors.push_back(describeFailure(failure)); });
  auto other =
      database->watchValue("fine").listen([&](const Json& value) { fine.push_back(value); });
  ASSERT_TRUE(runQtUntil([&] { return !errors.empty() && !fine.empty(); }, 10s));
  EXPECT_NE(errors[0].find("permission_denied"), std::string::npos);
  EXPECT_EQ(fine, std::vector<Json>{"yes"});
  auto read = database->get("fine");
  ASSERT_TRUE(waitFor(read, 10s));
  EXPECT_EQ(read.get(), "yes");
  EXPECT_EQ(peer.connections, 1);
}

TEST_F(RealtimeDatabaseFaultsTest, ServerThatStopsAnsweringIsDetectedAndLeft) {
  bool silent = true;
  peer.script = [&](WirePeer&, QWebSocket* socket, const Json& request) {
    if (!silent) WirePeer::ok(socket, request, "back");
  };
  auto database = client(300ms);
  auto read = database->get("x");
  ASSERT_TRUE(waitFor(read, 10s));
  try {
    read.get();
    ADD_FAILURE() << "no failure";
  } catch (const RealtimeDatabaseError& e) {
    EXPECT_EQ(e.status, "timeout");
  }
  ASSERT_TRUE(runQtUntil([&] { return peer.connections == 2; }, 10s));  // connected anew
  silent = false;
  auto again = database->get("x");
  ASSERT_TRUE(waitFor(again, 10s));
  EXPECT_EQ(again.get(), "back");
}

TEST_F(RealtimeDatabaseFaultsTest, MessagesSplitIntoFramesAreJoinedBothWays) {
  const std::string big(40000, 'x');
  peer.script = [&](WirePeer&, QWebSocket* socket, const Json& request) {
    const std::string text =
        Json{{"t", "d"}, {"d", {{"r", request["d"]["r"]}, {"b", {{"s", "ok"}, {"d", big}}}}}}
            .dump();
    WirePeer::sendRaw(socket, "3");
    for (std::size_t at = 0; at < text.size(); at += 16384) {
      WirePeer::sendRaw(socket, text.substr(at, 16384));
    }
  };
  auto database = client();
  auto read = database->get("big");
  ASSERT_TRUE(waitFor(read, 10s));
  EXPECT_EQ(read.get(), big);

  // A long request goes out as a count and frames of at most 16384 characters.
  peer.script = [](WirePeer&, QWebSocket* socket, const Json& request) {
    WirePeer::ok(socket, request, WirePeer::action(request) == "g" ? Json() : Json::object());
  };
  peer.longestFrame = 0;
  auto write = database->runTransaction("big", [&](const Json&) { return Json(big); });
  ASSERT_TRUE(waitFor(write, 10s));
  EXPECT_TRUE(write.get().committed);
  EXPECT_LE(peer.longestFrame, 16384u);
  bool sent = false;
  for (const auto& request : peer.requests) {
    if (WirePeer::action(request) == "p" && request["d"]["b"]["d"] == big) sent = true;
  }
  EXPECT_TRUE(sent);
}

// A claim's write lost with its connection is sent again on the next one: the removal armed
// before it must be armed there first, or the record could commit without it.
TEST_F(RealtimeDatabaseFaultsTest, OnANewConnectionRemovalsAreArmedBeforeWritesAreSentAgain) {
  std::vector<std::pair<int, std::string>> seen;  // connection, action
  peer.script = [&](WirePeer& self, QWebSocket* socket, const Json& request) {
    const auto action = WirePeer::action(request);
    seen.emplace_back(self.connections, action);
    if (self.connections == 1 && action == "p") {
      socket->abort();
      return;
    }
    WirePeer::ok(socket, request, action == "g" ? Json() : Json::object());
  };
  auto database = client();
  auto arming = database->onDisconnectRemove("presence/b");
  ASSERT_TRUE(waitFor(arming, 10s));
  arming.get();
  auto claim = database->runTransaction("presence/b", [](const Json&) {
    return Json{{"connected", true}};
  });
  ASSERT_TRUE(waitFor(claim, 10s));
  EXPECT_TRUE(claim.get().committed);

  std::vector<std::string> second;
  for (const auto& [connection, action] : seen) {
    if (connection == 2) second.push_back(action);
  }
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0], "o");
  EXPECT_EQ(second[1], "p");
}

// A device claims a branch that another device holds, and its read of the record gets no
// answer: the connection is given up and opened anew. The holder's record must outlive it.
TEST_F(RealtimeDatabaseFaultsTest, AClaimWithoutAnswerNeverRemovesTheHoldersRecord) {
  PresenceStore store;
  store.values["presence/b"] = liveRecord("device-h");
  store.intercept = [&](QWebSocket*, const Json& request) {
    return WirePeer::action(request) == "g" && peer.connections == 1;  // lost on the way
  };
  store.attach(peer);
  auto database = client(300ms);
  FirebaseAudioSource device(BackendClients{nullptr, nullptr, database, nullptr, nullptr},
                             "http://127.0.0.1:9/");

  auto first = device.claimBranch("b", "device-d");
  ASSERT_TRUE(waitFor(first, 10s));
  EXPECT_FALSE(first.get().ok);
  // Tried again, as the branch's view-model does, on the next connection.
  auto second = device.claimBranch("b", "device-d");
  ASSERT_TRUE(waitFor(second, 10s));
  EXPECT_EQ(second.get().message, kInUse);

  database->interruptConnection();
  ASSERT_TRUE(runQtUntil([&] { return peer.closings == 2; }, 10s));
  EXPECT_EQ(store.value("presence/b"), liveRecord("device-h"));
}

// A refusal of the claim's write leaves the connection up and nothing of this device written:
// the removal armed for the claim is taken back once the record is read and is not this
// device's, so another device that takes the branch next keeps it when this device goes.
TEST_F(RealtimeDatabaseFaultsTest, AClaimWhoseWriteIsRefusedTakesItsRemovalBack) {
  PresenceStore store;
  store.intercept = [&](QWebSocket* socket, const Json& request) {
    if (WirePeer::action(request) != "p") return false;
    WirePeer::reply(socket, request, Json{{"s", "permission_denied"}, {"d", "denied"}});
    return true;
  };
  store.attach(peer);
  auto database = client();
  FirebaseAudioSource device(BackendClients{nullptr, nullptr, database, nullptr, nullptr},
                             "http://127.0.0.1:9/");

  auto claim = device.claimBranch("b", "device-d");
  ASSERT_TRUE(waitFor(claim, 10s));
  EXPECT_FALSE(claim.get().ok);
  EXPECT_TRUE(runQtUntil([&] { return !store.armedAnywhere(); }, 5s));
  // Answers come in order on the one connection: once a later read is answered, so is the
  // taking back, and nothing of the claim is still waiting when the connection is cut (a
  // request outstanding at the end would hold the client and its waiters alive).
  auto after = database->get("presence/b");
  ASSERT_TRUE(waitFor(after, 10s));

  store.values["presence/b"] = liveRecord("device-h");  // another device takes the branch
  database->interruptConnection();
  ASSERT_TRUE(runQtUntil([&] { return peer.closings == 1; }, 10s));
  EXPECT_EQ(store.value("presence/b"), liveRecord("device-h"));
}

// The server carries out a connection's removals when that connection ends, and they go with
// it: the next connection does not arm them again for a record that is no longer this
// device's, or another device that took the branch meanwhile would lose it at the next drop.
TEST_F(RealtimeDatabaseFaultsTest, ARemovalGoesWithItsConnectionAndIsNotArmedAgain) {
  PresenceStore store;
  store.attach(peer);
  auto database = client();
  FirebaseAudioSource device(BackendClients{nullptr, nullptr, database, nullptr, nullptr},
                             "http://127.0.0.1:9/");
  auto claim = device.claimBranch("b", "device-d");
  ASSERT_TRUE(waitFor(claim, 10s));
  ASSERT_TRUE(claim.get().ok);
  ASSERT_EQ(holderOf(store.value("presence/b")), "device-d");

  database->interruptConnection();
  ASSERT_TRUE(runQtUntil([&] { return peer.closings == 1; }, 10s));
  EXPECT_TRUE(store.value("presence/b").is_null());  // carried out
  store.values["presence/b"] = liveRecord("device-h");
  auto read = database->get("presence/b");  // this device is connected again
  ASSERT_TRUE(waitFor(read, 10s));
  EXPECT_EQ(holderOf(read.get()), "device-h");

  database->interruptConnection();
  ASSERT_TRUE(runQtUntil([&] { return peer.closings == 2; }, 10s));
  EXPECT_EQ(store.value("presence/b"), liveRecord("device-h"));
}

// Servers end a connection that has said nothing for a while (the local server after 90 s,
// the hosted database within minutes), so that a frozen device lets its branch go. A healthy
// client sends its keep-alive well within that bound: idle, its connection stays up and still
// gets what the server pushes.
TEST_F(RealtimeDatabaseFaultsTest, AnIdleHealthyConnectionKeepsItselfAliveWithinTheServersBound) {
  peer.idleBound = 1s;
  QWebSocket* listened = nullptr;
  peer.script = [&](WirePeer&, QWebSocket* socket, const Json& request) {
    if (WirePeer::action(request) == "q") {
      listened = socket;
      WirePeer::push(socket, "a", 1);
    }
    WirePeer::ok(socket, request);
  };
  FirebaseRealtimeDatabase::Settings settings;
  settings.databaseUrl = peer.url();
  settings.keepAliveInterval = 250ms;
  auto database = FirebaseRealtimeDatabase::create(settings, nullptr);
  std::vector<Json> values;
  auto subscription =
      database->watchValue("a").listen([&](const Json& value) { values.push_back(value); });
  ASSERT_TRUE(runQtUntil([&] { return listened != nullptr; }, 10s));

  testing::runQtFor(3s);  // three idle bounds without a request
  EXPECT_EQ(peer.idleEndings, 0);
  EXPECT_EQ(peer.connections, 1);
  WirePeer::push(listened, "a", 2);
  EXPECT_TRUE(runQtUntil([&] { return values.size() == 2; }, 10s));
  EXPECT_EQ(values, (std::vector<Json>{1, 2}));
}

TEST_F(RealtimeDatabaseFaultsTest, RedirectMovesTheConnectionToTheNamedHost) {
  WirePeer target;
  target.script = [](WirePeer&, QWebSocket* socket, const Json& request) {
    WirePeer::ok(socket, request, "there");
  };
  peer.redirectTo = target.host();
  auto database = client();
  auto read = database->get("x");
  ASSERT_TRUE(waitFor(read, 10s));
  EXPECT_EQ(read.get(), "there");
  EXPECT_EQ(peer.connections, 1);
  EXPECT_EQ(target.connections, 1);
}

TEST_F(RealtimeDatabaseFaultsTest, RefusedTokenIsRefreshedAndSentAgain) {
  auto auth = std::make_shared<testing::FakeAuthentication>();
  auth->setCurrentUser(AuthUser{"u1", true});
  int auths = 0;
  peer.script = [&](WirePeer&, QWebSocket* socket, const Json& request) {
    if (WirePeer::action(request) == "auth") {
      ++auths;
      if (auths == 1) {
        WirePeer::reply(socket, request,
                        Json{{"s", "expired_token"}, {"d", "Auth token is expired."}});
      } else {
        WirePeer::ok(socket, request);
      }
      return;
    }
    WirePeer::ok(socket, request, "read");
  };
  auto database = client(10s, auth);
  auto read = database->get("x");
  ASSERT_TRUE(waitFor(read, 10s));
  EXPECT_EQ(read.get(), "read");
  EXPECT_EQ(auths, 2);
  EXPECT_EQ(auth->idTokenRequests(), (std::vector<bool>{false, true}));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("token-u1"), std::string::npos) << line;
}

// A server that answers each listen and then drops the connection does not get a new
// connection at the shortest back-off each time: only a connection that stayed up for a while
// starts the back-off over.
TEST_F(RealtimeDatabaseFaultsTest, AFlappingServerKeepsTheBackOffUntilAConnectionStaysUp) {
  bool flapping = true;
  peer.script = [&](WirePeer&, QWebSocket* socket, const Json& request) {
    if (WirePeer::action(request) != "q") return;
    WirePeer::push(socket, "a", "value");
    WirePeer::ok(socket, request);
    if (flapping) socket->close();
  };
  FirebaseRealtimeDatabase::Settings settings;
  settings.databaseUrl = peer.url();
  settings.minBackoff = 50ms;
  settings.maxBackoff = 4s;
  settings.healthyAfter = 300ms;
  auto database = FirebaseRealtimeDatabase::create(settings, nullptr);
  std::vector<Json> values;
  auto subscription =
      database->watchValue("a").listen([&](const Json& value) { values.push_back(value); });
  testing::runQtFor(4s);
  // Reset on every answered connection, the back-off stays at its shortest: some 51
  // connections in these 4 s.
  EXPECT_LE(peer.connections, 9);
  EXPECT_GE(peer.connections, 4) << "it does connect again";
  EXPECT_EQ(values, std::vector<Json>{"value"}) << "an unchanged value is not delivered again";

  // A connection that stays up past the healthy span: the next loss is retried at once again.
  flapping = false;
  const int before = peer.connections;
  ASSERT_TRUE(runQtUntil([&] { return peer.connections > before; }, 6s));
  testing::runQtFor(600ms);
  const int steady = peer.connections;
  database->interruptConnection();
  EXPECT_TRUE(runQtUntil([&] { return peer.connections > steady; }, 1s))
      << "the back-off of the flapping connections (2 s and more) was kept";
}

}  // namespace
}  // namespace tevano
