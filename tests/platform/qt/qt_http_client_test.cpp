/*
 * Exercises QtHttpClient's POST against local peers: the shared LocalHttpServer, a TLS peer, and
 * threaded peers that stream endlessly. Each fixture test owns a QtEventLoop, a LocalHttpServer
 * and a client, and drives the loop with waitFor or runQtUntil until the returned Task is done,
 * then reads the reply or the exception type. Helpers build gzip, zlib, raw deflate and brotli
 * bodies and raw replies with exactly the header lines a case needs. Per-platform probes read
 * resident memory and thread counts, so tests can check size limits, cleanup of request threads
 * and that slow or flooding peers never block the loop.
 */
#include "platform/qt/qt_http_client.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#include <winsock2.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <psapi.h>
#include <tlhelp32.h>
#endif

#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::RecordedHttpRequest;
using testing::runQtUntil;
using testing::waitFor;

// Linear scan comparing names case-insensitively through QString, so "x-trace" finds "X-Trace";
// with duplicate names the first one listed wins, and a missing name gives nullopt.
std::optional<std::string> headerOf(const HttpResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (QString::fromStdString(key).compare(QString::fromStdString(name), Qt::CaseInsensitive) ==
        0) {
      return value;
    }
  }
  return std::nullopt;
}

// True only when get() throws Error or a type derived from it; a task that succeeded, or one that
// failed with any other exception, gives false.
template <class Error>
bool failsWith(const Task<HttpResponse>& task) {
  try {
    // Called only for its exception; the returned reply is discarded.
    task.get();
  } catch (const Error&) {
    return true;
  } catch (...) {
  }
  return false;
}

// `text` compressed in the zlib family: windowBits 15 + 16 is gzip, 15 zlib ("deflate"), -15 raw.
std::string zlibCompressed(const std::string& text, int windowBits) {
  // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream stream{};
  // Best compression with memLevel 8; windowBits picks the wrapper as the comment above describes,
  // and the return code is not checked.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound, asked after deflateInit2, covers the worst case for these settings; the extra 32
  // bytes are slack, so a single Z_FINISH call can write everything.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH is enough because the output buffer already holds the whole compressed
  // stream.
  deflate(&stream, Z_FINISH);
  // total_out is the number of bytes actually written; the unused tail of the buffer is dropped.
  out.resize(stream.total_out);
  // Frees zlib's internal state once the stream is done.
  deflateEnd(&stream);
  return out;
}

// One-shot brotli compression in text mode with the library's default quality and window.
std::string brotliCompressed(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // In-out size: the buffer's capacity goes in, the count of bytes written comes out.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                        text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  // Trims the worst-case buffer down to what the encoder produced.
  out.resize(size);
  return out;
}

