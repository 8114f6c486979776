// The document client against Google's Cloud Firestore emulator; writes go through the
// emulator's REST API, as another device's would.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/firebase/firebase_app.h"
#include "platform/firebase/firebase_document_database.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_http_client.h"
#include "platform/qt/qt_test_support.h"
#include "support/fake_key_value_store.h"
#include "support/stream_recorder.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::runQtFor;
using testing::runQtUntil;
using testing::StreamRecorder;

// Project id used both in the client settings and in every REST path, so the listeners and the
// REST writes reach the same documents.
constexpr const char* kProject = "demo-tevano";

// Throws instead of falling back to a default, so a run without the local backend fails in the
// first test that needs it.
std::string backendDir() {
  const char* dir = std::getenv("TEVANO_TEST_BACKEND_DIR");
  if (dir == nullptr) throw std::runtime_error("TEVANO_TEST_BACKEND_DIR is not set");
  return dir;
}

// Reads the first whitespace-separated token of a file in the backend directory; a missing or
// empty file is taken to mean the backend is not running and throws.
std::string backendFile(const std::string& name) {
  std::ifstream file(backendDir() + "/" + name);
  std::string value;
  if (!(file >> value)) throw std::runtime_error("the local backend is not running: " + name);
  return value;
}

std::string firestoreHost() {
  return backendFile("firestore_host");
}

// The emulator that the clients and REST writes of a test go to.
std::string& restHost() {
  // Read from the backend directory on first use only, since empty means "not read yet". Assigning
  // through the returned reference, as the restart tests do, sends every later client and REST
  // call in this process to that host.
  static std::string host;
  if (host.empty()) host = firestoreHost();
  return host;
}

// A REST call to the emulator with the owner's rights; returns the HTTP status.
int rest(const QByteArray& method, const std::string& documentPath, const Json& body = nullptr) {
  // Each call builds its own manager and blocks in a nested event loop until the reply finishes,
  // so callers see a plain synchronous call; there is no timeout, so an emulator that never
  // answers hangs the test.
  QNetworkAccessManager manager;
  QNetworkRequest request(
      QUrl(QString::fromStdString("http://" + restHost() + "/v1/projects/" + kProject +
                                  "/databases/(default)/documents/" + documentPath)));
  request.setRawHeader("Authorization", "Bearer owner");
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  // A null body sends an empty payload, which is what DELETE uses; other methods send the dumped
  // JSON.
  QNetworkReply* reply = manager.sendCustomRequest(
      request, method, body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump()));
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  wait.exec();
  // Comes out 0 when no HTTP response arrived (for example, a refused connection); callers treat
  // that like any other non-200 status.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  reply->deleteLater();
  return status;
}

// Writes a whole document from REST-form fields.
void put(const std::string& path, const Json& fields) {
  // A PATCH without an update mask replaces the whole document, so fields left out of `fields`
  // disappear. The second write in the first test relies on this.
  ASSERT_EQ(rest("PATCH", path, Json{{"fields", fields}}), 200) << path;
}

// The same just after the emulator has (re)started: it may cancel a first request (499) while
// it says it is up already, so the write is asked again for a bounded time.
void putWhenReady(const std::string& path, const Json& fields) {
  int status = 0;
  // At most 50 tries 200 ms apart, about 10 s plus request time; only the last status is asserted.
  for (int attempt = 0; attempt < 50; ++attempt) {
    status = rest("PATCH", path, Json{{"fields", fields}});
    if (status == 200) break;
    QThread::msleep(200);
  }
  ASSERT_EQ(status, 200) << path;
}

void erase(const std::string& path) {
  ASSERT_EQ(rest("DELETE", path), 200) << path;
}

// Wraps a plain string in the REST value form, e.g. "x" becomes {"stringValue":"x"}.
Json text(const std::string& value) {
  return Json{{"stringValue", value}};
}

