#include "platform/qt/qt_http_client.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/qt/build_settings.h"
#include "platform/qt/content_coding.h"

namespace tevano {
namespace {

QByteArray toBytes(const std::string& text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

bool holdsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The most of a reply's head (status line and header lines) taken; a peer that floods header
// lines is cut off here.
constexpr std::size_t kHeadLimitBytes = 64 * 1024;
// How much the socket may hold that we have not taken yet; the rest waits in the kernel.
constexpr qint64 kSocketBufferBytes = 256 * 1024;
// How much is taken from the socket at a time, so a stop comes through between reads.
constexpr qint64 kReadBytes = 64 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Every value of a header, joined with ", " as one repeated header reads; nullopt when absent.
std::optional<std::string> joined(const HttpHeaders& headers, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [key, text] : headers) {
    if (!equalsIgnoringCase(key, name)) continue;
    value = value ? *value + ", " + text : text;
  }
  return value;
}

// Reads one HTTP/1.1 reply as its bytes come, framing included: the body ends where its
// Content-Length says, at the chunked body's last chunk, or (with neither) where the connection
// ends. Anything else that ends it early is a failure, never a reply.
class ReplyReader {
 public:
  enum class Step { more, complete };

  explicit ReplyReader(std::size_t limit) : limit_(limit) {}

  // Takes the next bytes; throws HttpTransportError for a reply that cannot be one.
  Step feed(std::string_view bytes) {
    while (!bytes.empty() && state_ != State::complete) {
      switch (state_) {
        case State::head:
          bytes = takeHead(bytes);
          break;
        case State::sized:
        case State::untilClose:
          bytes = takeBody(bytes);
          break;
        case State::chunkSize:
        case State::chunkEnd:
        case State::trailer:
          bytes = takeLine(bytes);
          break;
        case State::chunkData:
          bytes = takeChunk(bytes);
          break;
        case State::complete:
          break;
      }
    }
    return state_ == State::complete ? Step::complete : Step::more;
  }

  // The connection has ended: a reply read to its close is complete, any other is cut short.
  void closed() {
    if (state_ == State::untilClose) {
      state_ = State::complete;
      return;
    }
    if (state_ != State::complete) {
      throw HttpTransportError(state_ == State::head && pending_.empty() && status_ == 0
                                   ? "the connection closed without a reply"
                                   : "the connection closed before the reply was complete");
    }
  }

  int status() const { return status_; }
  HttpHeaders& headers() { return headers_; }
  std::string& body() { return body_; }

 private:
  enum class State { head, sized, untilClose, chunkSize, chunkData, chunkEnd, trailer, complete };

  [[noreturn]] void tooLarge() const {
    throw HttpTransportError("the reply is larger than " + std::to_string(limit_) + " bytes");
  }

  // Up to the end of the next line (CRLF or a bare LF) into pending_; true once it is whole.
  bool lineInto(std::string_view& bytes, std::size_t lineLimit) {
    const auto newline = bytes.find('\n');
    const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
    if (pending_.size() + take > lineLimit) {
      throw HttpTransportError("the reply's header is larger than " +
                               std::to_string(kHeadLimitBytes) + " bytes");
    }
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    return newline != std::string_view::npos;
  }

  std::string takePendingLine() {
    std::string line = std::move(pending_);
    pending_.clear();
    line.pop_back();  // '\n'
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  std::string_view takeHead(std::string_view bytes) {
    while (!bytes.empty() && state_ == State::head) {
      if (!lineInto(bytes, kHeadLimitBytes - headBytes_)) break;
      headBytes_ += pending_.size();
      const std::string line = takePendingLine();
      if (status_ == 0) {
        statusLine(line);
      } else if (!line.empty()) {
        headerLine(line);
      } else {
        headEnded();
      }
    }
    return bytes;
  }

  void statusLine(const std::string& line) {
    // "HTTP/1.1 200 OK"; the reason may be empty or missing.
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ' ||
        !std::all_of(line.begin() + 9, line.begin() + 12,
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        (line.size() > 12 && line[12] != ' ')) {
      throw HttpTransportError("not an HTTP reply");
    }
    status_ = std::stoi(line.substr(9, 3));
  }

  void headerLine(const std::string& line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
      throw HttpTransportError("a reply header line is malformed");
    }
    const std::string_view name = trimmed(std::string_view(line).substr(0, colon));
    if (name.size() != colon) throw HttpTransportError("a reply header line is malformed");
    headers_.emplace_back(std::string(name),
                          std::string(trimmed(std::string_view(line).substr(colon + 1))));
  }

