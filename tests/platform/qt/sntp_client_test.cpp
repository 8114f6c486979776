/*
 * Tests the SNTP client in two layers. The first layer covers the pure wire-format helpers: NTP
 * timestamp conversion across the era boundary, and the clock-offset formula. The second layer
 * runs whole queries against a LocalNtpResponder on 127.0.0.1. The responder can shift its clock,
 * hold its answer, stay silent, send malformed or unsynchronised replies, or answer from another
 * port. Each query returns a Task<Instant> that the tests wait on through the Qt event loop. A
 * failed query must raise NtpError.
 */
#include "platform/qt/sntp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Leak checking is enabled only in AddressSanitizer builds, where the LeakSanitizer interface is
// available.
#define TEVANO_LEAK_CHECK 1
#else
#define TEVANO_LEAK_CHECK 0
#endif

#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::LocalNtpResponder;
using testing::waitFor;

// A name that can never resolve and that Qt rejects without asking any DNS server.
constexpr const char* kUnresolvableHost = "no-such-host..invalid";

// Builds a UTC Instant from a civil date; for example, at(1970, 1, 1, 0, 0, 0) is zero since the
// epoch, and us adds microseconds.
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return Instant(sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours(h) +
                 minutes(mi) + seconds(s) + microseconds(us));
}

