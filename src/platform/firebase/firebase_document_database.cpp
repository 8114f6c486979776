#include "platform/firebase/firebase_document_database.h"

#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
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
struct Bridge {
  std::mutex mutex;
  QObject* target = nullptr;

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (target != nullptr) QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
  }
};

// One Listen call. Reactions run on gRPC threads and only post to the loop thread; writes are
// started from the loop thread, one at a time. A hold keeps the call from finishing while the
// loop thread may still write; the loop thread lets go of it once, when the call is over.
class ListenCall final : public grpc::ClientBidiReactor<v1::ListenRequest, v1::ListenResponse> {
 public:
  ListenCall(std::shared_ptr<Bridge> bridge, std::weak_ptr<FirebaseDocumentDatabase> owner,
             std::shared_ptr<grpc::Channel> channel)
      : bridge_(std::move(bridge)), owner_(std::move(owner)), channel_(std::move(channel)) {}

  grpc::ClientContext context;

  static void start(const std::shared_ptr<ListenCall>& call, v1::Firestore::Stub& stub) {
    call->self_ = call;
    stub.async()->Listen(&call->context, call.get());
    call->AddHold();
    call->StartRead(&call->response_);
    call->StartCall();
  }

  // Loop thread.
  void write(v1::ListenRequest request) {
    if (released_) return;
    queue_.push_back(std::move(request));
    if (!writing_) writeNext();
  }
  void writeDone(bool ok) {
    writing_ = false;
    if (!queue_.empty()) queue_.erase(queue_.begin());
    if (!ok) {
      release();
      return;
    }
    if (!queue_.empty()) writeNext();
  }
  void release() {
    if (released_) return;
    released_ = true;
    queue_.clear();
    RemoveHold();
  }
  void cancel() {
    context.TryCancel();
    release();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      post(
          [](FirebaseDocumentDatabase& owner, const ListenCall* call) { owner.onReadEnded(call); });
      return;
    }
    std::string bytes = response_.SerializeAsString();
    post([bytes = std::move(bytes)](FirebaseDocumentDatabase& owner, const ListenCall* call) {
      owner.onResponse(call, bytes);
    });
    StartRead(&response_);
  }
  void OnWriteDone(bool ok) override {
    post([ok](FirebaseDocumentDatabase& owner, const ListenCall* call) {
      owner.onWriteDone(call, ok);
    });
  }
  void OnDone(const grpc::Status& status) override {
    const int code = status.error_code();
    std::string message = status.error_message();
    auto self = std::move(self_);
    std::weak_ptr<FirebaseDocumentDatabase> owner = owner_;
    // The last reference goes on the loop thread, or here when the client is gone.
    bridge_->post([owner, self, code, message] {
      if (auto alive = owner.lock()) alive->onCallDone(self.get(), code, message);
    });
  }

 private:
  template <class Work>
  void post(Work work) {
    std::weak_ptr<FirebaseDocumentDatabase> owner = owner_;
    std::weak_ptr<ListenCall> call = self_;
    bridge_->post([owner, call, work = std::move(work)] {
      auto alive = owner.lock();
      auto live = call.lock();
      if (alive && live) work(*alive, live.get());
    });
  }
  void writeNext() {
    writing_ = true;
    current_ = queue_.front();
    StartWrite(&current_);
  }

  std::shared_ptr<Bridge> bridge_;
  std::weak_ptr<FirebaseDocumentDatabase> owner_;
  std::shared_ptr<grpc::Channel> channel_;  // outlives the call
  std::shared_ptr<ListenCall> self_;        // until OnDone
  v1::ListenResponse response_;
  v1::ListenRequest current_;
  std::vector<v1::ListenRequest> queue_;  // loop thread; front() is being written
  bool writing_ = false;
  bool released_ = false;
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
  bool delivered = false;
  std::map<std::string, Json> docs;                    // by full name: the delivered state
  std::map<std::string, std::optional<Json>> pending;  // changes since; nullopt: gone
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
  if (call_) call_->cancel();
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
  if (targets_.erase(id) == 0) return;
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
  if (!target.resumeToken.empty()) {
    add.set_resume_token(target.resumeToken);
  } else {
    target.fresh = true;
  }
  target.current = false;
  target.pending.clear();
  target.pendingToken.clear();
  call_->write(std::move(request));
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
  auto call = std::make_shared<ListenCall>(bridge_, weak_from_this(),
                                           std::static_pointer_cast<grpc::Channel>(channel_));
  call->context.AddMetadata("google-cloud-resource-prefix", database_);
  if (!token.empty()) call->context.AddMetadata("authorization", "Bearer " + token);
  call_ = call;
  ListenCall::start(call, *std::static_pointer_cast<v1::Firestore::Stub>(stub_));
  for (auto& [id, target] : targets_) sendAdd(id, *target);
}