  void headEnded() {
    if (status_ >= 100 && status_ < 200) {
      // An interim reply (100 Continue, 103 Early Hints): the final one follows.
      if (status_ == 101) throw HttpTransportError("the server switched protocols");
      status_ = 0;
      headers_.clear();
      return;
    }
    const auto transferCoding = joined(headers_, "Transfer-Encoding");
    const auto length =
        content_coding::announcedLength(joined(headers_, "Content-Length").value_or(""));
    if (status_ == 204 || status_ == 304) {
      state_ = State::complete;
      return;
    }
    if (transferCoding) {
      // Both framings at once is how replies are smuggled; and only chunked is read here.
      if (length) throw HttpTransportError("the reply has both a length and a transfer coding");
      const std::string_view codings = trimmed(*transferCoding);
      if (!equalsIgnoringCase(codings, "chunked")) {
        throw HttpTransportError("the reply's transfer coding is not known here");
      }
      body_.reserve(limit_);
      state_ = State::chunkSize;
      return;
    }
    if (length) {
      if (*length > limit_) tooLarge();
      remaining_ = *length;
      body_.reserve(*length);
      state_ = *length == 0 ? State::complete : State::sized;
      return;
    }
    body_.reserve(limit_);
    state_ = State::untilClose;
  }

  std::string_view takeBody(std::string_view bytes) {
    std::size_t take = bytes.size();
    if (state_ == State::sized) take = std::min(take, remaining_);
    if (take > limit_ - body_.size()) tooLarge();
    body_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (state_ == State::sized) {
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::complete;
    }
    // Bytes after a sized body belong to nothing: the connection is closed after each reply.
    return state_ == State::complete ? std::string_view() : bytes;
  }

  std::string_view takeChunk(std::string_view bytes) {
    const std::size_t take = std::min(bytes.size(), remaining_);
    body_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) state_ = State::chunkEnd;
    return bytes;
  }

  std::string_view takeLine(std::string_view bytes) {
    if (!lineInto(bytes, state_ == State::trailer ? kHeadLimitBytes : 1024)) return bytes;
    const std::string line = takePendingLine();
    switch (state_) {
      case State::chunkSize:
        chunkSizeLine(line);
        break;
      case State::chunkEnd:
        if (!line.empty()) throw HttpTransportError("a chunk of the reply is malformed");
        state_ = State::chunkSize;
        break;
      case State::trailer:
        trailerBytes_ += line.size() + 2;
        if (trailerBytes_ > kHeadLimitBytes) {
          throw HttpTransportError("the reply's trailer is too large");
        }
        if (line.empty()) state_ = State::complete;
        break;
      default:
        break;
    }
    return bytes;
  }

  void chunkSizeLine(const std::string& line) {
    const std::string_view size = trimmed(std::string_view(line).substr(0, line.find(';')));
    if (size.empty() || size.size() > 15 || !std::all_of(size.begin(), size.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      throw HttpTransportError("a chunk of the reply is malformed");
    }
    remaining_ = std::stoull(std::string(size), nullptr, 16);
    if (remaining_ == 0) {
      state_ = State::trailer;
      return;
    }
    if (remaining_ > limit_ - body_.size()) tooLarge();
    state_ = State::chunkData;
  }

  std::size_t limit_;
  State state_ = State::head;
  std::string pending_;  // an unfinished line
  std::size_t headBytes_ = 0;
  std::size_t trailerBytes_ = 0;
  std::size_t remaining_ = 0;  // of the sized body or the current chunk
  int status_ = 0;
  HttpHeaders headers_;
  std::string body_;  // as received, before any content decoding
};

using Outcome = std::variant<HttpResponse, std::exception_ptr>;
using Deliver = std::function<void(Outcome)>;

// One request on a thread of its own, over a connection of its own that is closed after the
// reply. The exchange is ours from the socket up, so every byte is framed and bounded here and
// a stop takes effect between two reads, however hard the peer sends.
class RequestRunner final : public QObject {
 public:
  RequestRunner(HttpRequest request, std::size_t limit, Deliver deliver,
                std::function<void()> finished)
      : request_(std::move(request)),
        reader_(limit),
        limit_(limit),
        deliver_(std::move(deliver)),
        finished_(std::move(finished)) {}
  ~RequestRunner() override { teardown(); }

