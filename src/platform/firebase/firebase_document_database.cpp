#include "platform/firebase/firebase_document_database.h"

#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>

#include "base/log.h"
#include "google/firestore/v1/listen.grpc.pb.h"

namespace tevano {

namespace v1 = google::firestore::v1;

namespace firestore_wire {

// The way from gRPC's threads to the loop thread. The client clears `target` (on the loop
// thread) before it goes, so nothing is posted to a deleted object.
// It also counts the calls whose reactor is alive, so that the client can wait for them to end
// before it goes: no call of a client outlives it.
struct Bridge {
  std::mutex mutex;
  std::condition_variable ended;
  QObject* target = nullptr;
  int liveCalls = 0;

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (target != nullptr) QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
  }
  void callStarted() {
    std::lock_guard lock(mutex);
    ++liveCalls;
  }
  void callEnded() {
    std::lock_guard lock(mutex);
    --liveCalls;
    ended.notify_all();
  }
  // Bounded: the calls were cancelled, and gRPC ends a cancelled call promptly.
  bool waitForCalls(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, bound, [this] { return liveCalls == 0; });
  }
};

// gRPC's side of one Listen call. Its reactions run on gRPC threads and only post to the loop
// thread, naming the call by its number; OnDone is its last reaction and deletes it. The loop
// thread reaches it only through a ListenCall, whose hold keeps gRPC from ending the call, so
// the reactor is alive for as long as that hold is on. It holds no reference to the channel:
// the last one must not go on a gRPC thread (the channel's destructor stops gRPC's callback
// threads), so the client keeps the channel until its calls have ended.
class ListenReactor final : public grpc::ClientBidiReactor<v1::ListenRequest, v1::ListenResponse> {
 public:
  ListenReactor(std::uint64_t id, std::shared_ptr<Bridge> bridge,
                std::weak_ptr<FirebaseDocumentDatabase> owner)
      : id_(id), bridge_(std::move(bridge)), owner_(std::move(owner)) {
    bridge_->callStarted();
  }

  grpc::ClientContext& context() { return context_; }

  void start(v1::Firestore::Stub& stub) {
    stub.async()->Listen(&context_, this);
    AddHold();  // the ListenCall's
    StartRead(&response_);
    StartCall();
  }

  // Loop thread, while the hold is on; one write at a time.
  void write(const v1::ListenRequest& request) {
    request_ = request;
    StartWrite(&request_);
  }
  void cancel() { context_.TryCancel(); }
  void letGo() { RemoveHold(); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      post([](FirebaseDocumentDatabase& owner, std::uint64_t call) { owner.onReadEnded(call); });
      return;
    }
    std::string bytes = response_.SerializeAsString();
    post([bytes = std::move(bytes)](FirebaseDocumentDatabase& owner, std::uint64_t call) {
      owner.onResponse(call, bytes);
    });
    StartRead(&response_);
  }
  void OnWriteDone(bool ok) override {
    post(
        [ok](FirebaseDocumentDatabase& owner, std::uint64_t call) { owner.onWriteDone(call, ok); });
  }
  void OnDone(const grpc::Status& status) override {
    post([code = static_cast<int>(status.error_code()), message = status.error_message()](
             FirebaseDocumentDatabase& owner, std::uint64_t call) {
      owner.onCallDone(call, code, message);
    });
    auto bridge = bridge_;
    delete this;
    bridge->callEnded();
  }

 private:
  template <class Work>
  void post(Work work) {
    bridge_->post([owner = owner_, id = id_, work = std::move(work)] {
      if (auto alive = owner.lock()) work(*alive, id);
    });
  }

  const std::uint64_t id_;
  std::shared_ptr<Bridge> bridge_;
  std::weak_ptr<FirebaseDocumentDatabase> owner_;
  grpc::ClientContext context_;
  v1::ListenResponse response_;
  v1::ListenRequest request_;
};

// The loop thread's side of a call: its number, the queue of writes, and the hold on the
// reactor. Once it lets go, the reactor is never touched again (it may be gone at once).
class ListenCall {
 public:
  ListenCall(std::uint64_t id, ListenReactor* reactor) : id_(id), reactor_(reactor) {}
  ~ListenCall() { cancel(); }
  ListenCall(const ListenCall&) = delete;
  ListenCall& operator=(const ListenCall&) = delete;

