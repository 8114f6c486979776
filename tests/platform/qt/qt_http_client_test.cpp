#include "platform/qt/qt_http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::RecordedHttpRequest;
using testing::runQtUntil;
using testing::waitFor;

std::optional<std::string> headerOf(const HttpResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (QString::fromStdString(key).compare(QString::fromStdString(name), Qt::CaseInsensitive) ==
        0) {
      return value;
    }
  }
  return std::nullopt;
}

template <class Error>
bool failsWith(const Task<HttpResponse>& task) {
  try {
    task.get();
  } catch (const Error&) {
    return true;
  } catch (...) {
  }
  return false;
}

class QtHttpClientTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(headerOf(response, "x-trace"), "a1");
  EXPECT_EQ(headerOf(response, "content-type"), "application/json");

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/validateBranchCode");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(sent.body, R"({"data":{"code":"Şube 7"}})");
}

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
    EXPECT_EQ(local.requests().size(), 1u);
  }
}

TEST_F(QtHttpClientTest, AServerThatNeverAnswersTimesOutWithinTheBoundAndIsHungUpOn) {
  server.setHandler([](const auto&) { return std::nullopt; });
  const Instant start = loop.now();
  auto task = client.post(request("/silent", 300ms));
  ASSERT_TRUE(waitFor(task, 5s));
  EXPECT_TRUE(failsWith<HttpTimeoutError>(task));
  EXPECT_GE(loop.now() - start, 300ms);
  // The request was aborted, not left open.
  EXPECT_TRUE(runQtUntil([&] { return server.closedByClient() == 1; }, 2s));
}

TEST_F(QtHttpClientTest, ALateReplyIsNeverUsed) {
  server.setHandler([](const auto&) {
    return LocalHttpServer::reply(200, "OK", {{"Content-Type", "application/json"}},
                                  R"({"result":{"url":"late"}})");
  });
  server.setReplyDelay(600ms);
  auto task = client.post(request("/late", 250ms));
  ASSERT_TRUE(waitFor(task, 5s));
  EXPECT_TRUE(failsWith<HttpTimeoutError>(task));
  // By the time the server would answer, the connection is gone.
  testing::runQtFor(700ms);
  EXPECT_EQ(server.lateRepliesWritten(), 0);
  EXPECT_EQ(server.closedByClient(), 1);
  EXPECT_TRUE(failsWith<HttpTimeoutError>(task));
}

TEST_F(QtHttpClientTest, TransportFailuresAreNotReplies) {
  struct Case {
    const char* what;
    std::string url;
  };
  LocalHttpServer hangingUp;
  hangingUp.setHangUp(true);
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

TEST_F(QtHttpClientTest, ConcurrentRequestsUseConnectionsOfTheirOwn) {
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
  ASSERT_TRUE(runQtUntil([&] { return server.requests().size() == 1; }, 2s));
  other.reset();
  ASSERT_TRUE(waitFor(task, 1s));
  EXPECT_TRUE(failsWith<HttpTransportError>(task));
}

}  // namespace
}  // namespace tevano
