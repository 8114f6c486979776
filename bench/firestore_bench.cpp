// The Cloud Firestore client against Google's Firestore emulator, which the program starts on a
// free port (tools/backend/emulators.sh) and stops at the end: the first snapshot of a listener,
// a remote write to its delivery, the recovery after the emulator restarts, and the day
// programme of a large plan (20 windows, 1,500 songs) on the real client. Each benchmark runs
// once and reports its figures as counters in milliseconds.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/firebase_audio_source.h"
#include "base/json.h"
#include "base/time/time_zone.h"
#include "common/figures.h"
#include "common/large_plan.h"
#include "platform/firebase/firebase_document_database.h"
#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"
#include "support/fake_authentication.h"
#include "support/test_time_zones.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::runQtFor;
using testing::runQtUntil;
using Clock = std::chrono::steady_clock;

// All REST URLs and commit resource names are built under this project id.
constexpr const char* kProject = "demo-tevano";

double msSince(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

using bench::Figures;

// The emulator of this program, in a folder of its own.
struct Emulator {
  std::string script;
  std::string dir;
  std::string host;

  Emulator() {
    const std::string source = __FILE__;
    // The script path is the part of this source file's path before "/bench/" with
    // "/tools/backend/emulators.sh" appended.
    script = source.substr(0, source.rfind("/bench/")) + "/tools/backend/emulators.sh";
    // The process id keeps the folder separate for each concurrently running program.
    dir = "/tmp/tevano-firestore-bench-" + std::to_string(::getpid());
    if (std::system((script + " start-firestore " + dir).c_str()) != 0) {
      throw std::runtime_error("the Firestore emulator did not start");
    }
    // The start command leaves the emulator's host in this file; the first whitespace-separated
    // token is read as `host`.
    std::ifstream file(dir + "/firestore_host");
    if (!(file >> host)) throw std::runtime_error("no Firestore emulator host");
  }
  // The stop result is ignored, so the destructor does not throw.
  ~Emulator() { (void)std::system((script + " stop-firestore " + dir).c_str()); }
  void restart() const {
    if (std::system((script + " restart-firestore " + dir).c_str()) != 0) {
      throw std::runtime_error("the Firestore emulator did not restart");
    }
  }
};

// A function-local static: the emulator starts on the first call and is stopped by its destructor
// at program exit.
Emulator& emulator() {
  static Emulator instance;
  return instance;
}

// One REST call to the emulator with the owner's rights; returns the HTTP status.
int rest(const QByteArray& method, const std::string& path, const Json& body) {
  // One manager serves every call.
  static QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QString::fromStdString(
      "http://" + emulator().host + "/v1/projects/" + kProject + "/databases/(default)/" + path)));
  request.setRawHeader("Authorization", "Bearer owner");
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply =
      manager.sendCustomRequest(request, method, QByteArray::fromStdString(body.dump()));
  // `exec` runs a nested Qt event loop until the reply finishes, so other Qt events, listener
  // deliveries among them, are processed during the wait.
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  wait.exec();
  // With no HTTP status, for example when the connection is refused, the attribute converts to 0,
  // which every caller treats as a failure.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  reply->deleteLater();
  return status;
}

// A document value in the REST form.
Json restValue(const Json& value) {
  if (value.is_null()) return {{"nullValue", nullptr}};
  if (value.is_boolean()) return {{"booleanValue", value.get<bool>()}};
  // Integers go as strings in "integerValue"; for example, {"v": 1} becomes {"mapValue":
  // {"fields": {"v": {"integerValue": "1"}}}}.
  if (value.is_number_integer()) return {{"integerValue", std::to_string(value.get<long long>())}};
  if (value.is_number_float()) return {{"doubleValue", value.get<double>()}};
  if (value.is_string()) return {{"stringValue", value.get<std::string>()}};
  if (value.is_array()) {
    Json values = Json::array();
    for (const auto& element : value) values.push_back(restValue(element));
    return {{"arrayValue", {{"values", values}}}};
  }
  // Any value not matched above is encoded as a map of its items.
  Json fields = Json::object();
  for (const auto& [key, element] : value.items()) fields[key] = restValue(element);
  return {{"mapValue", {{"fields", fields}}}};
}

Json restFields(const Json& data) {
  // Keeps only the "fields" object of the map encoding, which is what a document body and a commit
  // write take.
  return restValue(data)["mapValue"]["fields"];
}

// A few tries: a just restarted emulator may refuse its first requests.
void put(const std::string& documentPath, const Json& data) {
  // Up to 20 attempts 100 ms apart, so roughly two seconds plus request time pass before the write
  // is given up.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (rest("PATCH", "documents/" + documentPath, Json{{"fields", restFields(data)}}) == 200) {
      return;
    }
    runQtFor(100ms);
  }
  throw std::runtime_error("a write to the emulator failed: " + documentPath);
}

