#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <atomic>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/task.h"
#include "base/time/duration.h"
#include "platform/http_client.h"

namespace tevano::testing {

// A socket of the operating system: a descriptor on POSIX, a SOCKET (a UINT_PTR) on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Runs the Qt event loop until `done()` holds or `bound` has passed; returns `done()`.
bool runQtUntil(const std::function<bool()>& done, Duration bound);

// Runs the Qt event loop for `span`.
void runQtFor(Duration span);

template <class T>
bool waitFor(const Task<T>& task, Duration bound = std::chrono::seconds(5)) {
  return runQtUntil([&] { return task.done(); }, bound);
}

// The text of a task's failure, "" when it succeeded.
template <class T>
std::string failureText(const Task<T>& task) {
  try {
    task.get();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct RecordedHttpRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;

  // A header's value (names compared without case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

// A small HTTP/1.1 server on 127.0.0.1 for tests. Each connection carries one request; the
// handler gives the raw reply, or nullopt to say nothing at all. A reply may be held back.
class LocalHttpServer {
 public:
  using Handler = std::function<std::optional<std::string>(const RecordedHttpRequest&)>;

  LocalHttpServer();
  ~LocalHttpServer();

  void setHandler(Handler handler) { handler_ = std::move(handler); }
  void setReplyDelay(Duration delay) { replyDelay_ = delay; }
  // Close each connection right after reading its request, without any reply.
  void setHangUp(bool hangUp) { hangUp_ = hangUp; }
  // Write each reply in pieces of `pieceBytes`, `pause` apart (a server that sends slowly).
  void setPacing(std::size_t pieceBytes, Duration pause) {
    pieceBytes_ = pieceBytes;
    piecePause_ = pause;
  }

  std::uint16_t port() const;
  std::string url(const std::string& path) const;

  const std::vector<RecordedHttpRequest>& requests() const { return requests_; }
  int connectionsAccepted() const { return accepted_; }
  // Connections that the client closed (or aborted) before the server closed them.
  int closedByClient() const { return closedByClient_; }
  // Delayed replies that found their connection still open and were written.
  int lateRepliesWritten() const { return lateRepliesWritten_; }

  // A raw reply with Content-Length and "Connection: close".
  static std::string reply(int status, const std::string& reason, const HttpHeaders& headers,
                           const std::string& body);

 private:
  void onConnection(QTcpSocket* socket);
  void writePaced(QPointer<QTcpSocket> socket, std::shared_ptr<bool> serverClosing,
                  std::shared_ptr<const std::string> bytes, std::size_t at);

  std::unique_ptr<QTcpServer> server_;
  Handler handler_;
  Duration replyDelay_{0};
  bool hangUp_ = false;
  std::size_t pieceBytes_ = 0;
  Duration piecePause_{0};
  std::vector<RecordedHttpRequest> requests_;
  int accepted_ = 0;
  int closedByClient_ = 0;
  int lateRepliesWritten_ = 0;
};

// A peer on a thread of its own on 127.0.0.1, for replies that must keep coming while the loop
// thread is busy: after reading a request it sends `head`, then `filler` over and over until
// `fillerBytes` have gone or the client hangs up, then resets the connection. Connections are
// served one at a time; the peer never runs longer than `lifetime`. With a `fillerPause` it waits
// that long before each filler (a trickling peer).
class ThreadedHttpPeer {
 public:
  ThreadedHttpPeer(std::string head, std::string filler, std::size_t fillerBytes,
                   Duration lifetime = std::chrono::seconds(10), Duration fillerPause = {});
  ~ThreadedHttpPeer();
  ThreadedHttpPeer(const ThreadedHttpPeer&) = delete;
  ThreadedHttpPeer& operator=(const ThreadedHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  int requestsRead() const { return requestsRead_.load(); }
  // Filler bytes written to the connections so far (the client may not have read them all).
  std::size_t fillerBytesSent() const { return fillerBytesSent_.load(); }

 private:
  void run();
  void serve(NativeSocket connection);

  std::string head_;
  std::string filler_;
  std::size_t fillerBytes_;
  Duration lifetime_;
  Duration fillerPause_;
  NativeSocket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requestsRead_{0};
  std::atomic<std::size_t> fillerBytesSent_{0};
  std::thread thread_;
};

// The reply to `request` for a file of `content`: 200 with the whole file, or 206 for a
// "Range: bytes=a-" or "bytes=a-b" request, 416 for a range past the end; HEAD gets the
// headers alone. With `servedUpTo` the server breaks off there: a reply still announces its
// full length but its body stops at that byte, and a request from there on gets no reply.
std::optional<std::string> rangeReply(const RecordedHttpRequest& request,
                                      const std::string& content, const std::string& contentType,
                                      std::size_t servedUpTo = std::string::npos);

// A tone of `seconds` at 440 Hz as 16-bit stereo PCM WAV at 44.1 kHz.
std::string wavTone(double seconds);
// The same tone as OGG/Vorbis, made by sox; throws when sox cannot make it.
// A 440 Hz tone encoded by sox in the format of the extension ("ogg", "mp3").
std::string encodedTone(double seconds, const std::string& extension);
std::string oggTone(double seconds);
// A QTemporaryDir template under the temporary folder whose name carries letters outside ASCII,
// as a Turkish user's profile folder may: ".../Şube Müdürü-XXXXXX".
QString nonAsciiTempTemplate();
// Writes `bytes` to `path`; throws when it cannot.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Receives the links QDesktopServices hands to a registered handler instead of a browser.
class RecordingUrlHandler : public QObject {
  Q_OBJECT
 public:
  std::vector<std::string> opened;
 public slots:
  void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

// A port on 127.0.0.1 on which nothing listens.
std::uint16_t refusedPort();

// An SNTP server on 127.0.0.1 for tests: answers each request as a server whose clock is the
// PC's clock plus `clockOffset`, or as told by the reply shaper.
class LocalNtpResponder {
 public:
  enum class Mode {
    answer,
    silent,
    wrongOriginate,
    shortReply,
    clientMode,
    answerFromOtherPort,
    unsynchronised,  // leap indicator 3: the server's clock is not set
    stratum16,       // stratum 16: the server is not synchronised to any source
  };

  LocalNtpResponder();
  ~LocalNtpResponder();

  void setMode(Mode mode) { mode_ = mode; }
  // Before each reply, send another shaped by `junk` (a spoofed or broken datagram first).
  void setJunkFirst(std::optional<Mode> junk) { junkFirst_ = junk; }
  void setClockOffset(Duration offset) { clockOffset_ = offset; }
  // Holds each answer this long after the request came, as a busy server does: its receive
  // stamp says when the request came, its transmit stamp when the answer left.
  void setHold(Duration hold) { hold_ = hold; }
  std::uint16_t port() const;

  const std::vector<QByteArray>& requests() const { return requests_; }

 private:
  void onReadyRead();
  void reply(const QByteArray& request, const QHostAddress& to, quint16 port, Mode mode,
             std::optional<std::uint64_t> received = std::nullopt);

  std::unique_ptr<QUdpSocket> socket_;
  std::unique_ptr<QUdpSocket> otherSocket_;
  Mode mode_ = Mode::answer;
  std::optional<Mode> junkFirst_;
  Duration clockOffset_{0};
  Duration hold_{0};
  std::vector<QByteArray> requests_;
};

}  // namespace tevano::testing
