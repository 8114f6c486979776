// The document client against a scripted Listen server of our own: per-target errors, resets,
// existence filters, malformed documents and a server that stops answering, which the
// emulator does not produce on demand.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "google/firestore/v1/listen.grpc.pb.h"
#include "platform/firebase/firebase_document_database.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_test_support.h"
#include "support/fake_authentication.h"
#include "support/stream_recorder.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
namespace v1 = google::firestore::v1;
using testing::runQtFor;
using testing::runQtUntil;
using testing::StreamRecorder;

const std::string kDocuments = "projects/demo-tevano/databases/(default)/documents/";

using Responses = std::vector<v1::ListenResponse>;

v1::ListenResponse targetChange(v1::TargetChange::TargetChangeType type,
                                std::vector<std::int32_t> ids, int causeCode = 0,
                                const std::string& token = "") {
  v1::ListenResponse response;
  auto& change = *response.mutable_target_change();
  change.set_target_change_type(type);
  for (auto id : ids) change.add_target_ids(id);
  if (causeCode != 0) {
    change.mutable_cause()->set_code(causeCode);
    change.mutable_cause()->set_message("refused by the script");
  }
  change.set_resume_token(token);
  return response;
}

// A document of one integer field "v" (or a field of no kind when `malformed`).
v1::ListenResponse documentChange(const std::string& path, std::vector<std::int32_t> ids,
                                  std::int64_t value, bool malformed = false) {
  v1::ListenResponse response;
  auto& change = *response.mutable_document_change();
  change.mutable_document()->set_name(kDocuments + path);
  auto& field = (*change.mutable_document()->mutable_fields())["v"];
  if (!malformed) field.set_integer_value(value);
  for (auto id : ids) change.add_target_ids(id);
  return response;
}

v1::ListenResponse existenceFilter(std::int32_t id, std::int32_t count) {
  v1::ListenResponse response;
  response.mutable_filter()->set_target_id(id);
  response.mutable_filter()->set_count(count);
  return response;
}

// The one path a target listens to: the document, or the query's collection.
std::string pathOf(const v1::Target& target) {
  if (target.has_documents()) return target.documents().documents(0).substr(kDocuments.size());
  const auto& parent = target.query().parent();
  const auto under =
      parent.size() > kDocuments.size() ? parent.substr(kDocuments.size()) + "/" : std::string();
  return under + target.query().structured_query().from(0).collection_id();
}

// Answers each added target with what the script returns for it (on gRPC's threads).
class ScriptedListenServer final : public v1::Firestore::Service {
 public:
  struct Added {
    int stream;        // 1 for the first Listen call
    std::int32_t id;   // the client's target id
    std::string path;  // what it listens to
    bool resumed;      // with a resume token
  };
  using Script = std::function<Responses(const Added&)>;
  // How a call ends, by its number (1 for the first): nullopt lets it run until the client
  // ends it; a status with no delay refuses the call at once, one with a delay ends it that long
  // after its first target was answered.
  struct Ending {
    grpc::Status status;
    std::chrono::milliseconds after{0};
  };
  using Endings = std::function<std::optional<Ending>(int stream)>;

  explicit ScriptedListenServer(Script script, Endings endings = nullptr)
      : script_(std::move(script)), endings_(std::move(endings)) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    host_ = "127.0.0.1:" + std::to_string(port);
  }
  ~ScriptedListenServer() override {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  const std::string& host() const { return host_; }
  int streams() const { return streams_; }
  // The "authorization" header of each call, in order.
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }
  std::vector<std::int32_t> removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }

  grpc::Status Listen(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<v1::ListenResponse, v1::ListenRequest>* stream) override {
    const int number = ++streams_;
    {
      std::lock_guard lock(mutex_);
      const auto& metadata = context->client_metadata();
      const auto found = metadata.find("authorization");
      authorizations_.emplace_back(found == metadata.end()
                                       ? std::string()
                                       : std::string(found->second.data(), found->second.size()));
    }
    const std::optional<Ending> ending = endings_ ? endings_(number) : std::nullopt;
    if (ending && ending->after.count() == 0) return ending->status;
    v1::ListenRequest request;
    while (stream->Read(&request)) {
      if (request.has_remove_target()) {
        std::lock_guard lock(mutex_);
        removed_.push_back(request.remove_target());
        continue;
      }
      const auto& target = request.add_target();
      const Added added{number, target.target_id(), pathOf(target), !target.resume_token().empty()};
      for (const auto& response : script_(added)) {
        if (!stream->Write(response)) return grpc::Status::OK;
      }
      if (ending) {
        std::this_thread::sleep_for(ending->after);
        return ending->status;
      }
    }
    return grpc::Status::OK;
  }

 private:
  Script script_;
  Endings endings_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  std::atomic<int> streams_{0};
  std::mutex mutex_;
  std::vector<std::int32_t> removed_;
  std::vector<std::string> authorizations_;
};