  void start() {
    const QUrl url(QString::fromStdString(request_.url), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (scheme != "http" && scheme != "https") {
      failTransport("not an http or https URL");
      return;
    }
    const bool tls = scheme == "https";
    const QString host = url.host();
    const auto port = static_cast<quint16>(url.port(tls ? 443 : 80));
    outgoing_ = requestBytes(url, host, port, tls);

    if (tls) {
      auto* socket = new QSslSocket(this);
      socket_ = socket;
      connect(socket, &QSslSocket::encrypted, this, [this] { send(); });
      connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        // Which check failed goes with it (into the debug log): a bare "not valid" says nothing
        // of an expired, unknown or misnamed certificate.
        std::string why = "the server's certificate is not valid";
        for (qsizetype i = 0; i < errors.size(); ++i) {
          why += (i == 0 ? ": " : "; ") + errors[i].errorString().toStdString();
        }
        failTransport(why);
      });
    } else {
      socket_ = new QTcpSocket(this);
      connect(socket_, &QTcpSocket::connected, this, [this] { send(); });
    }
    socket_->setReadBufferSize(kSocketBufferBytes);
    connect(socket_, &QTcpSocket::readyRead, this, [this] { bytesArrived(); });
    connect(socket_, &QTcpSocket::disconnected, this, [this] { connectionEnded(); });
    connect(socket_, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { socketFailed(error); });
    if (tls) {
      static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(host, port);
    } else {
      socket_->connectToHost(host, port);
    }
  }

 private:
  QByteArray requestBytes(const QUrl& url, const QString& host, quint16 port, bool tls) const {
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray hostHeader = QUrl::toAce(host);
    if (hostHeader.isEmpty()) hostHeader = host.toLatin1();
    if (host.contains(':')) hostHeader = "[" + hostHeader + "]";
    if (port != (tls ? 443 : 80)) hostHeader += ":" + QByteArray::number(port);

    QByteArray bytes = "POST " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
    bool acceptEncoding = false;
    for (const auto& [name, value] : request_.headers) {
      // The framing and the connection are this client's to say.
      if (equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") ||
          equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Connection")) {
        continue;
      }
      acceptEncoding = acceptEncoding || equalsIgnoringCase(name, "Accept-Encoding");
      bytes += toBytes(name) + ": " + toBytes(value) + "\r\n";
    }
    if (!acceptEncoding) bytes += "Accept-Encoding: gzip, deflate, br\r\n";
    bytes += "User-Agent: Tevano\r\nContent-Length: " + QByteArray::number(request_.body.size()) +
             "\r\nConnection: close\r\n\r\n" + toBytes(request_.body);
    return bytes;
  }

  void end(Outcome outcome) {
    if (ended_) return;
    ended_ = true;
    deliver_(std::move(outcome));
    // Later, not now: we may be inside a signal of the socket.
    QMetaObject::invokeMethod(
        this,
        [this] {
          teardown();
          finished_();
        },
        Qt::QueuedConnection);
  }

  void failTransport(const std::string& why) {
    end(std::make_exception_ptr(HttpTransportError(why)));
  }

  void teardown() {
    if (!socket_) return;
    disconnect(socket_, nullptr, this, nullptr);
    socket_->abort();
    delete socket_;
    socket_ = nullptr;
  }

  void send() {
    if (ended_ || !socket_) return;
    // Written once: a connection that drops fails the request, it is never sent again.
    socket_->write(outgoing_);
    outgoing_.clear();
  }