// Appends the steady-clock tick count, so each test and each run writes to fresh collections on a
// shared emulator and sees no one else's documents.
std::string uniqueName(const std::string& name) {
  return name + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Keeps the order of the snapshot's documents; the expected vectors below are sorted by id, so
// they also check that ordering.
std::vector<std::string> idsOf(const QuerySnapshot& snapshot) {
  std::vector<std::string> ids;
  for (const auto& document : snapshot.documents) ids.push_back(document.id);
  return ids;
}

class DocumentDatabaseTest : public ::testing::Test {
 protected:
  // A new client on each call, with no authentication; the short back-off keeps the reconnect and
  // restart tests inside their waits.
  std::shared_ptr<FirebaseDocumentDatabase> client() {
    FirebaseDocumentDatabase::Settings settings;
    settings.projectId = kProject;
    settings.emulatorHost = restHost();
    settings.minBackoff = 200ms;
    settings.maxBackoff = 2s;
    return FirebaseDocumentDatabase::create(settings, nullptr);
  }

  template <class T>
  static bool waitForCount(const StreamRecorder<T>& recorder, std::size_t count) {
    // Twenty seconds, longer than the scripted-server tests, because a real emulator answers
    // these.
    return runQtUntil([&] { return recorder.values().size() >= count; }, 20s);
  }

  // Declared as a member, so it is destroyed after the clients and recorders that are locals of
  // the test body.
  QtEventLoop loop;
};

TEST_F(DocumentDatabaseTest, DocumentListenerSeesTheCurrentStateThenARemoteWrite) {
  auto database = client();
  const auto collection = uniqueName("plans");
  // Covers each REST value kind. integerValue travels as a string ("3") but must arrive as the
  // integer 3, and doubleValue 3.0 must stay a real, which the dump shows as 3.0.
  put(collection + "/p1",
      {{"name", text("Sabah")},
       {"count", {{"integerValue", "3"}}},
       {"volume", {{"doubleValue", 3.0}}},
       {"ratio", {{"doubleValue", 0.25}}},
       {"nothing", {{"nullValue", nullptr}}},
       {"at", {{"timestampValue", "2026-01-02T03:04:05.123456Z"}}},
       {"on", {{"booleanValue", true}}},
       {"songs", {{"arrayValue", {{"values", Json::array({{{"integerValue", "1"}}, text("x")})}}}}},
       {"window", {{"mapValue", {{"fields", {{"startTimeMs", {{"integerValue", "9000000"}}}}}}}}}});
  StreamRecorder<DocumentSnapshot> watch(database->watchDocument({collection, "p1"}));
  ASSERT_TRUE(waitForCount(watch, 1));
  const auto& first = watch.values()[0];
  EXPECT_EQ(first.id, "p1");
  ASSERT_TRUE(first.exists);
  // Keys sorted; integers and reals apart even where the real has no fraction.
  EXPECT_EQ(first.data.dump(),
            R"({"at":"2026-01-02T03:04:05.123456Z","count":3,"name":"Sabah","nothing":null,)"
            R"("on":true,"ratio":0.25,"songs":[1,"x"],"volume":3.0,)"
            R"("window":{"startTimeMs":9000000}})");
  EXPECT_TRUE(first.data["count"].is_number_integer());
  EXPECT_TRUE(first.data["volume"].is_number_float());

  // Because the PATCH replaces the document, the second snapshot holds only "name"; the earlier
  // fields are gone, not merged.
  put(collection + "/p1", {{"name", text("Akşam")}});
  ASSERT_TRUE(waitForCount(watch, 2));
  EXPECT_EQ(watch.values()[1].data, (Json{{"name", "Akşam"}}));
  // The extra wait gives a duplicate delivery time to show up before the count is checked.
  runQtFor(300ms);
  EXPECT_EQ(watch.values().size(), 2u) << "nothing delivered twice";
  EXPECT_TRUE(watch.errors().empty());
}

TEST_F(DocumentDatabaseTest, MissingDocumentIsDeliveredAsAbsentThenAppearsAndGoes) {
  auto database = client();
  const auto collection = uniqueName("venues");
  // Listens before the document exists; the first snapshot must still come, marked absent, with
  // the requested id and null data.
  StreamRecorder<DocumentSnapshot> watch(database->watchDocument({collection, "v1"}));
  ASSERT_TRUE(waitForCount(watch, 1));
  EXPECT_FALSE(watch.values()[0].exists);
  EXPECT_TRUE(watch.values()[0].data.is_null());
  EXPECT_EQ(watch.values()[0].id, "v1");

  put(collection + "/v1", {{"name", text("Kadıköy")}});
  ASSERT_TRUE(waitForCount(watch, 2));
  EXPECT_TRUE(watch.values()[1].exists);
  erase(collection + "/v1");
  ASSERT_TRUE(waitForCount(watch, 3));
  EXPECT_FALSE(watch.values()[2].exists);
}

TEST_F(DocumentDatabaseTest, WholeCollectionQueryFollowsAddsChangesAndDeletes) {
  auto database = client();
  const auto owner = uniqueName("owner");
  const auto base = "users/" + owner + "/playlists/";
  // Written out of order (b, a, c); the first snapshot must list them as a, b, c.
  for (const auto* id : {"b", "a", "c"}) put(base + id, {{"name", text(id)}});
  put("users/" + owner + "/other/z", {{"name", text("z")}});  // a sibling collection: not seen

  StreamRecorder<QuerySnapshot> watch(database->watchCollection({"users", owner, "playlists"}));
  ASSERT_TRUE(waitForCount(watch, 1));
  EXPECT_EQ(idsOf(watch.values()[0]), (std::vector<std::string>{"a", "b", "c"}));

  put(base + "d", {{"name", text("d")}});
  ASSERT_TRUE(waitForCount(watch, 2));
  EXPECT_EQ(idsOf(watch.values()[1]), (std::vector<std::string>{"a", "b", "c", "d"}));
  erase(base + "a");
  ASSERT_TRUE(waitForCount(watch, 3));
  EXPECT_EQ(idsOf(watch.values()[2]), (std::vector<std::string>{"b", "c", "d"}));
  put(base + "c", {{"name", text("C")}});
  ASSERT_TRUE(waitForCount(watch, 4));
  // After "a" was deleted the documents are b, c, d, so index 1 is "c".
  EXPECT_EQ(watch.values()[3].documents[1].data, (Json{{"name", "C"}}));
}

// The adapter asks for long id lists 30 at a time; the parts together find exactly the listed
// documents that exist.
TEST_F(DocumentDatabaseTest, IdListsOf31And61SplitIntoQueriesOf30) {
  // 31 splits into 30 + 1 ids and 61 into 30 + 30 + 1, so the last part always holds a single id.
  for (const std::size_t count : {31u, 61u}) {
    SCOPED_TRACE(count);
    auto database = client();
    const auto collection = uniqueName("songs");
    std::vector<std::string> ids;
    std::set<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back("s" + std::to_string(1000 + i));
      // Skips i = 3, 13, 23, and so on: 31 ids leave 28 existing documents and 61 leave 55.
      if (i % 10 != 3) {  // some listed songs do not exist
        put(collection + "/" + ids.back(), {{"n", {{"integerValue", std::to_string(i)}}}});
        expected.insert(ids.back());
      }
    }
    put(collection + "/unlisted", {{"n", {{"integerValue", "0"}}}});
    // Asking for the whole list at once exceeds the per-query limit and must throw before any
    // target opens.
    EXPECT_THROW(database->watchDocumentsWithIds({collection}, ids), std::invalid_argument);

    std::vector<std::unique_ptr<StreamRecorder<QuerySnapshot>>> parts;
    for (std::size_t from = 0; from < ids.size(); from += DocumentDatabase::kMaxIdsPerQuery) {
      const auto to = std::min(ids.size(), from + DocumentDatabase::kMaxIdsPerQuery);
      parts.push_back(
          std::make_unique<StreamRecorder<QuerySnapshot>>(database->watchDocumentsWithIds(
              {collection}, std::vector<std::string>(ids.begin() + from, ids.begin() + to))));
    }
    // One target per part: (31 + 29) / 30 = 2 and (61 + 29) / 30 = 3.
    EXPECT_EQ(database->openTargets(), (count + 29) / 30);
    std::set<std::string> found;
    for (auto& part : parts) {
      ASSERT_TRUE(waitForCount(*part, 1));
      EXPECT_TRUE(part->errors().empty());
      // A false from insert would mean two parts returned the same document.
      for (const auto& id : idsOf(part->values()[0])) EXPECT_TRUE(found.insert(id).second) << id;
    }
    EXPECT_EQ(found, expected);

    // A change to a listed song reaches only the query that lists it.
    put(collection + "/" + ids.back(), {{"n", {{"integerValue", "-1"}}}});
    ASSERT_TRUE(waitForCount(*parts.back(), 2));
    runQtFor(300ms);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i]->values().size(), 1u);
  }
}