// Many documents in commits of up to 500 writes.
void putAll(const std::vector<std::pair<std::string, Json>>& documents) {
  // A commit names each document by its full resource name, not by the relative path that `put`
  // uses.
  const std::string prefix =
      std::string("projects/") + kProject + "/databases/(default)/documents/";
  // For the large plan, 1 branch + 1,500 songs + 20 playlists + 20 announcements + 1 plan = 1,542
  // documents, sent as commits of 500, 500, 500 and 42.
  for (std::size_t from = 0; from < documents.size(); from += 500) {
    Json writes = Json::array();
    for (std::size_t i = from; i < std::min(documents.size(), from + 500); ++i) {
      writes.push_back(
          {{"update",
            {{"name", prefix + documents[i].first}, {"fields", restFields(documents[i].second)}}}});
    }
    // Unlike `put`, a failed commit is not retried.
    if (rest("POST", "documents:commit", Json{{"writes", writes}}) != 200) {
      throw std::runtime_error("a commit to the emulator failed");
    }
  }
}

// Each call makes a separate client against the emulator, and therefore a separate listen stream.
std::shared_ptr<FirebaseDocumentDatabase> client() {
  FirebaseDocumentDatabase::Settings settings;
  settings.projectId = kProject;
  settings.emulatorHost = emulator().host;
  return FirebaseDocumentDatabase::create(settings, nullptr);
}

std::string unique(const std::string& name) {
  // Appends the steady clock's tick count, so successive calls give different names and runs do
  // not meet documents written by earlier ones.
  return name + std::to_string(Clock::now().time_since_epoch().count());
}

// Shared between a listener callback and the waiting code: `count` of snapshots, the last `data`,
// and the instant it arrived.
struct Latest {
  int count = 0;
  Json data;
  Clock::time_point at;
};

StreamSubscription follow(const std::shared_ptr<FirebaseDocumentDatabase>& database,
                          const DocumentPath& path, std::shared_ptr<Latest> latest) {
  return database->watchDocument(path).listen([latest](const DocumentSnapshot& snapshot) {
    // The time is stamped in the callback, so measurements end at delivery rather than when
    // `runQtUntil` next polls.
    latest->at = Clock::now();
    latest->data = snapshot.data;
    ++latest->count;
  });
}