  // One bounded read into the reader; true once the reply is complete.
  bool readSome() {
    const QByteArray bytes = socket_->read(kReadBytes);
    return reader_.feed(
               std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))) ==
           ReplyReader::Step::complete;
  }

  void bytesArrived() {
    if (ended_ || !socket_) return;
    try {
      // A bounded read per turn; what is left comes with the next readyRead, and the socket
      // holds no more than its buffer meanwhile.
      if (readSome()) {
        complete();
        return;
      }
      if (socket_->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(
            this, [this] { bytesArrived(); }, Qt::QueuedConnection);
      }
    } catch (...) {
      end(std::current_exception());
    }
  }

  // The connection has ended, orderly or not: what it held is read first.
  void connectionEnded() {
    if (ended_ || !socket_) return;
    try {
      while (socket_->bytesAvailable() > 0) {
        if (readSome()) {
          complete();
          return;
        }
      }
      reader_.closed();
      complete();
    } catch (...) {
      end(std::current_exception());
    }
  }

  void socketFailed(QAbstractSocket::SocketError error) {
    if (ended_ || !socket_) return;
    // The peer closing is how a reply without a length ends; the disconnect decides.
    if (error == QAbstractSocket::RemoteHostClosedError) {
      if (socket_->state() == QAbstractSocket::UnconnectedState) connectionEnded();
      return;
    }
    failTransport(socket_->errorString().toStdString());
  }

  void complete() {
    HttpResponse response;
    response.status = reader_.status();
    try {
      response.body =
          content_coding::decode(joined(reader_.headers(), "Content-Encoding").value_or(""),
                                 std::move(reader_.body()), limit_);
    } catch (...) {
      end(std::current_exception());
      return;
    }
    // The body was given room for the whole limit up front (untouched, so not resident); a reply
    // that stays around should not keep it.
    if (response.body.capacity() > 2 * response.body.size() + 4096) response.body.shrink_to_fit();
    response.headers = std::move(reader_.headers());
    end(std::move(response));
  }

  HttpRequest request_;
  ReplyReader reader_;
  std::size_t limit_;
  Deliver deliver_;
  std::function<void()> finished_;
  QTcpSocket* socket_ = nullptr;
  QByteArray outgoing_;
  bool ended_ = false;
};

}  // namespace

namespace detail {

// How long an ending waits for a request thread told to quit; one still busy then is let go.
constexpr auto kThreadEndBound = std::chrono::seconds(10);

// A request's own thread, with an event loop of its own (Qt adopts the thread). A std::thread
// rather than a QThread because its end can be joined: QThread::wait() returns before the thread
// has run its exit, where the TLS library frees its per-thread state (random generators, error
// queues), so a program that ended just then left that state behind. What the thread and its
// owner share lives apart from both: a thread that is let go keeps it.
class RequestThread {
 public:
  RequestThread(HttpRequest request, std::size_t limit, Deliver deliver)
      : state_(std::make_shared<State>()),
        thread_(run, state_, std::move(request), limit, std::move(deliver)) {}
  RequestThread(const RequestThread&) = delete;
  RequestThread& operator=(const RequestThread&) = delete;
  ~RequestThread() { end(); }