TEST_F(DocumentDatabaseTest, RemovedListenerGetsNothingAndOthersGoOn) {
  auto database = client();
  const auto collection = uniqueName("settings");
  put(collection + "/a", {{"v", {{"integerValue", "1"}}}});
  StreamRecorder<DocumentSnapshot> kept(database->watchDocument({collection, "a"}));
  // Two listeners on the same document; the second is cancelled once both have their first
  // snapshot.
  auto removed = std::make_unique<StreamRecorder<DocumentSnapshot>>(
      database->watchDocument({collection, "a"}));
  ASSERT_TRUE(waitForCount(kept, 1));
  ASSERT_TRUE(waitForCount(*removed, 1));
  auto cancelled = removed->cancel();
  // The cancel finishes asynchronously, so the target count is checked only after it completes.
  ASSERT_TRUE(testing::waitFor(cancelled));
  EXPECT_EQ(database->openTargets(), 1u);

  put(collection + "/a", {{"v", {{"integerValue", "2"}}}});
  ASSERT_TRUE(waitForCount(kept, 2));
  runQtFor(300ms);
  EXPECT_EQ(removed->values().size(), 1u);
}

// A stream that breaks resumes its targets: the change made meanwhile arrives once, and what
// was delivered before is not delivered again.
TEST_F(DocumentDatabaseTest, BrokenStreamResumesWithoutRepeatsOrLoss) {
  auto database = client();
  const auto collection = uniqueName("state");
  put(collection + "/x", {{"v", {{"integerValue", "1"}}}});
  StreamRecorder<DocumentSnapshot> document(database->watchDocument({collection, "x"}));
  StreamRecorder<QuerySnapshot> query(database->watchCollection({collection}));
  ASSERT_TRUE(waitForCount(document, 1));
  ASSERT_TRUE(waitForCount(query, 1));

  database->interruptStream();
  // Written right after the stream was broken, so the change can happen while the client is
  // between streams.
  put(collection + "/x", {{"v", {{"integerValue", "2"}}}});
  ASSERT_TRUE(waitForCount(document, 2));
  ASSERT_TRUE(waitForCount(query, 2));
  // One second for any repeated or extra snapshot to arrive before the exact counts are asserted.
  runQtFor(1s);
  ASSERT_EQ(document.values().size(), 2u);
  ASSERT_EQ(query.values().size(), 2u);
  EXPECT_EQ(document.values()[1].data, (Json{{"v", 2}}));
  EXPECT_EQ(query.values()[1].documents.at(0).data, (Json{{"v", 2}}));
  EXPECT_TRUE(document.errors().empty());
}

