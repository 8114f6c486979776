// The realtime database client against a scripted wire peer on 127.0.0.1: malformed frames and
// replies, refusals and a server that stops answering.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

  WirePeer() : server_("peer", QWebSocketServer::NonSecureMode) {
    if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");
    QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
      while (QWebSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(&server_);  // the peer's sockets go with it
        ++connections;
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
  std::vector<Json> requests;
  int connections = 0;
  std::size_t longestFrame = 0;

 private:
  QWebSocketServer server_;
  int pending_ = 0;  // frames still to come of a split message
  std::string buffer_;
};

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