// Returns true only when get throws NtpError; success or any other exception type gives false.
bool failsWithNtpError(const Task<Instant>& task) {
  try {
    task.get();
  } catch (const NtpError&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST(SntpWireFormatTest, TimestampsRoundTripToTheMicrosecondAcrossTheEraBoundary) {
  const Instant cases[] = {
      at(1970, 1, 1, 0, 0, 0),
      at(2026, 3, 29, 0, 59, 59, 999'999),
      at(2036, 2, 7, 6, 28, 15, 999'999),  // last instant of NTP era 0
      at(2036, 2, 7, 6, 28, 16),           // first of era 1
      at(2090, 12, 31, 23, 59, 59, 1),
  };
  // The NTP fraction is finer than a microsecond, so each instant must come back exactly,
  // including the ones just before and after the 32-bit seconds wrap.
  for (auto instant : cases) {
    EXPECT_EQ(sntp::fromNtpTimestamp(sntp::toNtpTimestamp(instant)), instant)
        << instant.time_since_epoch().count();
  }
  // NTP counts seconds from 1900 in the upper 32 bits, so the Unix epoch sits 2,208,988,800
  // seconds in, with a zero fraction.
  EXPECT_EQ(sntp::toNtpTimestamp(at(1970, 1, 1, 0, 0, 0)), 2'208'988'800ULL << 32);
  // At the start of era 1 the 32-bit seconds field has wrapped, so it reads 0 again.
  EXPECT_EQ(sntp::toNtpTimestamp(at(2036, 2, 7, 6, 28, 16)) >> 32, 0u);
}

TEST(SntpWireFormatTest, OffsetIsTheMeanOfBothLegsInWholeMillisecondsTowardZero) {
  const Instant t1 = at(2026, 6, 1, 12, 0, 0);
  struct Case {
    Duration t2, t3, t4;  // after t1
    std::int64_t offsetMs;
  };
  // Offset is ((t2 - t1) + (t3 - t4)) / 2. For the hour case, (3,600,010 + 3,600,011 - 21) / 2 =
  // 3,600,000 ms. For -1.999 ms, the division is cut toward zero, which gives -1 rather than -2.
  const Case cases[] = {
      {10ms, 11ms, 21ms, 0},                           // symmetric path, clocks agree
      {3'600'010ms, 3'600'011ms, 21ms, 3'600'000},     // server an hour ahead
      {-2'000ms + 5ms, -2'000ms + 5ms, 10ms, -2'000},  // server two seconds behind
      {1'999us, 1'999us, 0us, 1},                      // +1.999 ms -> 1
      {-1'999us, -1'999us, 0us, -1},                   // -1.999 ms -> -1, not -2
      {999us, 999us, 0us, 0},
      {-999us, -999us, 0us, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sntp::offsetMillis(sntp::toNtpTimestamp(t1), sntp::toNtpTimestamp(t1 + c.t2),
                                 sntp::toNtpTimestamp(t1 + c.t3), sntp::toNtpTimestamp(t1 + c.t4)),
              c.offsetMs)
        << c.t2.count() << " " << c.t3.count() << " " << c.t4.count();
  }
}

class SntpClientTest : public ::testing::Test {
 protected:
  // Each client asks the local responder, and the bound limits how long one query waits for a
  // reply.
  SntpClient client(Duration bound = 2s) { return SntpClient("127.0.0.1", bound, ntp.port()); }

  QtEventLoop loop;
  LocalNtpResponder ntp;
};

TEST_F(SntpClientTest, NetworkTimeIsThePcClockPlusTheServersOffsetWhenTheAnswerComes) {
  // A server that holds its answer (its stamps say so) makes the exchange last that long: the
  // time given is the network's when the answer came, not when the request left, or every
  // clock set by it would lag by its round trip.
  struct Case {
    Duration offset;
    Duration hold;
  };
  const Case cases[] = {{0ms, 0ms},
                        {2h + 37min + 12s + 345ms, 0ms},
                        {-(5 * 24h) - 1ms, 0ms},
                        {0ms, 300ms},
                        {-1h, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset.count()) + " hold " + std::to_string(c.hold.count()));
    ntp.setClockOffset(c.offset);
    ntp.setHold(c.hold);
    auto sntp = client();
    auto task = sntp.now();
    ASSERT_TRUE(waitFor(task));
    const Instant after = loop.now();
    const Instant network = task.get();
    // Within the millisecond cut (and the turns the wait took to see the answer).
    EXPECT_LE(network, after + c.offset + 1ms);
    // The 50 ms slack covers the loop turns that waitFor takes to notice the finished task.
    EXPECT_GE(network, after + c.offset - 50ms);
  }
}

TEST_F(SntpClientTest, SendsOneVersion3ClientRequestStampedWithThePcClock) {
  auto sntp = client();
  const Instant before = loop.now();
  auto task = sntp.now();
  ASSERT_TRUE(waitFor(task));
  ASSERT_EQ(ntp.requests().size(), 1u);
  const QByteArray request = ntp.requests()[0];
  // An SNTP request is 48 bytes; byte 0 is the header byte the test compares against 0x1B.
  ASSERT_EQ(request.size(), 48);
  EXPECT_EQ(static_cast<unsigned char>(request[0]), 0x1B);
  std::uint64_t transmit = 0;
  // Bytes 40 to 47 hold the transmit timestamp, big-endian, so they are shifted in one byte at a
  // time.
  for (int i = 40; i < 48; ++i) transmit = (transmit << 8) | static_cast<unsigned char>(request[i]);
  const Instant stamped = sntp::fromNtpTimestamp(transmit);
  // The stamp must lie between the clock readings taken before the call and after the answer.
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, loop.now());
  // Every other field is sent as zero; only the header byte and the transmit stamp carry data.
  for (int i = 1; i < 40; ++i) EXPECT_EQ(request[i], 0) << i;
}

TEST_F(SntpClientTest, AReplyThatNeverComesFailsOnceTheBoundHasPassed) {
  ntp.setMode(LocalNtpResponder::Mode::silent);
  auto sntp = client(250ms);
  const Instant start = loop.now();
  auto task = sntp.now();
  ASSERT_TRUE(waitFor(task, 5s));
  EXPECT_TRUE(failsWithNtpError(task)) << testing::failureText(task);
  // The failure must not come before the bound has passed.
  EXPECT_GE(loop.now() - start, 250ms);
  // A silent server gets one request only; the client does not retry within the bound.
  EXPECT_EQ(ntp.requests().size(), 1u);
}

TEST_F(SntpClientTest, UnusableRepliesFailTheQuery) {
  const LocalNtpResponder::Mode modes[] = {LocalNtpResponder::Mode::wrongOriginate,
                                           LocalNtpResponder::Mode::shortReply,
                                           LocalNtpResponder::Mode::clientMode};
  // A reply that does not echo our stamp, one that is too short, and one in client mode each end
  // the query with NtpError, not with a time.
  for (auto mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    ntp.setMode(mode);
    auto sntp = client(300ms);
    auto task = sntp.now();
    ASSERT_TRUE(waitFor(task));
    EXPECT_TRUE(failsWithNtpError(task)) << testing::failureText(task);
  }
}

TEST_F(SntpClientTest, AnUnsynchronisedServerIsNoReply) {
  // Three years off, and saying so: its time must not become network time.
  ntp.setClockOffset(3 * 365 * 24h);
  const LocalNtpResponder::Mode modes[] = {LocalNtpResponder::Mode::unsynchronised,
                                           LocalNtpResponder::Mode::stratum16};
  for (auto mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    ntp.setMode(mode);
    auto sntp = client(300ms);
    auto task = sntp.now();
    ASSERT_TRUE(waitFor(task));
    EXPECT_TRUE(failsWithNtpError(task)) << "taken as network time";
  }
}

// A bad datagram arriving first must be skipped while the client keeps waiting, so the real answer
// one hour ahead still becomes the result, within a second.
TEST_F(SntpClientTest, AnUnusableDatagramBeforeTheServersAnswerIsPassedOver) {
  ntp.setClockOffset(1h);
  const LocalNtpResponder::Mode junk[] = {
      LocalNtpResponder::Mode::wrongOriginate, LocalNtpResponder::Mode::shortReply,
      LocalNtpResponder::Mode::clientMode, LocalNtpResponder::Mode::unsynchronised,
      LocalNtpResponder::Mode::stratum16};
  for (auto mode : junk) {
    SCOPED_TRACE(static_cast<int>(mode));
    ntp.setJunkFirst(mode);
    auto sntp = client();
    auto task = sntp.now();
    ASSERT_TRUE(waitFor(task));
    ASSERT_FALSE(task.failed()) << testing::failureText(task);
    EXPECT_NEAR(duration_cast<milliseconds>(task.get() - loop.now()).count(), 3'600'000, 1'000);
  }
}

TEST_F(SntpClientTest, QueriesThatEndDuringTheNameLookupLeaveNothingBehind) {
  // A zero bound ends each query on the next loop turn, before its lookup has answered.
  std::vector<Task<Instant>> tasks;
  {
    // "localhost" needs a name lookup, and the zero bound makes every one of the 20 queries end
    // while its lookup is still pending.
    SntpClient sntp("localhost", 0ms, ntp.port());
    for (int i = 0; i < 20; ++i) tasks.push_back(sntp.now());
    ASSERT_TRUE(testing::runQtUntil(
        [&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.done(); }); },
        5s));
  }
  // Let the lookups finish and their results arrive after the queries have gone.
  testing::runQtFor(300ms);
  // Each query ended by its bound still fails with NtpError after the client is gone.
  for (const auto& task : tasks) EXPECT_TRUE(failsWithNtpError(task));
#if TEVANO_LEAK_CHECK
  // A nonzero result means LeakSanitizer found leaked memory, such as lookup state kept alive past
  // its query.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(SntpClientTest, AnswersFromAnotherPortAreIgnored) {
  // A correct answer, but sent from a socket other than the one asked: no reply comes.
  ntp.setMode(LocalNtpResponder::Mode::answerFromOtherPort);
  auto sntp = client(300ms);
  auto task = sntp.now();
  ASSERT_TRUE(waitFor(task, 5s));
  EXPECT_TRUE(failsWithNtpError(task));
  // The only request sent is the one the wrong-port answer replied to.
  EXPECT_EQ(ntp.requests().size(), 1u);
}

TEST_F(SntpClientTest, AHostThatDoesNotResolveFails) {
  SntpClient sntp(kUnresolvableHost, 2s, ntp.port());
  auto task = sntp.now();
  ASSERT_TRUE(waitFor(task));
  EXPECT_TRUE(failsWithNtpError(task)) << testing::failureText(task);
  // The name fails before any datagram is sent, so the responder never sees a request.
  EXPECT_TRUE(ntp.requests().empty());
}

// Two queries started together on one client each receive their own answer and send their own
// request.
TEST_F(SntpClientTest, OverlappingQueriesAreIndependent) {
  ntp.setClockOffset(1h);
  auto sntp = client();
  auto first = sntp.now();
  auto second = sntp.now();
  ASSERT_TRUE(testing::runQtUntil([&] { return first.done() && second.done(); }, 5s));
  EXPECT_NEAR(duration_cast<milliseconds>(first.get() - loop.now()).count(), 3'600'000, 1'000);
  EXPECT_NEAR(duration_cast<milliseconds>(second.get() - loop.now()).count(), 3'600'000, 1'000);
  EXPECT_EQ(ntp.requests().size(), 2u);
}

// A default-built client must have a non-empty host and a positive wait bound.
TEST(SntpClientSettingsTest, TheBuildsHostAndBoundArePublicDefaults) {
  QtEventLoop loop;
  SntpClient sntp;
  EXPECT_FALSE(sntp.host().empty());
  EXPECT_GT(sntp.waitBound(), 0s);
}

}  // namespace
}  // namespace tevano