// A Firestore emulator of the test's own, so that the others' stays up; stopped at the end.
// The test's REST writes go to it.
class OwnEmulator {
 public:
  explicit OwnEmulator(const std::string& dir) : dir_(dir) {
    const std::string source = __FILE__;
    // Finds the helper script by cutting this source's path at "/tests/", so it depends on
    // __FILE__ holding a path that contains that directory.
    script_ = source.substr(0, source.rfind("/tests/")) + "/tools/backend/emulators.sh";
    // Started counts as success only when the script exits with status 0.
    started_ = std::system((script_ + " start-firestore " + dir_).c_str()) == 0;
  }
  // Stops the emulator on every exit path of the test, failed assertions included; the script's
  // exit status is ignored.
  ~OwnEmulator() { (void)std::system((script_ + " stop-firestore " + dir_).c_str()); }
  OwnEmulator(const OwnEmulator&) = delete;
  OwnEmulator& operator=(const OwnEmulator&) = delete;

  bool started() const { return started_; }
  std::string host() const {
    // Read again on each call from the file the script writes into this emulator's directory;
    // empty if the file is not there.
    std::ifstream file(dir_ + "/firestore_host");
    std::string host;
    file >> host;
    return host;
  }
  bool restart() const { return std::system((script_ + " restart-firestore " + dir_).c_str()) == 0; }

 private:
  std::string dir_;
  std::string script_;
  bool started_ = false;
};

// The emulator goes away under live listeners and comes back empty on the same port; the
// listeners recover and deliver what was written while they were away.
TEST_F(DocumentDatabaseTest, ListenersRecoverFromAnEmulatorRestart) {
  // A fresh directory per test under the backend directory, so two emulators never share a host
  // file.
  OwnEmulator emulator(backendDir() + "/restart-" + uniqueName(""));
  ASSERT_TRUE(emulator.started());
  // Redirected before client() is called, so the client and the REST writes both use this emulator
  // instead of the shared one.
  restHost() = emulator.host();
  ASSERT_FALSE(restHost().empty());
  auto database = client();
  const auto collection = uniqueName("restart");
  put(collection + "/x", {{"v", {{"integerValue", "1"}}}});
  put(collection + "/y", {{"v", {{"integerValue", "1"}}}});
  StreamRecorder<DocumentSnapshot> document(database->watchDocument({collection, "x"}));
  StreamRecorder<QuerySnapshot> query(database->watchCollection({collection}));
  ASSERT_TRUE(waitForCount(document, 1));
  ASSERT_TRUE(waitForCount(query, 1));

  ASSERT_TRUE(emulator.restart());
  // Only x is written again after the restart, so y, lost with the emptied emulator, must vanish
  // from the query.
  putWhenReady(collection + "/x", {{"v", {{"integerValue", "2"}}}});

  // Waits on the last snapshot rather than a count, because how many snapshots arrive around a
  // restart is not fixed.
  ASSERT_TRUE(runQtUntil(
      [&] {
        return !document.values().empty() && document.last().data == Json{{"v", 2}};
      },
      30s));
  ASSERT_TRUE(runQtUntil(
      [&] {
        return !query.values().empty() && idsOf(query.last()) == std::vector<std::string>{"x"};
      },
      30s));
  EXPECT_EQ(query.last().documents[0].data, (Json{{"v", 2}}));
  EXPECT_TRUE(document.errors().empty());
  EXPECT_TRUE(query.errors().empty());
}

