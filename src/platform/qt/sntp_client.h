#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ntp_client.h"

class QObject;

namespace tevano {

// One SNTP query that did not yield a time: the host did not resolve, the socket failed, the
// reply was not usable or did not come within the bound.
class NtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct SntpQuery;
}

// The SNTP client (NTP version 3, client mode) of the schedule clock. Each `now()` looks the
// host up, takes the first address, sends one 48-byte request from a fresh UDP socket on a
// system-chosen port and takes the first usable answer from the server. The offset is
// ((T2 - T1) + (T3 - T4)) / 2 in whole milliseconds, truncated toward zero, and the network time
// is T1 plus that offset, T1 being the loop's clock at the request as the reply echoes it (the
// loop's clock, not the PC's: a setting of the PC's clock meanwhile does not move the answer).
//
// The bound covers the whole query, name lookup included, so a caller never waits longer.
// Datagrams from anyone but the server's address and port are ignored, and so are replies that
// are no usable answer: one that does not echo the request's timestamp, is not a server's answer,
// comes from a server that says it is not synchronised (leap indicator 3, stratum 16 and above)
// or is a kiss-of-death (stratum 0). The query waits on for a usable one until the bound, and
// then fails saying why the last reply was passed over. A query that ends before its name lookup
// leaves nothing behind.
class SntpClient final : public NtpClient {
 public:
  static constexpr std::uint16_t kNtpPort = 123;

  // The build's NTP host and wait bound.
  SntpClient();
  // Tests only may choose another port.
  SntpClient(std::string host, Duration waitBound, std::uint16_t port = kNtpPort);
  ~SntpClient() override;

  Task<Instant> now() override;

  const std::string& host() const { return host_; }
  Duration waitBound() const { return waitBound_; }

 private:
  std::string host_;
  Duration waitBound_;
  std::uint16_t port_;
  std::unique_ptr<QObject> owner_;  // parent of every open query's socket and lookup receiver
  std::vector<std::weak_ptr<detail::SntpQuery>> open_;
};

// The wire format, shared with the tests' responder.
namespace sntp {

// 64-bit NTP timestamp (seconds since 1900 in the high half, binary fraction in the low half)
// of an instant; instants from 1968 to 2104 map unambiguously.
std::uint64_t toNtpTimestamp(Instant instant);
// The instant of an NTP timestamp, to the nearest microsecond (a set high bit of the seconds
// means the era before 2036, a clear one the era after).
Instant fromNtpTimestamp(std::uint64_t timestamp);
// Signed span between two NTP timestamps in nanoseconds (b - a).
std::int64_t nanosBetween(std::uint64_t a, std::uint64_t b);
// The clock offset ((t2 - t1) + (t3 - t4)) / 2 in whole milliseconds, truncated toward zero.
std::int64_t offsetMillis(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4);

}  // namespace sntp

}  // namespace tevano