#ifdef Q_OS_WIN
// The process's present working set in KiB, or -1 when the query fails.
long residentKib() {
  PROCESS_MEMORY_COUNTERS counters{};
  // The counters structure must carry its own size before the call.
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

// Takes a snapshot of every thread on the system and counts only those whose owner is this
// process; -1 when no snapshot can be taken.
long threadCount() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  long count = 0;
  THREADENTRY32 entry{};
  // dwSize must be set before Thread32First, or the walk fails at once.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

// The largest resident size while it lives. Windows keeps a peak that cannot be started
// afresh, so a thread samples the working set every millisecond.
class PeakResident {
 public:
  // Members start in declaration order, before_, peak_, stop_, then sampler_, so the thread only
  // begins once stop_ and peak_ hold their first values.
  PeakResident()
      : before_(residentKib()), peak_(before_), sampler_([this] {
          // Samples until the destructor sets stop_.
          while (!stop_) {
            // Only the sampler thread writes peak_, so a separate load and store still keep the
            // maximum.
            peak_ = std::max(peak_.load(), residentKib());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  // Stops the sampler and joins it before the atomics it reads are destroyed.
  ~PeakResident() {
    stop_ = true;
    sampler_.join();
  }
  // False when the first sample failed and before_ holds -1.
  bool started() const { return before_ >= 0; }
  long beforeKib() const { return before_; }
  // Takes one more sample, so growth in the last millisecond before the call is not missed.
  long peakKib() const { return std::max(peak_.load(), residentKib()); }

 private:
  long before_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};
#else
// A number of /proc/self/status ("VmRSS" and "VmHWM" in KiB, "Threads"), or -1.
long statusKib(const char* field) {
  // Reads the whole status file; each field is a "Name:" line followed by its value.
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  // The colon keeps a field from matching a longer field name that begins with the same letters.
  const QByteArray prefix = QByteArray(field) + ":";
  for (const auto& line : status.readAll().split('\n')) {
    // For "VmRSS:\t  12345 kB" the rest after the prefix trims to "12345 kB", whose first word
    // gives 12345; "Threads:\t7" gives 7.
    if (line.startsWith(prefix))
      return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
  }
  // -1 when the file cannot be opened or the field is absent.
  return -1;
}

// Starts the peak resident size (VmHWM) afresh from the present one; false where the kernel
// does not allow it.
bool resetPeakResident() {
  QFile clear("/proc/self/clear_refs");
  // True only when the file opened and the single byte was written in full.
  return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// The same parser serves here although "Threads" is a count, not KiB.
long threadCount() {
  return statusKib("Threads");
}

// The largest resident size while it lives (the kernel's peak, started afresh).
class PeakResident {
 public:
  // started_ is declared before before_, so the peak is reset before the present resident size is
  // read.
  PeakResident() : started_(resetPeakResident()), before_(statusKib("VmRSS")) {}
  bool started() const { return started_; }
  long beforeKib() const { return before_; }
  // The kernel's peak since the reset, or -1 when it cannot be read.
  long peakKib() const { return statusKib("VmHWM"); }

 private:
  bool started_;
  long before_;
};
#endif

// A raw reply with exactly the header lines given (no Content-Length of its own).
std::string rawReply(const std::string& statusLine, const std::vector<std::string>& lines,
                     const std::string& body) {
  // Example: ("HTTP/1.1 200 OK", {"Content-Length: 2"}, "{}") gives the status line, the length
  // line, "Connection: close", a blank line and then "{}".
  std::string text = statusLine + "\r\n";
  for (const auto& line : lines) text += line + "\r\n";
  // Connection: close is always added, so without a length line the body ends where the peer
  // closes.
  return text + "Connection: close\r\n\r\n" + body;
}

#ifdef Q_OS_WIN
// A TLS peer on 127.0.0.1 with a certificate for that address, made when the suite was built
// (tests/CMakeLists.txt: no openssl to run here); it answers every request with `reply` and
// closes. Qt's Schannel server does not work under Wine (with an EC key its handshake breaks in
// Wine's GnuTLS layer; with an RSA key Wine finds no chain from the certificate to its key), so
// this peer is OpenSSL's, on a thread of its own; the client under test keeps Qt's Schannel.
class LocalTlsServer {
 public:
  // Loads the built-in certificate and key, builds an OpenSSL server context, listens on a free
  // loopback port and then starts the serving thread.
  explicit LocalTlsServer(std::string reply) : reply_(std::move(reply)) {
    QFile keyFile(":/tls-peer/key.pem");
    QFile certFile(":/tls-peer/cert.pem");
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly)) {
      throw std::runtime_error("cannot read the certificate");
    }
    const QByteArray certPem = certFile.readAll();
    const QByteArray keyPem = keyFile.readAll();
    // Kept so a test can add it to the client's trusted authorities.
    certificate_ = QSslCertificate(certPem);
    context_ = SSL_CTX_new(TLS_server_method());
    // Read-only memory BIOs over the PEM bytes; the key has no passphrase.
    BIO* certBio = BIO_new_mem_buf(certPem.constData(), static_cast<int>(certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // Short-circuits: each step runs only if all earlier ones succeeded.
    const bool loaded = context_ && cert && key && SSL_CTX_use_certificate(context_, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(context_, key) == 1;
    // The context holds its own references to the certificate and key, so the local copies are
    // freed whether or not loading worked.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!loaded) throw std::runtime_error("OpenSSL cannot take the certificate");

    // Initialises the socket library before the first socket is made.
    BIO_sock_init();
    listener_ = BIO_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
    BIO_ADDR* address = BIO_ADDR_new();
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port.
    BIO_ADDR_rawmake(address, AF_INET, &loopback, sizeof loopback, 0);
    BIO_sock_info_u info{};
    info.addr = address;
    // BIO_sock_info writes the bound address back into address, which is where the chosen port
    // comes from.
    const bool listening = listener_ != -1 && BIO_listen(listener_, address, 0) == 1 &&
                           BIO_sock_info(listener_, BIO_SOCK_INFO_ADDRESS, &info) == 1;
    port_ = ntohs(BIO_ADDR_rawport(address));
    BIO_ADDR_free(address);
    if (!listening) throw std::runtime_error("cannot listen");
    // Started last, after every member the thread reads has been set.
    thread_ = std::thread([this] { run(); });
  }
  // The thread is stopped and joined before the listener and context it uses are released.
  ~LocalTlsServer() {
    stop_ = true;
    thread_.join();
    BIO_closesocket(listener_);
    SSL_CTX_free(context_);
  }
  LocalTlsServer(const LocalTlsServer&) = delete;
  LocalTlsServer& operator=(const LocalTlsServer&) = delete;

  const QSslCertificate& certificate() const { return certificate_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requestsRead() const { return requests_; }

 private:
  // A 20 ms select timeout means stop_ is checked at least every 20 ms; connections are served one
  // at a time, in order.
  void run() {
    while (!stop_) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(static_cast<SOCKET>(listener_), &ready);
      timeval tick{0, 20'000};
      // Winsock ignores select's first argument; a timeout or an error just goes round again.
      if (::select(0, &ready, nullptr, nullptr, &tick) <= 0) continue;
      const int connection = BIO_accept_ex(listener_, nullptr, 0);
      if (connection == -1) continue;
      serve(connection);
      BIO_closesocket(connection);
    }
  }

  // Handshake, read until the head and any Content-Length body have arrived, then write the reply
  // and shut down.
  void serve(int connection) {
    // A client that goes quiet holds the peer up for a bounded time only.
    const DWORD bound = 5000;
    ::setsockopt(static_cast<SOCKET>(connection), SOL_SOCKET, SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&bound), sizeof bound);
    SSL* tls = SSL_new(context_);
    SSL_set_fd(tls, connection);
    // A client that refuses the certificate fails here, so nothing is read and requests_ stays
    // unchanged, which the untrusted case checks.
    if (SSL_accept(tls) == 1) {
      std::string buffer;
      char chunk[4096];
      for (;;) {
        const auto headEnd = buffer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          std::string head = buffer.substr(0, headEnd);
          // A lowercased copy of the head, so the length header matches in any letter case.
          std::transform(head.begin(), head.end(), head.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
          const auto at = head.find("\r\ncontent-length:");
          // 17 is the length of "\r\ncontent-length:"; stoul skips the leading space, so
          // "content-length: 2" gives 2, and a missing header means no body.
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
          // With the head ending at offset 100 and a length of 2, the loop stops once 106 bytes
          // are buffered.
          if (buffer.size() >= headEnd + 4 + length) break;
        }
        const int got = SSL_read(tls, chunk, sizeof chunk);
        // A closed connection, an error or the 5 s receive bound ends the read.
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      // A complete head is enough to count a request and answer, even when the read ended early.
      if (buffer.find("\r\n\r\n") != std::string::npos) {
        ++requests_;
        SSL_write(tls, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(tls);
      }
    }
    SSL_free(tls);
  }

  std::string reply_;
  QSslCertificate certificate_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the serving thread increments it while the test thread reads it.
  std::atomic<int> requests_{0};
  std::thread thread_;
};
#else
// A TLS peer on 127.0.0.1 with a certificate for that address made by openssl for the test; it
// answers every request with `reply` and closes.
class LocalTlsServer {
 public:
  explicit LocalTlsServer(std::string reply) : reply_(std::move(reply)) {
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                              dir_.filePath("key.pem"), "-out", dir_.filePath("cert.pem")});
    if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0) {
      throw std::runtime_error("openssl could not make a certificate");
    }
    QFile keyFile(dir_.filePath("key.pem"));
    QFile certFile(dir_.filePath("cert.pem"));
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly)) {
      throw std::runtime_error("cannot read the certificate");
    }
    certificate_ = QSslCertificate(certFile.readAll());
    auto config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate_);
    // Read as an EC key, matching the "-newkey ec" request above.
    config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    server_.setSslConfiguration(config);
    // Port 0 picks a free port, which serverPort() then reports for url().
    if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");
    // Every connection waiting at the moment of the signal is taken, not just one.
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_, [this] {
      while (auto* socket = server_.nextPendingConnection()) serve(socket);
    });
  }

  const QSslCertificate& certificate() const { return certificate_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
  }
  int requestsRead() const { return requests_; }

 private:
  // Each socket gets its own buffer, shared with its readyRead handler, and deletes itself once
  // disconnected.
  void serve(QTcpSocket* socket) {
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      const auto headEnd = buffer->indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      // Searches a lowercased copy; 17 skips "\r\ncontent-length:", and the value runs to the next
      // '\r'.
      const auto at = buffer->toLower().indexOf("\r\ncontent-length:");
      const auto length = at < 0 ? 0 : buffer->mid(at + 17).split('\r').value(0).trimmed().toInt();
      // Returns to wait for more data until the head and the whole declared body have arrived.
      if (buffer->size() < headEnd + 4 + length) return;
      ++requests_;
      socket->write(reply_.data(), static_cast<qint64>(reply_.size()));
      // Disconnects once the written reply has gone out.
      socket->disconnectFromHost();
    });
  }

  QTemporaryDir dir_;
  QSslServer server_;
  QSslCertificate certificate_;
  std::string reply_;
  // A plain int, since every handler runs on the Qt thread.
  int requests_ = 0;
};
#endif