  std::uint64_t id() const { return id_; }
  bool open() const { return reactor_ != nullptr; }

  void write(v1::ListenRequest request) {
    if (reactor_ == nullptr) return;
    queue_.push_back(std::move(request));
    if (!writing_) writeNext();
  }
  void writeDone(bool ok) {
    writing_ = false;
    if (!queue_.empty()) queue_.pop_front();
    if (!ok) {
      release();
      return;
    }
    if (!queue_.empty()) writeNext();
  }
  // No more writes: the call may end.
  void release() {
    queue_.clear();
    if (auto* reactor = std::exchange(reactor_, nullptr)) reactor->letGo();
  }
  void cancel() {
    if (reactor_ == nullptr) return;
    reactor_->cancel();
    release();
  }

 private:
  void writeNext() {
    writing_ = true;
    reactor_->write(queue_.front());
  }

  const std::uint64_t id_;
  ListenReactor* reactor_;               // null once let go
  std::deque<v1::ListenRequest> queue_;  // front() is being written
  bool writing_ = false;
};

}  // namespace firestore_wire

using firestore_wire::ListenCall;

namespace {

enum class Kind { document, collection, ids };

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

Json fieldsToJson(const google::protobuf::Map<std::string, v1::Value>& fields);

Json valueToJson(const v1::Value& value) {
  switch (value.value_type_case()) {
    case v1::Value::kNullValue:
      return nullptr;
    case v1::Value::kBooleanValue:
      return value.boolean_value();
    case v1::Value::kIntegerValue:
      return value.integer_value();
    case v1::Value::kDoubleValue:
      return value.double_value();
    case v1::Value::kTimestampValue:
      return google::protobuf::util::TimeUtil::ToString(value.timestamp_value());
    case v1::Value::kStringValue:
      return value.string_value();
    case v1::Value::kBytesValue:
      return base64(value.bytes_value());
    case v1::Value::kReferenceValue:
      return value.reference_value();
    case v1::Value::kGeoPointValue:
      return Json{{"latitude", value.geo_point_value().latitude()},
                  {"longitude", value.geo_point_value().longitude()}};
    case v1::Value::kArrayValue: {
      Json list = Json::array();
      for (const auto& element : value.array_value().values()) list.push_back(valueToJson(element));
      return list;
    }
    case v1::Value::kMapValue:
      return fieldsToJson(value.map_value().fields());
    case v1::Value::VALUE_TYPE_NOT_SET:
      break;
  }
  throw std::runtime_error("a document value of no known kind");
}

Json fieldsToJson(const google::protobuf::Map<std::string, v1::Value>& fields) {
  std::vector<const google::protobuf::MapPair<std::string, v1::Value>*> sorted;
  sorted.reserve(fields.size());
  for (const auto& entry : fields) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json object = Json::object();
  for (const auto* entry : sorted) object[entry->first] = valueToJson(entry->second);
  return object;
}

// gRPC status codes as the client SDKs name them.
std::string codeName(int code) {
  static const char* const kNames[] = {"ok",
                                       "cancelled",
                                       "unknown",
                                       "invalid-argument",
                                       "deadline-exceeded",
                                       "not-found",
                                       "already-exists",
                                       "permission-denied",
                                       "resource-exhausted",
                                       "failed-precondition",
                                       "aborted",
                                       "out-of-range",
                                       "unimplemented",
                                       "internal",
                                       "unavailable",
                                       "data-loss",
                                       "unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "unknown";
}

// Ends of a call that a later call may not meet: the stream opens again. Any other status is
// the server's answer to the listen itself and would come again. OK and CANCELLED are a call
// that ended or that this client gave up.
bool passingTrouble(int code) {
  switch (code) {
    case grpc::StatusCode::OK:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
      return true;
    default:
      return false;
  }
}

// Fresh tokens refused in a row before the listeners end: the server will not take this user.
constexpr int kMaxTokenRefusals = 3;

}  // namespace

struct FirebaseDocumentDatabase::Target {
  Kind kind = Kind::document;
  DocumentPath path;  // the document, or the collection of a query
  std::vector<std::string> ids;
  std::optional<StreamController<DocumentSnapshot>> documentOut;
  std::optional<StreamController<QuerySnapshot>> queryOut;