void BM_FirstSnapshot(benchmark::State& state) {
  QtEventLoop loop;
  const auto collection = unique("first");
  put(collection + "/d", Json{{"v", 1}});
  Figures figures;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      auto database = client();  // a new stream each time
      auto latest = std::make_shared<Latest>();
      const auto start = Clock::now();
      auto subscription = follow(database, {collection, "d"}, latest);
      // On a timeout the benchmark stops, and no counters are set.
      if (!runQtUntil([&] { return latest->count > 0; }, 20s)) {
        state.SkipWithError("no first snapshot");
        return;
      }
      // The document already exists, so this measures a fresh client from `listen` to its first
      // snapshot.
      figures.add(msSince(start, latest->at));
      subscription.cancel().detach();
    }
  }
  state.counters["first_snapshot_median_ms"] = figures.median();
  state.counters["first_snapshot_max_ms"] = figures.max();
}
BENCHMARK(BM_FirstSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RemoteWriteToDelivery(benchmark::State& state) {
  QtEventLoop loop;
  const auto collection = unique("writes");
  // The first value is 0, so the first written value 1 already differs from what the listener
  // holds.
  put(collection + "/d", Json{{"v", 0}});
  auto database = client();
  auto latest = std::make_shared<Latest>();
  auto subscription = follow(database, {collection, "d"}, latest);
  if (!runQtUntil([&] { return latest->count > 0; }, 20s)) {
    state.SkipWithError("no first snapshot");
    return;
  }
  Figures figures;
  for (auto _ : state) {
    for (int i = 1; i <= 100; ++i) {
      const auto start = Clock::now();
      put(collection + "/d", Json{{"v", i}});
      // Waiting for the exact written value means a snapshot still carrying an earlier value does
      // not end the measurement.
      if (!runQtUntil([&] { return latest->data == Json{{"v", i}}; }, 20s)) {
        state.SkipWithError("a write was not delivered");
        return;
      }
      // `start` comes before `put`, so each figure includes the REST write's own round trip.
      figures.add(msSince(start, latest->at));
    }
  }
  state.counters["write_to_delivery_median_ms"] = figures.median();
  state.counters["write_to_delivery_max_ms"] = figures.max();
  subscription.cancel().detach();
}
BENCHMARK(BM_RemoteWriteToDelivery)->Iterations(1)->Unit(benchmark::kMillisecond);

// From the restarted emulator being up again to the delivery of a change made there; the
// client runs with its production settings (back-off from 1 s, the bounded wait for a resumed
// target to become current).
void BM_ReconnectAfterEmulatorRestart(benchmark::State& state) {
  QtEventLoop loop;
  Figures figures;
  for (auto _ : state) {
    // Each round uses a new collection and a new client, so no state carries over from the
    // previous restart.
    for (int round = 0; round < 3; ++round) {
      const auto collection = unique("restart");
      put(collection + "/d", Json{{"v", 1}});
      auto database = client();
      auto latest = std::make_shared<Latest>();
      auto subscription = follow(database, {collection, "d"}, latest);
      if (!runQtUntil([&] { return latest->count > 0; }, 20s)) {
        state.SkipWithError("no first snapshot");
        return;
      }
      // `start` is taken after the script returns, so the figure runs from the emulator being back
      // to the change's delivery; `put` retries while the fresh emulator refuses requests.
      emulator().restart();
      const auto start = Clock::now();
      put(collection + "/d", Json{{"v", 2}});
      // The bound is longer than elsewhere because recovery goes through the client's back-off.
      if (!runQtUntil([&] { return latest->data == Json{{"v", 2}}; }, 60s)) {
        state.SkipWithError("no recovery after the restart");
        return;
      }
      figures.add(msSince(start, latest->at));
      subscription.cancel().detach();
    }
  }
  state.counters["restart_to_delivery_median_ms"] = figures.median();
  state.counters["restart_to_delivery_max_ms"] = figures.max();
}
BENCHMARK(BM_ReconnectAfterEmulatorRestart)->Iterations(1)->Unit(benchmark::kMillisecond);

// The large plan of the in-memory day-programme benchmark, on the emulator.
constexpr int kWindows = 20;
constexpr int kSongsPerWindow = 75;

// Each plan gets its own user from `unique`, its own client, and its own upload of every document
// in the constructor.
struct LargePlan {
  std::string user = unique("u");
  ScopedLocalTimeZone zone{TimeZone::fixed(std::chrono::hours(3))};
  std::shared_ptr<FirebaseDocumentDatabase> db = client();
  std::shared_ptr<testing::FakeAuthentication> auth =
      std::make_shared<testing::FakeAuthentication>();
  FirebaseAudioSource source{BackendClients{db, auth, nullptr, nullptr, nullptr},
                             "http://127.0.0.1:1/"};
  Venue venue;
  DateTime day = DateTime::local(2026, 1, 5);

  LargePlan() {
    venue.userId = user;
    venue.branchId = "b";
    std::vector<std::pair<std::string, Json>> documents;
    for (auto& [path, data] : bench::largePlanDocuments(user, kWindows, kSongsPerWindow,
                                                        [this](int n) { return songOf(n); })) {
      std::string name;
      // Joins the path parts with "/", e.g. {"users", u, "branches", "b"} becomes
      // "users/<u>/branches/b".
      for (const auto& part : path) name += (name.empty() ? "" : "/") + part;
      documents.emplace_back(std::move(name), std::move(data));
    }
    putAll(documents);
  }

  // Songs of this plan only, so that runs do not share them.
  std::string songOf(int n) const { return user + "-song" + std::to_string(n); }

  StreamSubscription listen(std::shared_ptr<Latest> updates) {
    return source.watchPlaybackState(venue, day)
        .listen([updates](const PlaybackStateUpdate& update) {
          if (!update.ok || update.segments.size() != kWindows) {
            throw std::logic_error("unexpected programme");
          }
          // Stamped at delivery, as in `follow`.
          updates->at = Clock::now();
          ++updates->count;
        });
  }
};

void BM_DayProgrammeFirstUpdate(benchmark::State& state) {
  QtEventLoop loop;
  Figures figures;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      // The plan's upload happens here, before `start`, so the timing covers only listening
      // through to the first full programme.
      LargePlan plan;
      auto updates = std::make_shared<Latest>();
      const auto start = Clock::now();
      auto subscription = plan.listen(updates);
      if (!runQtUntil([&] { return updates->count > 0; }, 60s)) {
        state.SkipWithError("no first update");
        return;
      }
      figures.add(msSince(start, updates->at));
      subscription.cancel().detach();
      // Gives the cancelled subscription time on the loop before the next round builds another
      // plan.
      runQtFor(100ms);
    }
  }
  state.counters["first_update_median_ms"] = figures.median();
  state.counters["first_update_max_ms"] = figures.max();
}
BENCHMARK(BM_DayProgrammeFirstUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DayProgrammeSongEdit(benchmark::State& state) {
  QtEventLoop loop;
  LargePlan plan;
  auto updates = std::make_shared<Latest>();
  auto subscription = plan.listen(updates);
  if (!runQtUntil([&] { return updates->count > 0; }, 60s)) {
    state.SkipWithError("no first update");
    return;
  }
  Figures figures;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      const int before = updates->count;
      const auto start = Clock::now();
      // The same song each time (window 10, position 27) with a new duration, 300 to 319, so every
      // write changes the document.
      put("songs/" + plan.songOf(777), Json{{"isActive", true}, {"duration", 300 + i}});
      // Any further update counts, since the callback has already checked its segment count.
      if (!runQtUntil([&] { return updates->count > before; }, 20s)) {
        state.SkipWithError("no update after the song edit");
        return;
      }
      figures.add(msSince(start, updates->at));
    }
  }
  state.counters["song_edit_to_update_median_ms"] = figures.median();
  state.counters["song_edit_to_update_max_ms"] = figures.max();
  subscription.cancel().detach();
}
BENCHMARK(BM_DayProgrammeSongEdit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tevano

int main(int argc, char** argv) {
  // The application object comes first, because the Qt networking in `rest` and the client run on
  // its event loop.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Starts the emulator before any benchmark, so a failed start throws before anything runs and
  // every benchmark finds `host` already read.
  tevano::emulator();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