// Members are built in order loop, server, client and destroyed in reverse, so the client goes
// before the server and the loop outlives both.
class QtHttpClientTest : public ::testing::Test {
 protected:
  // A JSON POST with non-ASCII text and a bearer token; the token "t0k" is later checked never to
  // show in errors.
  HttpRequest request(const std::string& path, Duration timeout = 5s) {
    return HttpRequest{server.url(path),
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}},
                       R"({"data":{"code":"Şube 7"}})",
                       timeout};
  }

  QtEventLoop loop;
  LocalHttpServer server;
  QtHttpClient client;
};

// The reply body is built with an explicit length of 15: the 13 JSON characters, a NUL and a 0xff
// byte, so nothing after the NUL is lost.
TEST_F(QtHttpClientTest, PostsHeadersAndBodyAndReturnsTheWholeReply) {
  const std::string body("{\"result\":{}}\0\xff", 15);
  server.setHandler([&](const auto&) {
    return LocalHttpServer::reply(200, "OK",
                                  {{"Content-Type", "application/json"}, {"X-Trace", "a1"}}, body);
  });
  auto task = client.post(request("/validateBranchCode"));
  ASSERT_TRUE(waitFor(task));
  auto response = task.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, body);
  // Asked in lowercase, showing names match whatever their case.
  EXPECT_EQ(headerOf(response, "x-trace"), "a1");
  EXPECT_EQ(headerOf(response, "content-type"), "application/json");

  // Exactly one request reached the server, with method, target, headers and body as sent.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto& sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/validateBranchCode");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(sent.body, R"({"data":{"code":"Şube 7"}})");
}