  std::string resumeToken;   // of the state delivered last
  std::string pendingToken;  // of the changes not yet applied
  bool current = false;      // consistent on this stream
  bool fresh = false;        // the server sends the whole state again: pending replaces docs
  bool resumed = false;      // added with its resume token on this stream
  bool delivered = false;
  std::map<std::string, Json> docs;                    // by full name: the delivered state
  std::map<std::string, std::optional<Json>> pending;  // changes since; nullopt: gone
  Timer currentWait;  // from the add until the server marks the target current
};

std::shared_ptr<FirebaseDocumentDatabase> FirebaseDocumentDatabase::create(
    Settings settings, std::shared_ptr<Authentication> auth) {
  return std::shared_ptr<FirebaseDocumentDatabase>(
      new FirebaseDocumentDatabase(std::move(settings), std::move(auth)));
}

FirebaseDocumentDatabase::FirebaseDocumentDatabase(Settings settings,
                                                   std::shared_ptr<Authentication> auth)
    : settings_(std::move(settings)),
      auth_(std::move(auth)),
      database_("projects/" + settings_.projectId + "/databases/" + settings_.databaseId),
      bridge_(std::make_shared<firestore_wire::Bridge>()) {
  if (settings_.projectId.empty()) throw std::invalid_argument("document database: no project id");
  std::shared_ptr<grpc::Channel> channel =
      settings_.emulatorHost.empty()
          ? grpc::CreateChannel("firestore.googleapis.com:443",
                                grpc::SslCredentials(grpc::SslCredentialsOptions()))
          : grpc::CreateChannel(settings_.emulatorHost, grpc::InsecureChannelCredentials());
  stub_ = std::shared_ptr<v1::Firestore::Stub>(v1::Firestore::NewStub(channel));
  channel_ = channel;
  bridge_->target = new QObject();
}

FirebaseDocumentDatabase::~FirebaseDocumentDatabase() {
  reconnect_.cancel();
  QObject* context = nullptr;
  {
    std::lock_guard lock(bridge_->mutex);
    std::swap(context, bridge_->target);
  }
  delete context;
  for (auto& [id, target] : targets_) target->currentWait.cancel();
  call_.reset();  // cancels the call
  if (!bridge_->waitForCalls(std::chrono::seconds(5))) {
    // A cancelled call that does not end: its channel must outlive it, so it is left behind.
    debugLog("[Backend] document database: a cancelled listen call did not end");
    new std::shared_ptr<void>(std::move(channel_));  // NOLINT(cppcoreguidelines-owning-memory)
  }
}

bool FirebaseDocumentDatabase::isCurrentCall(std::uint64_t call) const {
  return call_ && call_->id() == call;
}

std::string FirebaseDocumentDatabase::documentName(const DocumentPath& path) const {
  std::string name = database_ + "/documents";
  for (const auto& segment : path) name += "/" + segment;
  return name;
}

namespace {

template <class T>
Stream<T> targetStream(std::weak_ptr<FirebaseDocumentDatabase> weak,
                       std::function<std::shared_ptr<FirebaseDocumentDatabase::Target>(
                           FirebaseDocumentDatabase&, StreamController<T>)>
                           open) {
  return Stream<T>::create([weak, open](StreamController<T> out) -> CancelAction {
    auto self = weak.lock();
    if (!self) {
      out.addError(std::make_exception_ptr(std::runtime_error("the document database is gone")));
      out.close();
      return nullptr;
    }
    std::weak_ptr<FirebaseDocumentDatabase::Target> target = open(*self, std::move(out));
    return [weak, target]() -> Task<void> {
      auto alive = weak.lock();
      auto listener = target.lock();
      if (alive && listener) alive->removeListener(listener.get());
      return Task<void>::ready();
    };
  });
}

}  // namespace

Stream<DocumentSnapshot> FirebaseDocumentDatabase::watchDocument(const DocumentPath& document) {
  checkPath(document, false);
  return targetStream<DocumentSnapshot>(weak_from_this(),
                                        [document](FirebaseDocumentDatabase& self, auto out) {
                                          auto target = std::make_shared<Target>();
                                          target->kind = Kind::document;
                                          target->path = document;
                                          target->documentOut = std::move(out);
                                          return self.addTarget(std::move(target));
                                        });
}

Stream<QuerySnapshot> FirebaseDocumentDatabase::watchCollection(const DocumentPath& collection) {
  checkPath(collection, true);
  return targetStream<QuerySnapshot>(weak_from_this(),
                                     [collection](FirebaseDocumentDatabase& self, auto out) {
                                       auto target = std::make_shared<Target>();
                                       target->kind = Kind::collection;
                                       target->path = collection;
                                       target->queryOut = std::move(out);
                                       return self.addTarget(std::move(target));
                                     });
}

Stream<QuerySnapshot> FirebaseDocumentDatabase::watchDocumentsWithIds(
    const DocumentPath& collection, const std::vector<std::string>& ids) {
  checkPath(collection, true);
  if (ids.empty()) throw std::invalid_argument("an id-list query needs at least one id");
  if (ids.size() > kMaxIdsPerQuery) {
    throw std::invalid_argument("an id-list query takes at most 30 ids");
  }
  for (const auto& id : ids) {
    auto document = collection;
    document.push_back(id);
    checkPath(document, false);
  }
  return targetStream<QuerySnapshot>(weak_from_this(),
                                     [collection, ids](FirebaseDocumentDatabase& self, auto out) {
                                       auto target = std::make_shared<Target>();
                                       target->kind = Kind::ids;
                                       target->path = collection;
                                       target->ids = ids;
                                       target->queryOut = std::move(out);
                                       return self.addTarget(std::move(target));
                                     });
}

std::shared_ptr<FirebaseDocumentDatabase::Target> FirebaseDocumentDatabase::addTarget(
    std::shared_ptr<Target> target) {
  const std::int32_t id = nextTargetId_;
  nextTargetId_ += 2;
  targets_.emplace(id, target);
  if (call_) {
    sendAdd(id, *target);
  } else {
    ensureStream();
  }
  return target;
}

void FirebaseDocumentDatabase::removeListener(const Target* target) {
  for (const auto& [id, stored] : targets_) {
    if (stored.get() == target) {
      removeTargetOf(id);
      return;
    }
  }
}

void FirebaseDocumentDatabase::removeTargetOf(std::int32_t id) {
  auto found = targets_.find(id);
  if (found == targets_.end()) return;
  found->second->currentWait.cancel();
  targets_.erase(found);
  if (call_) {
    v1::ListenRequest request;
    request.set_database(database_);
    request.set_remove_target(id);
    call_->write(std::move(request));
  }
}

void FirebaseDocumentDatabase::sendAdd(std::int32_t id, Target& target) {
  v1::ListenRequest request;
  request.set_database(database_);
  auto& add = *request.mutable_add_target();
  add.set_target_id(id);
  if (target.kind == Kind::document) {
    add.mutable_documents()->add_documents(documentName(target.path));
  } else {
    DocumentPath parent(target.path.begin(), target.path.end() - 1);
    auto& query = *add.mutable_query();
    query.set_parent(documentName(parent));
    auto& structured = *query.mutable_structured_query();
    structured.add_from()->set_collection_id(target.path.back());
    if (target.kind == Kind::ids) {
      auto& filter = *structured.mutable_where()->mutable_field_filter();
      filter.mutable_field()->set_field_path("__name__");
      filter.set_op(v1::StructuredQuery::FieldFilter::IN);
      auto& list = *filter.mutable_value()->mutable_array_value();
      for (const auto& docId : target.ids) {
        auto document = target.path;
        document.push_back(docId);
        list.add_values()->set_reference_value(documentName(document));
      }
    }
  }
  target.resumed = !target.resumeToken.empty();
  if (target.resumed) {
    add.set_resume_token(target.resumeToken);
  } else {
    target.fresh = true;
  }
  target.current = false;
  target.pending.clear();
  target.pendingToken.clear();
  target.currentWait.cancel();
  target.currentWait = Timer::start(settings_.currentWait, [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->onCurrentOverdue(id);
  });
  call_->write(std::move(request));
}

void FirebaseDocumentDatabase::onCurrentOverdue(std::int32_t id) {
  auto found = targets_.find(id);
  if (found == targets_.end() || found->second->current || !call_) return;
  if (!found->second->resumeToken.empty()) {
    // A server that does not know the token (a restarted one that lost its data) may leave the
    // target half answered, and its stream with it: the target starts over, on a new stream.
    debugLog(
        "[Backend] document database: a resumed listener got no answer; it listens again "
        "from the start");
    found->second->resumeToken.clear();
    startOverAtOnce_ = true;
    call_->cancel();
    return;
  }
  if (Scheduler::current().now() - lastResponseAt_ < settings_.currentWait) {
    // The stream is busy (a large first state may take a while): it is given more time.
    found->second->currentWait = Timer::start(settings_.currentWait, [weak = weak_from_this(), id] {
      if (auto self = weak.lock()) self->onCurrentOverdue(id);
    });
    return;
  }
  debugLog("[Backend] document database: the listen stream does not answer; it opens again");
  call_->cancel();
}

void FirebaseDocumentDatabase::listenAgain(std::int32_t id) {
  auto found = targets_.find(id);
  if (found == targets_.end()) return;
  auto target = found->second;
  removeTargetOf(id);
  target->resumeToken.clear();
  const std::int32_t fresh = nextTargetId_;
  nextTargetId_ += 2;
  targets_.emplace(fresh, target);
  if (call_) sendAdd(fresh, *target);
}

void FirebaseDocumentDatabase::ensureStream() {
  if (call_ || opening_ || reconnect_.isActive() || targets_.empty()) return;
  openStream(refreshToken_).detach();
}

Task<void> FirebaseDocumentDatabase::openStream(bool forceRefresh) {
  auto self = shared_from_this();
  opening_ = true;
  std::string token;
  try {
    if (auth_ && auth_->currentUser()) token = co_await auth_->idToken(forceRefresh);
  } catch (const std::exception& e) {
    debugLog(std::string("[Backend] document database: no ID token for the stream: ") + e.what());
    opening_ = false;
    scheduleReconnect();
    co_return;
  }
  opening_ = false;
  refreshToken_ = false;
  if (call_ || targets_.empty() || bridge_->target == nullptr) co_return;
  const std::uint64_t callId = ++callCount_;
  auto* reactor = new firestore_wire::ListenReactor(callId, bridge_, weak_from_this());
  reactor->context().AddMetadata("google-cloud-resource-prefix", database_);
  if (!token.empty()) reactor->context().AddMetadata("authorization", "Bearer " + token);
  reactor->start(*std::static_pointer_cast<v1::Firestore::Stub>(stub_));
  call_ = std::make_unique<ListenCall>(callId, reactor);
  callAnsweredAt_.reset();
  for (auto& [id, target] : targets_) sendAdd(id, *target);
}

void FirebaseDocumentDatabase::scheduleReconnect() {
  if (reconnect_.isActive() || targets_.empty()) return;
  const auto delay = backoff_.next();
  std::weak_ptr<FirebaseDocumentDatabase> weak = weak_from_this();
  reconnect_ = Timer::start(delay, [weak] {
    if (auto self = weak.lock()) {
      self->reconnect_ = Timer();  // still counts as active while it runs
      self->ensureStream();
    }
  });
}

void FirebaseDocumentDatabase::interruptStream() {
  if (call_) call_->cancel();
}

void FirebaseDocumentDatabase::dropCall() {
  if (!call_) return;
  call_.reset();
  for (auto& [id, target] : targets_) {
    target->currentWait.cancel();
    target->current = false;
    target->pending.clear();
    target->pendingToken.clear();
  }
}

void FirebaseDocumentDatabase::onWriteDone(std::uint64_t call, bool ok) {
  if (!isCurrentCall(call)) return;
  call_->writeDone(ok);
}

void FirebaseDocumentDatabase::onReadEnded(std::uint64_t call) {
  if (!isCurrentCall(call)) return;
  // The stream is over; cancelling makes sure its status follows (in onCallDone) even when
  // the server never sends one.
  call_->cancel();
}

void FirebaseDocumentDatabase::onCallDone(std::uint64_t call, int code,
                                          const std::string& message) {
  if (!isCurrentCall(call)) return;
  const auto now = Scheduler::current().now();
  const bool answered = callAnsweredAt_.has_value();
  // Only a call that stayed up for a while after its first answer starts the back-off over.
  backoff_.resetIfHealthy(callAnsweredAt_, now, settings_.healthyAfter);
  bool retry = passingTrouble(code);
  if (code == grpc::StatusCode::UNAUTHENTICATED) {
    // A token that ran out is refreshed. Fresh tokens refused on streams that got no answer at
    // all are the server's word on this user: after a few, the listeners end.
    tokenRefusals_ = answered ? 1 : tokenRefusals_ + 1;
    retry = tokenRefusals_ < kMaxTokenRefusals;
    refreshToken_ = retry;
  } else if (answered) {
    tokenRefusals_ = 0;
  }
  debugLog("[Backend] document database: the listen stream ended (" + codeName(code) + ": " +
           message + (retry ? ")" : "); its listeners end"));
  dropCall();
  if (std::exchange(startOverAtOnce_, false) && retry) {
    // This client ended the call to drop refused resume tokens, which it cannot meet again.
    ensureStream();
    return;
  }
  if (!retry) {
    tokenRefusals_ = 0;
    failAllTargets(std::make_exception_ptr(
        DocumentDatabaseError(codeName(code), "the listen stream was refused: " + message)));
    return;
  }
  scheduleReconnect();
}

namespace {

void endWith(FirebaseDocumentDatabase::Target& target, const std::exception_ptr& failure) {
  target.currentWait.cancel();
  if (target.documentOut) {
    target.documentOut->addError(failure);
    target.documentOut->close();
  } else {
    target.queryOut->addError(failure);
    target.queryOut->close();
  }
}

}  // namespace

void FirebaseDocumentDatabase::failTarget(std::int32_t id, std::exception_ptr failure) {
  auto found = targets_.find(id);
  if (found == targets_.end()) return;
  auto target = found->second;
  targets_.erase(found);
  endWith(*target, failure);
}

void FirebaseDocumentDatabase::failAllTargets(std::exception_ptr failure) {
  // Taken out first: a listener added from an error handler gets a stream of its own.
  auto ended = std::exchange(targets_, {});
  reconnect_.cancel();
  for (auto& [id, target] : ended) endWith(*target, failure);
}

void FirebaseDocumentDatabase::raiseSnapshot(Target& target) {
  if (!target.current) return;
  auto docs = target.fresh ? std::map<std::string, Json>{} : target.docs;
  for (auto& [name, change] : target.pending) {
    if (change) {
      docs[name] = std::move(*change);
    } else {
      docs.erase(name);
    }
  }
  target.pending.clear();
  target.fresh = false;
  // Only what the listener sees counts: the target's document, or the collection's own
  // documents (not those of collections under them).
  const auto own =
      target.kind == Kind::document ? documentName(target.path) : documentName(target.path) + "/";
  std::erase_if(docs, [&](const auto& entry) {
    if (target.kind == Kind::document) return entry.first != own;
    return entry.first.size() <= own.size() || entry.first.compare(0, own.size(), own) != 0 ||
           entry.first.find('/', own.size()) != std::string::npos;
  });
  if (!target.pendingToken.empty()) target.resumeToken = std::move(target.pendingToken);
  target.pendingToken.clear();
  if (target.delivered && docs == target.docs) return;
  target.docs = std::move(docs);
  target.delivered = true;
  if (target.documentOut) {
    DocumentSnapshot snapshot;
    snapshot.id = target.path.back();
    if (auto found = target.docs.find(documentName(target.path)); found != target.docs.end()) {
      snapshot.exists = true;
      snapshot.data = found->second;
    }
    target.documentOut->add(std::move(snapshot));
    return;
  }
  QuerySnapshot snapshot;
  const auto prefix = documentName(target.path) + "/";
  for (const auto& [name, data] : target.docs) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    snapshot.documents.push_back(DocumentSnapshot{name.substr(prefix.size()), true, data});
  }
  target.queryOut->add(std::move(snapshot));
}