void FirebaseDocumentDatabase::scheduleReconnect() {
  if (reconnect_.isActive() || targets_.empty()) return;
  // Capped exponential back-off with jitter: half to all of the capped doubling.
  const auto doubled = settings_.minBackoff * (1LL << std::min(failedAttempts_, 16));
  const auto capped = std::min<Duration>(doubled, settings_.maxBackoff);
  static std::minstd_rand jitter(std::random_device{}());
  const auto delay =
      Duration(capped.count() / 2 +
               static_cast<long long>(jitter() % static_cast<unsigned>(capped.count() / 2 + 1)));
  ++failedAttempts_;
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
  call_->release();
  call_.reset();
  for (auto& [id, target] : targets_) {
    target->current = false;
    target->pending.clear();
    target->pendingToken.clear();
  }
}

void FirebaseDocumentDatabase::onWriteDone(const ListenCall* call, bool ok) {
  if (call_.get() != call) return;
  call_->writeDone(ok);
}

void FirebaseDocumentDatabase::onReadEnded(const ListenCall* call) {
  if (call_.get() != call) return;
  // The status follows in onCallDone; nothing more is written on this call.
  call_->release();
}

void FirebaseDocumentDatabase::onCallDone(const ListenCall* call, int code,
                                          const std::string& message) {
  if (call_.get() != call) return;
  debugLog("[Backend] document database: the listen stream ended (" + codeName(code) + ": " +
           message + ")");
  if (code == grpc::StatusCode::UNAUTHENTICATED) refreshToken_ = true;
  dropCall();
  scheduleReconnect();
}

void FirebaseDocumentDatabase::failTarget(std::int32_t id, std::exception_ptr failure) {
  auto found = targets_.find(id);
  if (found == targets_.end()) return;
  auto target = found->second;
  targets_.erase(found);
  if (target->documentOut) {
    target->documentOut->addError(failure);
    target->documentOut->close();
  } else {
    target->queryOut->addError(failure);
    target->queryOut->close();
  }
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

void FirebaseDocumentDatabase::onResponse(const ListenCall* call, const std::string& bytes) {
  if (call_.get() != call) return;
  v1::ListenResponse response;
  if (!response.ParseFromString(bytes)) {
    debugLog("[Backend] document database: an unreadable listen response; the stream restarts");
    call_->cancel();
    return;
  }
  failedAttempts_ = 0;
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
        case v1::TargetChange::RESET:
          for (auto id : ids) {
            if (auto* target = targetOf(id)) {
              target->pending.clear();
              target->fresh = true;
            }
          }
          break;
        case v1::TargetChange::CURRENT:
          for (auto id : ids) {
            if (auto* target = targetOf(id)) {
              target->current = true;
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
      auto moved = found->second;
      removeTargetOf(filter.target_id());
      moved->resumeToken.clear();
      const std::int32_t id = nextTargetId_;
      nextTargetId_ += 2;
      targets_.emplace(id, moved);
      if (call_) sendAdd(id, *moved);
      break;
    }
    case v1::ListenResponse::RESPONSE_TYPE_NOT_SET:
      break;
  }
}

}  // namespace tevano