// The same TLS peer is refused while its certificate is untrusted and answered once it is trusted.
TEST_F(QtHttpClientTest, HttpsTakesATrustedServerOnlyAndReadsItsReply) {
  LocalTlsServer tls(LocalHttpServer::reply(200, "OK", {{"Content-Type", "application/json"}},
                                            R"({"result":{}})"));
  // Not trusted yet: the exchange fails before anything is sent.
  auto untrusted = client.post(HttpRequest{tls.url("/f"), {}, "{}", 5s});
  ASSERT_TRUE(waitFor(untrusted));
  EXPECT_TRUE(failsWith<HttpTransportError>(untrusted)) << testing::failureText(untrusted);
  EXPECT_EQ(tls.requestsRead(), 0);

  // The default configuration is process-wide, so it is saved and put back afterwards.
  const auto saved = QSslConfiguration::defaultConfiguration();
  auto trusting = saved;
  trusting.addCaCertificate(tls.certificate());
  QSslConfiguration::setDefaultConfiguration(trusting);
  auto trusted = client.post(HttpRequest{tls.url("/f"), {}, "{}", 5s});
  const bool done = waitFor(trusted);
  // Restored before any assertion can end the test, so other tests never start out trusting this
  // peer.
  QSslConfiguration::setDefaultConfiguration(saved);
  ASSERT_TRUE(done);
  ASSERT_FALSE(trusted.failed()) << testing::failureText(trusted);
  EXPECT_EQ(trusted.get().status, 200);
  EXPECT_EQ(trusted.get().body, R"({"result":{}})");
  EXPECT_EQ(tls.requestsRead(), 1);
}

// Every status, success or not, comes back as a reply; the 301 carries a Location yet its own body
// is returned.
TEST_F(QtHttpClientTest, EveryStatusIsAReplyAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    const char* reason;
    HttpHeaders headers;
    std::string body;
  };
  const Case cases[] = {
      {201, "Created", {{"Content-Type", "application/json"}}, R"({"result":{"url":"u"}})"},
      {204, "No Content", {}, ""},
      {301, "Moved Permanently", {{"Location", "/elsewhere"}}, "moved"},
      {404,
       "Not Found",
       {{"Content-Type", "application/json"}},
       R"({"error":{"status":"NOT_FOUND"}})"},
      {500, "Internal Server Error", {}, R"({"error":{"message":"boom"}})"},
      {502,
       "Bad Gateway",
       {{"Content-Type", "text/html; charset=utf-8"}},
       "<html><body>Bad Gateway</body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh server for each case, so its request count belongs to that case alone.
    LocalHttpServer local;
    local.setHandler(
        [&](const auto&) { return LocalHttpServer::reply(c.status, c.reason, c.headers, c.body); });
    auto task =
        client.post(HttpRequest{local.url("/f"), {{"Content-Type", "application/json"}}, "{}", 5s});
    ASSERT_TRUE(waitFor(task));
    auto response = task.get();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(headerOf(response, name), value);
    // One request per case shows the redirect was not followed.
    EXPECT_EQ(local.requests().size(), 1u);
  }
}

TEST_F(QtHttpClientTest, AServerThatNeverAnswersTimesOutWithinTheBoundAndIsHungUpOn) {
  // Returning nullopt makes the server never answer.
  server.setHandler([](const auto&) { return std::nullopt; });
  const Instant start = loop.now();
  auto task = client.post(request("/silent", 300ms));
  ASSERT_TRUE(waitFor(task, 5s));
  EXPECT_TRUE(failsWith<HttpTimeoutError>(task));
  // The timeout never fires before its 300 ms bound.
  EXPECT_GE(loop.now() - start, 300ms);
  // The request was aborted, not left open.
  EXPECT_TRUE(runQtUntil([&] { return server.closedByClient() == 1; }, 2s));
}

