/*
 * Decides whether a D-Bus address answers by speaking the start of the protocol over non-blocking
 * Unix sockets. ask splits the address list on ';', parses each entry into a transport and
 * unescaped key/value pairs, and hands unix entries to askUnix with one shared deadline. askUnix
 * connects, sends a nul byte and AUTH EXTERNAL with the user id, and reads one line. On OK it
 * sends BEGIN and a hand-built Hello call, then waits for 16 bytes of reply. Every wait goes
 * through poll with the time left before that deadline, so the whole probe stays within it.
 */
#include "platform/qt/dbus_bus_probe.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tevano {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = DBusBusProbe::Outcome;

// One entry of an address list: "unix:path=/run/user/1000/bus".
struct Entry {
  std::string transport;
  std::vector<std::pair<std::string, std::string>> keys;

  // Returns the first pair with a matching key; a repeated key later in the entry is ignored.
  std::optional<std::string> value(std::string_view key) const {
    for (const auto& [k, v] : keys) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Values are %-escaped; a broken escape leaves the entry unusable, as libdbus rejects it.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two more characters: "%2" (size 2, i = 0) fails since 2 >= 2, while "%2f"
    // passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigit(text[i + 1]);
    const int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example "%2f" gives 2 * 16 + 15 = 47, the byte '/'.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    // A length of npos takes the rest of the text, so "a;;b" gives "a", "" and "b", and an empty
    // text gives one empty part.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<Entry> parseEntry(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Entry entry{std::string(text.substr(0, colon)), {}};
  const auto rest = text.substr(colon + 1);
  // "unix:" with nothing after the colon is an entry without keys, which askUnix answers with
  // unknown.
  if (rest.empty()) return entry;
  for (auto pair : split(rest, ',')) {
    const auto equals = pair.find('=');
    // A pair without '=', including the empty one from ",,", rejects the whole entry.
    if (equals == std::string_view::npos) return std::nullopt;
    auto value = unescape(pair.substr(equals + 1));
    if (!value) return std::nullopt;
    entry.keys.emplace_back(std::string(pair.substr(0, equals)), std::move(*value));
  }
  return entry;
}

int remainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  // Once the deadline has passed this gives 0, so poll returns at once and waitFor reports the
  // deadline.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on the socket until `end`; false at the deadline.
bool waitFor(int fd, short events, Clock::time_point end) {
  for (;;) {
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, remainingMs(end));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // the read or write that follows says what is wrong
  }
}

enum class Io { done, timedOut, failed };

Io sendAll(int fd, std::string_view bytes, Clock::time_point end) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed give an error here instead of raising SIGPIPE.
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, end)) return Io::timedOut;
      continue;
    }
    // A return of zero or any other error counts as failure.
    return Io::failed;
  }
  return Io::done;
}

// Reads until `enough` says the bytes so far suffice.
template <class Enough>
Io receive(int fd, std::string& into, Enough enough, Clock::time_point end) {
  // The test runs before any wait, so bytes already gathered are enough without another read.
  while (!enough(into)) {
    if (!waitFor(fd, POLLIN, end)) return Io::timedOut;
    char buffer[256];
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      // The peer closed before enough bytes came.
      return Io::failed;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Io::failed;
    }
  }
  return Io::done;
}

void pad(std::string& message, std::size_t alignment) {
  while (message.size() % alignment != 0) message.push_back('\0');
}