void FirebaseDocumentDatabase::onResponse(std::uint64_t call, const std::string& bytes) {
  // Nothing is taken from a call that is being given up.
  if (!isCurrentCall(call) || !call_->open()) return;
  v1::ListenResponse response;
  if (!response.ParseFromString(bytes)) {
    debugLog("[Backend] document database: an unreadable listen response; the stream restarts");
    call_->cancel();
    return;
  }
  lastResponseAt_ = Scheduler::current().now();
  if (!callAnsweredAt_) callAnsweredAt_ = lastResponseAt_;
  auto targetOf = [this](std::int32_t id) -> Target* {
    auto found = targets_.find(id);
    return found == targets_.end() ? nullptr : found->second.get();
  };
  switch (response.response_type_case()) {
    case v1::ListenResponse::kTargetChange: {
      const auto& change = response.target_change();
      std::vector<std::int32_t> ids(change.target_ids().begin(), change.target_ids().end());
      const bool all = ids.empty();
      if (all) {
        for (const auto& [id, target] : targets_) ids.push_back(id);
      }
      switch (change.target_change_type()) {
        case v1::TargetChange::REMOVE:
          if (change.has_cause() && change.cause().code() != 0) {
            for (auto id : ids) {
              failTarget(id, std::make_exception_ptr(DocumentDatabaseError(
                                 codeName(change.cause().code()), change.cause().message())));
            }
          }
          break;
        case v1::TargetChange::RESET: {
          bool refusedResume = false;
          for (auto id : ids) {
            if (auto* target = targetOf(id)) {
              target->pending.clear();
              target->fresh = true;
              refusedResume = refusedResume || (target->resumed && !target->current);
            }
          }
          if (refusedResume) {
            // The server did not take a resume token (a restarted emulator, whose stream then
            // may stall): the targets still resuming start over, on a new stream.
            debugLog(
                "[Backend] document database: a resume token was refused; the stream opens "
                "again without it");
            for (auto& [id, target] : targets_) {
              if (target->resumed && !target->current) target->resumeToken.clear();
            }
            startOverAtOnce_ = true;
            call_->cancel();
            return;
          }
          break;
        }
        case v1::TargetChange::CURRENT:
          for (auto id : ids) {
            if (auto* target = targetOf(id)) {
              target->current = true;
              target->currentWait.cancel();
              if (!change.resume_token().empty()) target->pendingToken = change.resume_token();
              raiseSnapshot(*target);
            }
          }
          break;
        case v1::TargetChange::NO_CHANGE:
          // A snapshot point: the changes sent so far are a consistent whole.
          for (auto id : ids) {
            if (auto* target = targetOf(id)) {
              if (!change.resume_token().empty()) target->pendingToken = change.resume_token();
              if (all || change.has_read_time()) raiseSnapshot(*target);
            }
          }
          break;
        default:
          break;
      }
      break;
    }
    case v1::ListenResponse::kDocumentChange: {
      const auto& change = response.document_change();
      Json data;
      try {
        data = fieldsToJson(change.document().fields());
      } catch (const std::exception& e) {
        for (auto id : change.target_ids()) {
          failTarget(id, std::make_exception_ptr(DocumentDatabaseError(
                             "data-loss", "an unreadable document: " + std::string(e.what()))));
        }
        break;
      }
      for (auto id : change.target_ids()) {
        if (auto* target = targetOf(id)) target->pending[change.document().name()] = data;
      }
      for (auto id : change.removed_target_ids()) {
        if (auto* target = targetOf(id)) target->pending[change.document().name()] = std::nullopt;
      }
      break;
    }
    case v1::ListenResponse::kDocumentDelete:
      for (auto id : response.document_delete().removed_target_ids()) {
        if (auto* target = targetOf(id)) {
          target->pending[response.document_delete().document()] = std::nullopt;
        }
      }
      break;
    case v1::ListenResponse::kDocumentRemove:
      for (auto id : response.document_remove().removed_target_ids()) {
        if (auto* target = targetOf(id)) {
          target->pending[response.document_remove().document()] = std::nullopt;
        }
      }
      break;
    case v1::ListenResponse::kFilter: {
      // The server's count disagrees with ours: listen again from scratch under a new id.
      const auto& filter = response.filter();
      auto found = targets_.find(filter.target_id());
      if (found == targets_.end()) break;
      auto& target = *found->second;
      auto docs = target.fresh ? std::map<std::string, Json>{} : target.docs;
      for (const auto& [name, change] : target.pending) {
        if (change) {
          docs[name] = *change;
        } else {
          docs.erase(name);
        }
      }
      if (static_cast<std::int32_t>(docs.size()) == filter.count()) break;
      listenAgain(filter.target_id());
      break;
    }
    case v1::ListenResponse::RESPONSE_TYPE_NOT_SET:
      break;
  }
}

}  // namespace tevano