  // From any thread, before its loop runs too.
  void quit() {
    const std::lock_guard lock(state_->mutex);
    state_->quitAsked = true;
    if (auto* loop = state_->loop) {
      QMetaObject::invokeMethod(
          loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
    }
  }

  bool ended() const {
    const std::lock_guard lock(state_->mutex);
    return state_->ended;
  }

  // Told to quit, waited for and joined: its socket and everything of the thread are gone when
  // this returns. One still busy after the bound is let go, to end by itself.
  void end() {
    if (!thread_.joinable()) return;
    quit();
    std::unique_lock lock(state_->mutex);
    const bool ended =
        state_->endedChanged.wait_for(lock, kThreadEndBound, [this] { return state_->ended; });
    lock.unlock();
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable endedChanged;
    QEventLoop* loop = nullptr;  // while it runs
    bool quitAsked = false;
    bool ended = false;
  };

  static void run(std::shared_ptr<State> state, HttpRequest request, std::size_t limit,
                  Deliver deliver) {
    {
      QEventLoop loop;
      RequestRunner runner(std::move(request), limit, std::move(deliver), [&loop] { loop.quit(); });
      {
        const std::lock_guard lock(state->mutex);
        state->loop = &loop;
        if (state->quitAsked) {
          QMetaObject::invokeMethod(
              &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        }
      }
      runner.start();
      loop.exec();
      const std::lock_guard lock(state->mutex);
      state->loop = nullptr;
    }  // the runner and its socket go here, on this thread, however long its peer took
    // What the socket's own objects left for a later turn goes now: there is none.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    {
      const std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    state->endedChanged.notify_all();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace detail

namespace {

using detail::RequestThread;

// Request threads not yet joined, of every client; touched on the application thread only.
// Those that have ended are joined at the next request; those still running when the
// application ends are stopped and joined then.
std::vector<std::shared_ptr<RequestThread>>& requestThreads() {
  static std::vector<std::shared_ptr<RequestThread>> threads;
  return threads;
}

bool stopAtExitRegistered = false;

void stopRequestThreads() {
  stopAtExitRegistered = false;
  auto threads = std::move(requestThreads());
  requestThreads().clear();
  for (auto& thread : threads) thread->quit();
  threads.clear();  // each joins as it goes
}

void joinEndedRequestThreads() {
  std::erase_if(requestThreads(), [](const auto& thread) { return thread->ended(); });
}

}  // namespace

namespace detail {

// One request in flight, as the loop sees it. Whichever comes first ends it: the outcome from
// the request thread or the deadline; ending it early stops the request thread.
struct HttpExchange {
  Completer<HttpResponse> done;
  std::weak_ptr<RequestThread> thread;
  Timer deadline;
  std::shared_ptr<HttpExchange> self;  // kept until it ends, on this thread only

  void fail(std::exception_ptr failure) {
    if (done.isCompleted()) return;
    auto keep = std::move(self);
    deadline.cancel();
    if (auto running = thread.lock()) running->quit();
    done.completeError(std::move(failure));
  }

  void settle(Outcome outcome) {
    if (done.isCompleted()) return;
    auto keep = std::move(self);
    deadline.cancel();
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
      done.completeError(*failure);
    } else {
      done.complete(std::get<HttpResponse>(std::move(outcome)));
    }
  }
};

}  // namespace detail

QtHttpClient::QtHttpClient() : QtHttpClient(build_settings::kHttpReplyLimitBytes) {}

QtHttpClient::QtHttpClient(std::size_t replyLimitBytes) : replyLimitBytes_(replyLimitBytes) {}

QtHttpClient::~QtHttpClient() {
  for (auto& weak : open_) {
    if (auto exchange = weak.lock()) {
      exchange->fail(std::make_exception_ptr(HttpTransportError("the HTTP client was closed")));
    }
  }
  // Its threads end with it rather than on some later turn: their sockets (and the TLS library's
  // state of each thread) are freed by the time the owner goes, so nothing of a request is left
  // running at the program's end. A thread ends within a turn of its loop once told to quit.
  std::vector<std::shared_ptr<RequestThread>> own;
  for (auto& weak : threads_) {
    if (auto thread = weak.lock()) {
      thread->quit();
      own.push_back(std::move(thread));
    }
  }
  std::erase_if(requestThreads(), [&own](const auto& thread) {
    return std::find(own.begin(), own.end(), thread) != own.end();
  });
  own.clear();  // each joins as it goes
}

std::size_t QtHttpClient::requestThreadsAlive() {
  return requestThreads().size();
}

Task<HttpResponse> QtHttpClient::post(HttpRequest request) {
  QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) {
    return Task<HttpResponse>::failure(
        std::make_exception_ptr(HttpTransportError("invalid URL: " + request.url)));
  }
  // A line break would end the header early and start another; say which header, never its value.
  for (const auto& [name, value] : request.headers) {
    if (holdsLineBreak(name)) {
      return Task<HttpResponse>::failure(
          std::make_exception_ptr(HttpTransportError("a request header name holds a line break")));
    }
    if (holdsLineBreak(value)) {
      return Task<HttpResponse>::failure(std::make_exception_ptr(
          HttpTransportError("the request header " + name + " holds a line break")));
    }
  }

  std::erase_if(open_, [](const auto& weak) { return weak.expired(); });
  auto exchange = std::make_shared<detail::HttpExchange>();
  exchange->self = exchange;
  open_.push_back(exchange);
  auto task = exchange->done.task();

  if (request.timeout > Duration::zero()) {
    exchange->deadline = Timer::start(request.timeout, [exchange] {
      exchange->fail(std::make_exception_ptr(HttpTimeoutError("no complete reply in time")));
    });
  }

  // The outcome crosses to the application thread as a queued call; an exchange that has ended
  // (or a client that has gone) by then is not there to take it.
  Deliver deliver = [weak = std::weak_ptr<detail::HttpExchange>(exchange)](Outcome outcome) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, outcome = std::move(outcome)]() mutable {
          if (auto alive = weak.lock()) alive->settle(std::move(outcome));
        },
        Qt::QueuedConnection);
  };
  if (!stopAtExitRegistered) {
    qAddPostRoutine(stopRequestThreads);
    stopAtExitRegistered = true;
  }
  joinEndedRequestThreads();
  auto thread =
      std::make_shared<RequestThread>(std::move(request), replyLimitBytes_, std::move(deliver));
  requestThreads().push_back(thread);
  std::erase_if(threads_, [](const auto& weak) { return weak.expired(); });
  threads_.emplace_back(thread);
  exchange->thread = thread;
  return task;
}

}  // namespace tevano