// Aligned to 4 and written little-endian, as the 'l' in the header declares: 1 becomes 01 00 00
// 00.
void put32(std::string& message, std::uint32_t value) {
  pad(message, 4);
  for (int shift = 0; shift < 32; shift += 8) {
    message.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// Each header field starts on an 8-byte boundary: its code, a one-character signature with its
// nul, then the string's length, its bytes and a closing nul.
void headerField(std::string& message, char code, char signature, std::string_view value) {
  pad(message, 8);
  message.push_back(code);
  message.push_back('\1');
  message.push_back(signature);
  message.push_back('\0');
  put32(message, static_cast<std::uint32_t>(value.size()));
  message.append(value);
  message.push_back('\0');
}

// The bus's own greeting, which every client sends first and every bus answers.
std::string helloMessage() {
  std::string message{'l', '\1', '\0', '\1'};  // little-endian method call, protocol 1
  put32(message, 0);                           // no body
  put32(message, 1);                           // serial
  // Offset 12 holds the length of the header-field array, which starts after this word at offset
  // 16.
  put32(message, 0);                           // header fields' length, set below
  const std::size_t fieldsStart = message.size();
  headerField(message, 1, 'o', "/org/freedesktop/DBus");
  headerField(message, 6, 's', "org.freedesktop.DBus");
  headerField(message, 2, 's', "org.freedesktop.DBus");
  headerField(message, 3, 's', "Hello");
  const auto length = static_cast<std::uint32_t>(message.size() - fieldsStart);
  // The length counts the fields only, not the padding added after them.
  for (int i = 0; i < 4; ++i) {
    message[12 + static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  // The header is padded to 8, where a body would begin.
  pad(message, 8);
  return message;
}

std::string externalAuth() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // EXTERNAL takes the hex of the uid's decimal text: uid 1000 becomes "31303030".
  for (char c : std::to_string(::getuid())) {
    hex.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
    hex.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
  }
  // The protocol wants a nul byte before the first command.
  return std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
}

class Socket {
 public:
  // Non-blocking, so no connect, send or recv can outlast the deadline; a failed socket leaves -1,
  // which askUnix checks.
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Outcome askUnix(const Entry& entry, Clock::time_point end) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (auto path = entry.value("path")) {
    // The path must leave room for a nul; the zeroed address supplies it after the copy.
    if (path->empty() || path->size() >= sizeof address.sun_path) return Outcome::unreachable;
    std::memcpy(address.sun_path, path->data(), path->size());
    // The length counts the path's closing nul.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + 1);
  } else if (auto name = entry.value("abstract")) {
    if (name->size() + 1 > sizeof address.sun_path) return Outcome::unreachable;
    // An abstract name begins with the nul already at sun_path[0]; the length covers that nul and
    // the name's bytes, with no closing nul.
    std::memcpy(address.sun_path + 1, name->data(), name->size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
  } else {
    return Outcome::unknown;  // a server-side entry, or one of a form libdbus may still know
  }

  Socket socket;
  if (socket.fd() < 0) return Outcome::unknown;
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // EINPROGRESS or EAGAIN means the connect is pending: wait until writable, then read its
    // result from SO_ERROR.
    if (errno != EINPROGRESS && errno != EAGAIN) return Outcome::unreachable;
    if (!waitFor(socket.fd(), POLLOUT, end)) return Outcome::silent;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return Outcome::unreachable;
    }
  }

  // A missed deadline is silent; any other failure is unreachable, which lets ask try the next
  // entry.
  auto outcomeOf = [](Io io) { return io == Io::timedOut ? Outcome::silent : Outcome::unreachable; };
  if (auto io = sendAll(socket.fd(), externalAuth(), end); io != Io::done) return outcomeOf(io);
  std::string line;
  auto lineEnded = [](const std::string& bytes) { return bytes.find("\r\n") != std::string::npos; };
  if (auto io = receive(socket.fd(), line, lineEnded, end); io != Io::done) return outcomeOf(io);
  // Refused: the bus has answered; libdbus may sign in another way.
  if (line.rfind("OK ", 0) != 0) return Outcome::answers;

  // BEGIN and Hello go out together; the reply's content is not checked.
  if (auto io = sendAll(socket.fd(), "BEGIN\r\n" + helloMessage(), end); io != Io::done) {
    return outcomeOf(io);
  }
  std::string reply;
  // 16 bytes is the fixed part of any message header.
  auto headerCame = [](const std::string& bytes) { return bytes.size() >= 16; };
  if (auto io = receive(socket.fd(), reply, headerCame, end); io != Io::done) {
    return outcomeOf(io);
  }
  return Outcome::answers;
}

}  // namespace

std::optional<std::string> DBusBusProbe::sessionAddress() {
  // The variable is used as it stands; an empty value makes ask find no entries and return
  // unreachable.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string path = std::string(runtime) + "/bus";
    struct stat info {};
    // Only a socket file there counts as the user's bus.
    if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

DBusBusProbe::Outcome DBusBusProbe::ask(const std::string& address,
                                        std::chrono::milliseconds deadline) {
  // One deadline for all entries, not one each.
  const auto end = Clock::now() + deadline;
  for (auto text : split(address, ';')) {
    if (text.empty()) continue;
    auto entry = parseEntry(text);
    if (!entry) continue;  // libdbus skips it too, with an error of its own
    // The first entry that is not unix ends the search as unknown, even if unix entries follow.
    if (entry->transport != "unix") return Outcome::unknown;
    const Outcome outcome = askUnix(*entry, end);
    // Answers, silent and unknown all stop here; only unreachable moves on.
    if (outcome != Outcome::unreachable) return outcome;
  }
  // Also reached when every entry was empty or could not be parsed.
  return Outcome::unreachable;
}

}  // namespace tevano