TEST_F(QtHttpClientTest, ALateReplyIsNeverUsed) {
  server.setHandler([](const auto&) {
    return LocalHttpServer::reply(200, "OK", {{"Content-Type", "application/json"}},
                                  R"({"result":{"url":"late"}})");
  });
  // The reply is due at 600 ms, well after the 250 ms bound.
  server.setReplyDelay(600ms);
  auto task = client.post(request("/late", 250ms));
  ASSERT_TRUE(waitFor(task, 5s));
  EXPECT_TRUE(failsWith<HttpTimeoutError>(task));
  // By the time the server would answer, the connection is gone.
  testing::runQtFor(700ms);
  EXPECT_EQ(server.lateRepliesWritten(), 0);
  EXPECT_EQ(server.closedByClient(), 1);
  // Read again after that time, the task still holds the same timeout.
  EXPECT_TRUE(failsWith<HttpTimeoutError>(task));
}

TEST_F(QtHttpClientTest, TransportFailuresAreNotReplies) {
  struct Case {
    const char* what;
    std::string url;
  };
  LocalHttpServer hangingUp;
  hangingUp.setHangUp(true);
  // A refused port, a peer that hangs up and an unparsable URL must each fail as a transport
  // error, never as a reply.
  const Case cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/f"},
      {"connection closed without a reply", hangingUp.url("/f")},
      {"not a URL", "::not a url::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto task = client.post(HttpRequest{c.url, {{"Content-Type", "application/json"}}, "{}", 5s});
    ASSERT_TRUE(waitFor(task));
    EXPECT_TRUE(failsWith<HttpTransportError>(task)) << testing::failureText(task);
  }
}

TEST_F(QtHttpClientTest, ARequestWithoutABoundStillGetsItsReply) {
  server.setHandler([](const auto&) { return LocalHttpServer::reply(200, "OK", {}, "late"); });
  server.setReplyDelay(100ms);
  // A zero timeout means no bound, so the reply 100 ms later still arrives.
  auto task = client.post(request("/unbounded", 0s));
  ASSERT_TRUE(waitFor(task));
  EXPECT_EQ(task.get().body, "late");
}