// The usual answer: the target's documents, then current.
Responses answer(const ScriptedListenServer::Added& added,
                 std::vector<std::pair<std::string, std::int64_t>> documents) {
  Responses responses{targetChange(v1::TargetChange::ADD, {added.id})};
  for (const auto& [path, value] : documents) {
    responses.push_back(documentChange(path, {added.id}, value));
  }
  responses.push_back(targetChange(v1::TargetChange::CURRENT, {added.id}, 0, "t"));
  responses.push_back(targetChange(v1::TargetChange::NO_CHANGE, {}, 0));
  return responses;
}

std::vector<std::string> idsOf(const QuerySnapshot& snapshot) {
  std::vector<std::string> ids;
  for (const auto& document : snapshot.documents) ids.push_back(document.id);
  return ids;
}

class DocumentDatabaseFaultsTest : public ::testing::Test {
 protected:
  static FirebaseDocumentDatabase::Settings settingsFor(const ScriptedListenServer& server) {
    FirebaseDocumentDatabase::Settings settings;
    settings.projectId = "demo-tevano";
    settings.emulatorHost = server.host();
    settings.minBackoff = 50ms;
    settings.maxBackoff = 200ms;
    settings.currentWait = 1s;
    return settings;
  }
  std::shared_ptr<FirebaseDocumentDatabase> client(const ScriptedListenServer& server,
                                                   std::shared_ptr<Authentication> auth = nullptr) {
    return FirebaseDocumentDatabase::create(settingsFor(server), std::move(auth));
  }

  template <class T>
  static bool waitForCount(const StreamRecorder<T>& recorder, std::size_t count) {
    return runQtUntil([&] { return recorder.values().size() >= count; }, 10s);
  }
  template <class T>
  static bool waitForError(const StreamRecorder<T>& recorder) {
    return runQtUntil([&] { return !recorder.errors().empty(); }, 10s);
  }

  QtEventLoop loop;
};

// A refused target (permission, not found) ends only its own listener, with the server's
// reason; the listeners beside it and those added later on the same stream go on.
TEST_F(DocumentDatabaseFaultsTest, ATargetErrorEndsOnlyItsListener) {
  struct Case {
    int code;
    const char* name;
  };
  for (const Case& refusal : {Case{7, "permission-denied"}, Case{5, "not-found"}}) {
    SCOPED_TRACE(refusal.name);
    ScriptedListenServer server([&](const ScriptedListenServer::Added& added) -> Responses {
      if (added.path == "private/x") {
        return {targetChange(v1::TargetChange::REMOVE, {added.id}, refusal.code)};
      }
      return answer(added, {{added.path, 1}});
    });
    auto database = client(server);
    StreamRecorder<DocumentSnapshot> open(database->watchDocument({"public", "a"}));
    StreamRecorder<DocumentSnapshot> refused(database->watchDocument({"private", "x"}));
    ASSERT_TRUE(waitForError(refused));
    EXPECT_TRUE(refused.done());
    EXPECT_TRUE(refused.values().empty());
    EXPECT_NE(refused.errors()[0].find(refusal.name), std::string::npos) << refused.errors()[0];

    StreamRecorder<DocumentSnapshot> later(database->watchDocument({"public", "b"}));
    ASSERT_TRUE(waitForCount(open, 1));
    ASSERT_TRUE(waitForCount(later, 1));
    EXPECT_EQ(later.values()[0].data, (Json{{"v", 1}}));
    EXPECT_TRUE(open.errors().empty());
    EXPECT_EQ(database->openTargets(), 2u);
    EXPECT_EQ(server.streams(), 1) << "the stream itself stays up";
  }
}