// A restarted emulator that comes back empty: the listeners reconnect, see their documents
// absent, and must still get them when they are written again afterwards.
TEST_F(DocumentDatabaseTest, ListenersThatSawAnEmptyRestartedEmulatorGetTheDocumentsWrittenLater) {
  OwnEmulator emulator(backendDir() + "/empty-restart-" + uniqueName(""));
  ASSERT_TRUE(emulator.started());
  restHost() = emulator.host();
  ASSERT_FALSE(restHost().empty());
  auto database = client();
  const auto collection = uniqueName("empty");
  put(collection + "/x", {{"v", {{"integerValue", "1"}}}});
  StreamRecorder<DocumentSnapshot> document(database->watchDocument({collection, "x"}));
  StreamRecorder<QuerySnapshot> query(database->watchCollection({collection}));
  ASSERT_TRUE(waitForCount(document, 1));
  ASSERT_TRUE(waitForCount(query, 1));

  ASSERT_TRUE(emulator.restart());
  // The listeners must first report the emptied state (document absent, query empty) before the
  // rewrite, which then has to reach them anyway.
  ASSERT_TRUE(runQtUntil([&] { return !document.last().exists && query.last().documents.empty(); },
                         30s));
  putWhenReady(collection + "/x", {{"v", {{"integerValue", "2"}}}});
  ASSERT_TRUE(runQtUntil(
      [&] { return document.last().exists && document.last().data == Json{{"v", 2}}; }, 30s));
  ASSERT_TRUE(runQtUntil(
      [&] { return idsOf(query.last()) == std::vector<std::string>{"x"}; }, 30s));
  EXPECT_TRUE(document.errors().empty());
  EXPECT_TRUE(query.errors().empty());
}

// The backend app hands out one Firestore client, on the emulator its endpoints name, that
// listens with the signed-in user's ID token.
TEST_F(DocumentDatabaseTest, TheBackendAppHandsOutItsFirestoreClient) {
  // The auth emulator's host comes from the same backend directory as the Firestore host.
  const auto authHost = backendFile("auth_host");
  FirebaseEndpoints endpoints{"http://" + authHost + "/identitytoolkit.googleapis.com/v1",
                              "http://" + authHost + "/securetoken.googleapis.com/v1",
                              firestoreHost()};
  FirebaseOptions options{"local-api-key",
                          "1:000000000000:web:0000000000000000",
                          "000000000000",
                          kProject,
                          "demo-tevano.firebaseapp.com",
                          "http://127.0.0.1:9000/?ns=demo-tevano",
                          "demo-tevano.appspot.com",
                          "G-LOCAL"};
  FirebaseApp::Facilities facilities{std::make_shared<QtHttpClient>(),
                                     std::make_shared<testing::FakeKeyValueStore>()};
  // Initialization and sign-in are both asynchronous and are awaited before the app's Firestore
  // client is used.
  auto ready = FirebaseApp::initializeApp(options, endpoints, facilities);
  ASSERT_TRUE(testing::waitFor(ready, 20s));
  auto app = ready.get();
  auto signIn = app->auth()->signInAnonymously();
  ASSERT_TRUE(testing::waitFor(signIn, 20s));
  // Two calls must give the same client pointer, not a new client each time.
  ASSERT_EQ(app->firestore(), app->firestore());

  const auto collection = uniqueName("apps");
  put(collection + "/a", {{"v", {{"integerValue", "7"}}}});
  {
    StreamRecorder<DocumentSnapshot> watch(app->firestore()->watchDocument({collection, "a"}));
    ASSERT_TRUE(waitForCount(watch, 1));
    EXPECT_EQ(watch.values()[0].data, (Json{{"v", 7}}));
  }
  app->deleteApp();
}

}  // namespace
}  // namespace tevano