TEST_F(QtHttpClientTest, ConcurrentRequestsUseConnectionsOfTheirOwn) {
  // Each reply echoes its request's target, so swapped replies would show, and two accepted
  // connections show neither request waited on the other.
  server.setHandler(
      [](const RecordedHttpRequest& r) { return LocalHttpServer::reply(200, "OK", {}, r.target); });
  auto first = client.post(request("/one"));
  auto second = client.post(request("/two"));
  ASSERT_TRUE(runQtUntil([&] { return first.done() && second.done(); }, 5s));
  EXPECT_EQ(first.get().body, "/one");
  EXPECT_EQ(second.get().body, "/two");
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(QtHttpClientTest, ClosingTheClientFailsWhatIsStillOpen) {
  server.setHandler([](const auto&) { return std::nullopt; });
  auto other = std::make_unique<QtHttpClient>();
  auto task = other->post(request("/silent"));
  // Waits until the server holds the request, so it is in flight when the client is destroyed.
  ASSERT_TRUE(runQtUntil([&] { return server.requests().size() == 1; }, 2s));
  other.reset();
  // The failure must come within a second of the client going away.
  ASSERT_TRUE(waitFor(task, 1s));
  EXPECT_TRUE(failsWith<HttpTransportError>(task));
}

TEST_F(QtHttpClientTest, ProxyAuthenticationStatusIsAReplyLikeAnyOther) {
  // No proxy is in use: a 407 is just what the server said.
  server.setHandler([](const auto&) {
    return LocalHttpServer::reply(
        407, "Proxy Authentication Required",
        {{"Content-Type", "application/json"}, {"Proxy-Authenticate", "Basic realm=\"x\""}},
        R"({"error":{"status":"UNAUTHENTICATED"}})");
  });
  auto task = client.post(request("/f"));
  ASSERT_TRUE(waitFor(task));
  ASSERT_FALSE(task.failed()) << testing::failureText(task);
  EXPECT_EQ(task.get().status, 407);
  EXPECT_EQ(task.get().body, R"({"error":{"status":"UNAUTHENTICATED"}})");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(QtHttpClientTest, HeadersWithLineBreaksAreRefusedBeforeAnythingIsSent) {
  // Breaks as CRLF, lone LF and lone CR in a value, CRLF inside a name, and a trailing CRLF after
  // the token.
  const HttpHeaders cases[] = {
      {{"X-Note", "a\r\nX-Injected: 1"}},
      {{"X-Note", "a\nX-Injected: 1"}},
      {{"X-Note", "a\rb"}},
      {{"X-Injected: 1\r\nX-Note", "a"}},
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k\r\n"}},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers.back().first);
    auto task = client.post(HttpRequest{server.url("/f"), headers, "{}", 5s});
    ASSERT_TRUE(waitFor(task));
    EXPECT_TRUE(failsWith<HttpTransportError>(task));
    // The token in the value never shows in the error.
    EXPECT_EQ(testing::failureText(task).find("t0k"), std::string::npos);
  }
  testing::runQtFor(100ms);
  // Even 100 ms later no connection was ever opened.
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

// A POST is never sent again after its connection drops: one request and one connection only.
TEST_F(QtHttpClientTest, APostWhoseConnectionDropsIsSentOnceAndFails) {
  server.setHangUp(true);
  auto task = client.post(request("/f"));
  ASSERT_TRUE(waitFor(task));
  EXPECT_TRUE(failsWith<HttpTransportError>(task)) << testing::failureText(task);
  testing::runQtFor(200ms);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(QtHttpClientTest, EncodedBodiesAreDecodedAndBodiesThatCannotBeDecodedOrFramedFail) {
  const std::string json = R"({"result":{"branchName":"Kadıköy Şube 7","tracks":[1,2,3,4,5,6]}})";
  const std::string gzip = zlibCompressed(json, 15 + 16);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string body;
    bool decodes;
  };
  auto length = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size());
  };
  // Cut in the middle, so the stream never reaches its end.
  const std::string halfGzip = gzip.substr(0, gzip.size() / 2);
  const std::string deflate = zlibCompressed(json, 15);
  const std::string rawDeflate = zlibCompressed(json, -15);
  const std::string br = brotliCompressed(json);
  std::string badCrc = gzip;
  // The last eight gzip bytes are the CRC32 and then the length, so size - 6 sits inside the
  // checksum; flipping it with 0x55 leaves the compressed data intact but the check fails.
  badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 0x55);
  // Every decoding case must give back json; the corrupt cases send plain json labelled as
  // encoded, and raw deflate is accepted under "deflate".
  const Case cases[] = {
      {"plain", {length(json)}, json, true},
      {"gzip", {"Content-Encoding: gzip", length(gzip)}, gzip, true},
      {"deflate", {"Content-Encoding: deflate", length(deflate)}, deflate, true},
      {"raw deflate", {"Content-Encoding: deflate", length(rawDeflate)}, rawDeflate, true},
      {"br", {"Content-Encoding: br", length(br)}, br, true},
      {"identity", {"Content-Encoding: identity", length(json)}, json, true},
      {"gzip without a length", {"Content-Encoding: gzip"}, gzip, true},
      {"corrupt gzip", {"Content-Encoding: gzip", length(json)}, json, false},
      {"corrupt deflate", {"Content-Encoding: deflate", length(json)}, json, false},
      {"corrupt br", {"Content-Encoding: br", length(json)}, json, false},
      {"half a gzip body", {"Content-Encoding: gzip", length(halfGzip)}, halfGzip, false},
      {"gzip with a wrong checksum", {"Content-Encoding: gzip", length(badCrc)}, badCrc, false},
      {"gzip with bytes after it",
       {"Content-Encoding: gzip", length(gzip + "xx")},
       gzip + "xx",
       false},
      {"unknown coding", {"Content-Encoding: zz", length(json)}, json, false},
      {"two different lengths",
       {"Content-Length: 10", "Content-Length: " + std::to_string(json.size())},
       json,
       false},
      {"two different lengths in one line", {"Content-Length: 10, 12"}, json, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalHttpServer local;
    // Content-Type goes first, followed by the lines of the case.
    std::vector<std::string> lines{"Content-Type: application/json"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    const auto raw = rawReply("HTTP/1.1 200 OK", lines, c.body);
    local.setHandler([&](const auto&) { return raw; });
    auto task = client.post(HttpRequest{local.url("/f"), {}, "{}", 5s});
    ASSERT_TRUE(waitFor(task));
    if (c.decodes) {
      ASSERT_FALSE(task.failed()) << testing::failureText(task);
      EXPECT_EQ(task.get().status, 200);
      EXPECT_EQ(task.get().body, json);
    } else {
      // When the task did not fail, the message shows the body that was wrongly taken as a reply.
      EXPECT_TRUE(failsWith<HttpTransportError>(task))
          << (task.failed() ? testing::failureText(task) : "reply: " + task.get().body);
    }
  }
}

TEST_F(QtHttpClientTest, TheMediaTypeAndCharsetComeFromOneOfTwoContentTypeHeaders) {
  const std::string text = "Kadıköy Şube 7";
  struct Case {
    const char* first;
    const char* second;
  };
  // The charset may sit on either header or on neither; every case must read back the same UTF-8
  // text.
  const Case cases[] = {
      {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {"text/plain; charset=utf-8", "text/plain"},
      {"text/plain", "text/plain; charset=utf-8"},
      {"application/json", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    LocalHttpServer local;
    const auto raw =
        rawReply("HTTP/1.1 200 OK",
                 {std::string("Content-Type: ") + c.first, std::string("Content-Type: ") + c.second,
                  "Content-Length: " + std::to_string(text.size())},
                 text);
    local.setHandler([&](const auto&) { return raw; });
    auto task = client.post(HttpRequest{local.url("/f"), {}, "{}", 5s});
    ASSERT_TRUE(waitFor(task));
    ASSERT_FALSE(task.failed()) << testing::failureText(task);
    EXPECT_EQ(task.get().bodyText(), text);
  }
}

TEST_F(QtHttpClientTest, AReplyLargerThanTheLimitFailsAndOneAtTheLimitIsWhole) {
  constexpr std::size_t kLimit = 256 * 1024;
  // A client with a 256 KiB reply limit, separate from the fixture's.
  QtHttpClient limited(kLimit);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string body;
    bool fits;
  };
  const std::string atLimit(kLimit, 'a');
  const std::string overLimit(kLimit + 1, 'a');
  // 1 MiB of 'a' compresses to a small gzip body, so only the decoded size is over the limit.
  const std::string bomb = zlibCompressed(std::string(4 * kLimit, 'a'), 15 + 16);
  const Case cases[] = {
      {"at the limit", {"Content-Length: " + std::to_string(kLimit)}, atLimit, true},
      {"one byte over", {"Content-Length: " + std::to_string(kLimit + 1)}, overLimit, false},
      {"over, without a length", {}, overLimit, false},
      {"over once decoded",
       {"Content-Encoding: gzip", "Content-Length: " + std::to_string(bomb.size())},
       bomb,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalHttpServer local;
    const auto raw = rawReply("HTTP/1.1 200 OK", c.lines, c.body);
    local.setHandler([&](const auto&) { return raw; });
    auto task = limited.post(HttpRequest{local.url("/f"), {}, "{}", 5s});
    ASSERT_TRUE(waitFor(task));
    if (c.fits) {
      ASSERT_FALSE(task.failed()) << testing::failureText(task);
      EXPECT_EQ(task.get().body.size(), kLimit);
    } else {
      EXPECT_TRUE(failsWith<HttpTransportError>(task)) << testing::failureText(task);
    }
  }
}

TEST_F(QtHttpClientTest, AnEndlessBodyFailsAtTheLimitLongBeforeTheBound) {
  // Far more than the build's limit, with no length: only the limit can end it early.
  testing::ThreadedHttpPeer endless("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n",
                                    std::string(64 * 1024, 'a'), 8 * client.replyLimitBytes());
  const Instant start = loop.now();
  auto task = client.post(HttpRequest{endless.url("/f"), {}, "{}", 20s});
  ASSERT_TRUE(waitFor(task, 25s));
  EXPECT_TRUE(failsWith<HttpTransportError>(task)) << testing::failureText(task);
  // Ends well within the 20 s bound.
  EXPECT_LT(loop.now() - start, 10s);
}

TEST_F(QtHttpClientTest, AnEndlessBodyGrowsMemoryByLittleMoreThanTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer, freed memory stays resident, so growth would say nothing.
  GTEST_SKIP() << "the sanitizer's own bookkeeping holds freed memory";
#endif
  testing::ThreadedHttpPeer endless("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n",
                                    std::string(64 * 1024, 'a'), std::size_t{1} << 30, 20s);
  // Created after the peer and just before the request, so its baseline leaves out the peer's
  // setup.
  PeakResident resident;
  ASSERT_TRUE(resident.started());
  auto task = client.post(HttpRequest{endless.url("/f"), {}, "{}", 20s});
  ASSERT_TRUE(waitFor(task, 25s));
  EXPECT_TRUE(failsWith<HttpTransportError>(task)) << testing::failureText(task);
  // Whole MiB, truncated by integer division.
  const long growthMib = (resident.peakKib() - resident.beforeKib()) / 1024;
  const long limitMib = static_cast<long>(client.replyLimitBytes() >> 20);
  std::printf("resident growth for an endless reply: %ld MiB (limit %ld MiB)\n", growthMib,
              limitMib);
  // Growth may pass the limit by up to 8 MiB.
  EXPECT_LE(growthMib, limitMib + 8);
}

TEST_F(QtHttpClientTest, AChunkedBodyCutBeforeItsLastChunkIsATransportFailureEveryTime) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // "400" is hex for 1024, matching the 1024 bytes after it; eight chunks make 8192 bytes.
  const std::string chunk = "400\r\n" + std::string(1024, 'a') + "\r\n";
  std::string chunks;
  for (int i = 0; i < 8; ++i) chunks += chunk;
  struct Case {
    const char* what;
    std::string reply;
  };
  // Each reply is cut somewhere before the closing "0\r\n\r\n".
  const Case cases[] = {
      {"after a whole chunk", head + chunks},
      {"inside a chunk", head + chunks + "400\r\n" + std::string(100, 'a')},
      {"inside a size line", head + chunks + "4"},
      {"after the last chunk's size", head + chunks + "0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalHttpServer local;
    local.setHandler([&](const auto&) { return c.reply; });
    // Many at once, as the fault showed only under load.
    std::vector<Task<HttpResponse>> tasks;
    // 24 requests at once against the same cut reply.
    for (int i = 0; i < 24; ++i)
      tasks.push_back(client.post(HttpRequest{local.url("/f"), {}, "{}", 10s}));
    ASSERT_TRUE(runQtUntil(
        [&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.done(); }); },
        15s));
    int replies = 0;
    int otherFailures = 0;
    // Counts replies and failures of any other type; both must stay at zero.
    for (const auto& task : tasks) {
      if (!task.failed())
        ++replies;
      else if (!failsWith<HttpTransportError>(task))
        ++otherFailures;
    }
    EXPECT_EQ(replies, 0) << "cut bodies taken as replies";
    EXPECT_EQ(otherFailures, 0) << "not failed as a transport failure";
  }
  // The whole body, last chunk and all, is a reply.
  LocalHttpServer whole;
  // With the closing chunk the 8192 bytes come back as one reply.
  whole.setHandler([&](const auto&) { return head + chunks + "0\r\n\r\n"; });
  auto task = client.post(HttpRequest{whole.url("/f"), {}, "{}", 5s});
  ASSERT_TRUE(waitFor(task));
  ASSERT_FALSE(task.failed()) << testing::failureText(task);
  EXPECT_EQ(task.get().body.size(), 8u * 1024);
}

TEST_F(QtHttpClientTest, AClientThatGoesAwayHasEndedItsRequestThreads) {
  // Every earlier client has gone with its threads.
  ASSERT_EQ(QtHttpClient::requestThreadsAlive(), 0u);
  // "/silent" never gets an answer; any other target gets 200 with "{}".
  server.setHandler([](const RecordedHttpRequest& request) -> std::optional<std::string> {
    if (request.target == "/silent") return std::nullopt;
    return LocalHttpServer::reply(200, "OK", {}, "{}");
  });
  auto other = std::make_unique<QtHttpClient>();
  // Answered, refused (their threads may still be closing), and one still unanswered.
  auto answered = other->post(request("/f"));
  ASSERT_TRUE(waitFor(answered));
  EXPECT_FALSE(answered.failed()) << testing::failureText(answered);
  auto refused = other->post(HttpRequest{
      "http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/f", {}, "{}", 5s});
  ASSERT_TRUE(waitFor(refused));
  EXPECT_TRUE(failsWith<HttpTransportError>(refused));
  auto silent = other->post(request("/silent"));
  // Two requests reach the server, "/f" and "/silent"; the refused one never connects.
  ASSERT_TRUE(runQtUntil([&] { return server.requests().size() == 2; }, 5s));
  // At least the silent request's thread is still running.
  EXPECT_GE(QtHttpClient::requestThreadsAlive(), 1u);
  other.reset();
  // Without a turn of the loop in between: nothing of them is left to end later.
  EXPECT_EQ(QtHttpClient::requestThreadsAlive(), 0u);
  // The silent request has already failed, without a turn of the loop.
  EXPECT_TRUE(failsWith<HttpTransportError>(silent));
}

TEST_F(QtHttpClientTest, APeerFloodingHeaderLinesHoldsUpNeitherTheLoopNorTheNextRequest) {
  // Each line is 9 + 90 + 2 = 101 bytes, so 649 lines make 65549 bytes, just over 64 KiB.
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "X-Flood: " + std::string(90, 'f') + "\r\n";
  testing::ThreadedHttpPeer flood("HTTP/1.1 200 OK\r\n", lines, std::size_t{1} << 31, 10s);
  // Counted before the flood, so the ended thread can be seen by the count falling back.
  const long threadsBefore = threadCount();
  auto flooded = client.post(HttpRequest{flood.url("/f"), {}, "{}", 300ms});
  ASSERT_TRUE(waitFor(flooded, 10s));
  EXPECT_TRUE(flooded.failed());
  // Its thread ends although the peer floods on (a thread still busy at exit is a leak).
  EXPECT_TRUE(runQtUntil([&] { return threadCount() <= threadsBefore; }, 3s))
      << threadCount() << " threads, " << threadsBefore << " before";

  // Right after, the loop keeps time and the next request keeps its own bound.
  server.setHandler([](const auto&) { return std::nullopt; });
  const Instant start = loop.now();
  std::optional<Instant> ticked;
  // Must fire within 1 s of start, showing the flood left the loop free to keep time.
  Timer::start(50ms, [&] { ticked = loop.now(); });
  auto next = client.post(request("/silent", 300ms));
  ASSERT_TRUE(waitFor(next, 10s));
  EXPECT_TRUE(failsWith<HttpTimeoutError>(next));
  // The next request's 300 ms bound still ends it quickly, well within 2 s.
  EXPECT_LT(loop.now() - start, 2s);
  ASSERT_TRUE(ticked.has_value());
  EXPECT_LT(*ticked - start, 1s);
}

}  // namespace
}  // namespace tevano