// A reset throws away what the target had: the next consistent point is the whole state.
TEST_F(DocumentDatabaseFaultsTest, AResetReplacesTheTargetsDocuments) {
  ScriptedListenServer server([](const ScriptedListenServer::Added& added) -> Responses {
    auto responses = answer(added, {{"songs/a", 1}, {"songs/b", 1}});
    responses.push_back(targetChange(v1::TargetChange::RESET, {added.id}));
    responses.push_back(documentChange("songs/b", {added.id}, 2));
    responses.push_back(targetChange(v1::TargetChange::CURRENT, {added.id}, 0, "t2"));
    responses.push_back(targetChange(v1::TargetChange::NO_CHANGE, {}, 0));
    return responses;
  });
  auto database = client(server);
  StreamRecorder<QuerySnapshot> watch(database->watchCollection({"songs"}));
  ASSERT_TRUE(waitForCount(watch, 2));
  EXPECT_EQ(idsOf(watch.values()[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(idsOf(watch.values()[1]), (std::vector<std::string>{"b"}));
  EXPECT_EQ(watch.values()[1].documents[0].data, (Json{{"v", 2}}));
  EXPECT_TRUE(watch.errors().empty());
}

// The server counts fewer documents than the client holds (a delete it did not send): the
// target listens again from scratch, and the fresh state replaces the stale one once.
TEST_F(DocumentDatabaseFaultsTest, AnExistenceFilterMismatchListensAgainFromScratch) {
  ScriptedListenServer server([](const ScriptedListenServer::Added& added) -> Responses {
    if (added.id == 2) {
      auto responses = answer(added, {{"songs/a", 1}, {"songs/b", 1}});
      responses.push_back(existenceFilter(added.id, 1));
      return responses;
    }
    return answer(added, {{"songs/b", 1}});
  });
  auto database = client(server);
  StreamRecorder<QuerySnapshot> watch(database->watchCollection({"songs"}));
  ASSERT_TRUE(waitForCount(watch, 2));
  EXPECT_EQ(idsOf(watch.values()[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(idsOf(watch.values()[1]), (std::vector<std::string>{"b"}));
  runQtFor(300ms);
  EXPECT_EQ(watch.values().size(), 2u);
  EXPECT_EQ(server.removed(), (std::vector<std::int32_t>{2}));
  EXPECT_EQ(database->openTargets(), 1u);
}

// A document the client cannot read fails the listener it was sent to, and only that one.
TEST_F(DocumentDatabaseFaultsTest, AMalformedDocumentFailsOnlyItsListener) {
  ScriptedListenServer server([](const ScriptedListenServer::Added& added) -> Responses {
    if (added.path == "bad/x") {
      return {targetChange(v1::TargetChange::ADD, {added.id}),
              documentChange("bad/x", {added.id}, 0, true),
              targetChange(v1::TargetChange::CURRENT, {added.id}, 0, "t")};
    }
    return answer(added, {{added.path, 1}});
  });
  auto database = client(server);
  StreamRecorder<DocumentSnapshot> bad(database->watchDocument({"bad", "x"}));
  StreamRecorder<DocumentSnapshot> good(database->watchDocument({"good", "y"}));
  ASSERT_TRUE(waitForError(bad));
  ASSERT_TRUE(waitForCount(good, 1));
  EXPECT_TRUE(bad.values().empty());
  EXPECT_TRUE(bad.done());
  EXPECT_NE(bad.errors()[0].find("data-loss"), std::string::npos) << bad.errors()[0];
  EXPECT_TRUE(good.errors().empty());
  EXPECT_EQ(database->openTargets(), 1u);
}

// A server that takes the stream and then says nothing is given up on after the bounded wait;
// the stream opens again and the listener gets its first snapshot from the next one.
TEST_F(DocumentDatabaseFaultsTest, ASilentServerIsLeftAndTheStreamOpensAgain) {
  ScriptedListenServer server([](const ScriptedListenServer::Added& added) -> Responses {
    if (added.stream == 1) return {};
    return answer(added, {{"plans/p", 1}});
  });
  auto database = client(server);
  StreamRecorder<DocumentSnapshot> watch(database->watchDocument({"plans", "p"}));
  ASSERT_TRUE(waitForCount(watch, 1));
  EXPECT_EQ(watch.values()[0].data, (Json{{"v", 1}}));
  EXPECT_EQ(server.streams(), 2);
  EXPECT_TRUE(watch.errors().empty());
}

// A resumed target whose token the server does not take (it stays silent about it, or resets
// it) starts over without the token on a new stream; what it had is not delivered again, what
// changed is.
TEST_F(DocumentDatabaseFaultsTest, ARefusedOrUnansweredResumeStartsOverOnANewStream) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "silent");
    ScriptedListenServer server([reset](const ScriptedListenServer::Added& added) -> Responses {
      if (added.resumed) {
        if (!reset) return {};
        return {targetChange(v1::TargetChange::ADD, {added.id}),
                targetChange(v1::TargetChange::RESET, {added.id})};
      }
      if (added.stream == 1) return answer(added, {{"plans/p", 1}, {"plans/q", 1}});
      return answer(added, {{"plans/p", 1}, {"plans/q", 2}});
    });
    auto database = client(server);
    StreamRecorder<DocumentSnapshot> same(database->watchDocument({"plans", "p"}));
    StreamRecorder<QuerySnapshot> changed(database->watchCollection({"plans"}));
    ASSERT_TRUE(waitForCount(same, 1));
    ASSERT_TRUE(waitForCount(changed, 1));

    database->interruptStream();
    ASSERT_TRUE(waitForCount(changed, 2));
    EXPECT_EQ(changed.values()[1].documents.at(1).data, (Json{{"v", 2}}));
    runQtFor(300ms);
    EXPECT_EQ(same.values().size(), 1u) << "an unchanged state is not delivered again";
    EXPECT_EQ(changed.values().size(), 2u);
    EXPECT_GE(server.streams(), 3) << "the stream that did not take the tokens is left";
    EXPECT_TRUE(same.errors().empty());
  }
}

// A Listen call that the server refuses as a whole, every time, ends the listeners on it with
// the server's reason (so the app's fallbacks run) and is not tried again; a later listener
// opens a stream of its own.
TEST_F(DocumentDatabaseFaultsTest, AStreamRefusedAsAWholeEndsItsListeners) {
  struct Case {
    grpc::StatusCode code;
    const char* name;
  };
  for (const Case& refusal : {Case{grpc::StatusCode::PERMISSION_DENIED, "permission-denied"},
                              Case{grpc::StatusCode::INVALID_ARGUMENT, "invalid-argument"},
                              Case{grpc::StatusCode::NOT_FOUND, "not-found"},
                              Case{grpc::StatusCode::FAILED_PRECONDITION, "failed-precondition"}}) {
    SCOPED_TRACE(refusal.name);
    ScriptedListenServer server(
        [](const ScriptedListenServer::Added& added) {
          return answer(added, {{added.path, 1}});
        },
        [&](int) {
          return ScriptedListenServer::Ending{grpc::Status(refusal.code, "refused by the script")};
        });
    auto database = client(server);
    StreamRecorder<DocumentSnapshot> document(database->watchDocument({"plans", "p"}));
    StreamRecorder<QuerySnapshot> query(database->watchCollection({"songs"}));
    ASSERT_TRUE(runQtUntil([&] { return document.done() && query.done(); }, 5s));
    for (const auto* errors : {&document.errors(), &query.errors()}) {
      ASSERT_EQ(errors->size(), 1u);
      EXPECT_NE(errors->front().find(refusal.name), std::string::npos) << errors->front();
    }
    EXPECT_TRUE(document.values().empty());
    EXPECT_EQ(database->openTargets(), 0u);
    runQtFor(500ms);
    EXPECT_EQ(server.streams(), 1) << "a refused stream is not tried again";

    StreamRecorder<DocumentSnapshot> later(database->watchDocument({"plans", "q"}));
    ASSERT_TRUE(waitForError(later));
    EXPECT_EQ(server.streams(), 2);
  }
}

// A call that ends for a passing reason is tried again, and the listener gets its snapshot.
TEST_F(DocumentDatabaseFaultsTest, AStreamEndedForAPassingReasonIsTriedAgain) {
  for (const auto code : {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::DEADLINE_EXCEEDED,
                          grpc::StatusCode::RESOURCE_EXHAUSTED, grpc::StatusCode::ABORTED,
                          grpc::StatusCode::INTERNAL, grpc::StatusCode::UNKNOWN}) {
    SCOPED_TRACE(code);
    ScriptedListenServer server(
        [](const ScriptedListenServer::Added& added) {
          return answer(added, {{"plans/p", 1}});
        },
        [code](int stream) -> std::optional<ScriptedListenServer::Ending> {
          if (stream > 2) return std::nullopt;
          return ScriptedListenServer::Ending{grpc::Status(code, "passing trouble")};
        });
    auto database = client(server);
    StreamRecorder<DocumentSnapshot> watch(database->watchDocument({"plans", "p"}));
    ASSERT_TRUE(waitForCount(watch, 1));
    EXPECT_TRUE(watch.errors().empty());
    EXPECT_EQ(server.streams(), 3);
  }
}

// A refused token is refreshed and the stream opens again with the new one; a server that
// refuses every fresh token too is not asked for ever: the listeners end "unauthenticated".
TEST_F(DocumentDatabaseFaultsTest, AnUnauthenticatedStreamRefreshesTheTokenABoundedNumberOfTimes) {
  for (const bool always : {false, true}) {
    SCOPED_TRACE(always ? "always refused" : "refused once");
    ScriptedListenServer server(
        [](const ScriptedListenServer::Added& added) {
          return answer(added, {{"plans/p", 1}});
        },
        [always](int stream) -> std::optional<ScriptedListenServer::Ending> {
          if (!always && stream > 1) return std::nullopt;
          return ScriptedListenServer::Ending{
              grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token expired")};
        });
    auto auth = std::make_shared<testing::FakeAuthentication>();
    auth->setCurrentUser(AuthUser{"u1", true});
    auto database = client(server, auth);
    StreamRecorder<DocumentSnapshot> watch(database->watchDocument({"plans", "p"}));
    ASSERT_TRUE(runQtUntil([&] { return watch.done() || !watch.values().empty(); }, 5s));
    EXPECT_EQ(server.authorizations().front(), "Bearer token-u1");
    if (!always) {
      EXPECT_TRUE(watch.errors().empty());
      EXPECT_EQ(auth->idTokenRequests(), (std::vector<bool>{false, true}));
      continue;
    }
    ASSERT_EQ(watch.errors().size(), 1u);
    EXPECT_NE(watch.errors()[0].find("unauthenticated"), std::string::npos) << watch.errors()[0];
    runQtFor(500ms);
    EXPECT_LE(server.streams(), 4);
    const auto& requests = auth->idTokenRequests();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(server.streams()));
    EXPECT_EQ(std::count(requests.begin(), requests.end(), true), server.streams() - 1)
        << "every stream after a refusal asks for a fresh token";
  }
}

// A server that takes each stream and breaks it soon after does not get a new call at the
// shortest back-off each time: only a stream that stayed up for a while starts the back-off
// over.
TEST_F(DocumentDatabaseFaultsTest, AFlappingStreamKeepsItsBackOffUntilAStreamStaysUp) {
  std::atomic<bool> flapping{true};
  ScriptedListenServer server(
      [](const ScriptedListenServer::Added& added) {
        return answer(added, {{"plans/p", 1}});
      },
      [&](int) -> std::optional<ScriptedListenServer::Ending> {
        if (!flapping) return std::nullopt;
        return ScriptedListenServer::Ending{grpc::Status(grpc::StatusCode::UNAVAILABLE, "flapping"),
                                            100ms};
      });
  auto settings = settingsFor(server);
  settings.maxBackoff = 4s;
  settings.healthyAfter = 300ms;
  auto database = FirebaseDocumentDatabase::create(settings, nullptr);
  StreamRecorder<DocumentSnapshot> watch(database->watchDocument({"plans", "p"}));
  runQtFor(4s);
  // Reset on every answer, the back-off stays at its shortest: some 29 calls in these 4 s.
  EXPECT_LE(server.streams(), 9);
  EXPECT_GE(server.streams(), 4) << "it does try again";
  EXPECT_EQ(watch.values().size(), 1u) << "an unchanged state is not delivered again";
  EXPECT_TRUE(watch.errors().empty());

  // A stream that stays up past the healthy span: the next loss is retried at once again.
  flapping = false;
  const int before = server.streams();
  ASSERT_TRUE(runQtUntil([&] { return server.streams() > before; }, 6s));
  runQtFor(600ms);
  const int steady = server.streams();
  database->interruptStream();
  EXPECT_TRUE(runQtUntil([&] { return server.streams() > steady; }, 1s))
      << "the back-off of the flapping streams (2 s and more) was kept";
  EXPECT_TRUE(watch.errors().empty());
}

// Listeners come and go while streams open and break; nothing outlives its owner (the
// sanitizer build checks the call's lifetime across gRPC's threads).
TEST_F(DocumentDatabaseFaultsTest, RapidListenCancelAndReconnectCycles) {
  ScriptedListenServer server([](const ScriptedListenServer::Added& added) -> Responses {
    return answer(added, {{"plans/p", added.id}});
  });
  for (int round = 0; round < 20; ++round) {
    auto database = client(server);
    std::vector<std::unique_ptr<StreamRecorder<DocumentSnapshot>>> listeners;
    for (int i = 0; i < 5; ++i) {
      listeners.push_back(std::make_unique<StreamRecorder<DocumentSnapshot>>(
          database->watchDocument({"plans", "p"})));
      if (i % 2 == 1) database->interruptStream();
    }
    runQtFor(std::chrono::milliseconds(round % 4 * 20));
    auto cancelled = listeners.front()->cancel();
    if (round % 3 == 0) database.reset();  // the client goes with its call under way
    if (database) {
      ASSERT_TRUE(waitForCount(*listeners.back(), 1)) << round;
      database->interruptStream();
    }
    runQtFor(std::chrono::milliseconds(round % 2 * 30));
  }
  runQtFor(300ms);
}

}  // namespace
}  // namespace tevano
