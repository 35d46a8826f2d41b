#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "platform/known_folders.h"
#include "shell/user_folders.h"

namespace kestrine::shell {

namespace fs = std::filesystem;
using platform::LockFile;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMagic = "KSI1";
constexpr std::size_t kMessageLimit = 1024 * 1024;
constexpr std::uint32_t kStringLimit = 65536;  // strings in one message
constexpr char kAcknowledge = 'K';
// A first instance that holds the lock binds its socket right away; a later start waits this long
// for it (or for the lock to come free) before giving up.
constexpr auto kConnectPatience = std::chrono::seconds(2);
// All the time the running instance gives one later start to send its message, which a later
// start sends as soon as it connects. Later starts are read side by side, so a peer that sends
// nothing holds back no one but itself.
constexpr auto kPeerLimit = std::chrono::seconds(2);
// Later starts read at once. Every connection waiting is taken at once too, so the backlog never
// stays full; past this many, the one that has sent nothing for longest is let go (failing that,
// the oldest), so silent connections crowd out no later start.
constexpr std::size_t kPeerSlots = 32;
// Connections taken in one go before the peers already taken are read again.
constexpr std::size_t kAcceptBatch = 256;
// How long a later start waits for the acknowledgement once connected: the listener reads it as
// soon as it comes, so this only covers a running instance that is slow to get to it.
constexpr auto kReplyLimit = std::chrono::seconds(10);

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string encode(const SecondStart& start) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(start.argv.size() + 1));
  for (const std::string& arg : start.argv) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  put_u32(out, static_cast<std::uint32_t>(start.cwd.size()));
  out += start.cwd;
  return out;
}

std::optional<SecondStart> decode(std::string_view in) {
  auto take_u32 = [&in]() -> std::optional<std::uint32_t> {
    if (in.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return v;
  };
  if (!in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  auto count = take_u32();
  if (!count || *count == 0 || *count > kStringLimit) return std::nullopt;
  std::vector<std::string> strings;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto size = take_u32();
    if (!size || *size > in.size()) return std::nullopt;
    strings.emplace_back(in.substr(0, *size));
    in.remove_prefix(*size);
  }
  if (!in.empty()) return std::nullopt;
  SecondStart start;
  start.cwd = std::move(strings.back());
  strings.pop_back();
  start.argv = std::move(strings);
  return start;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    return fail("The single-instance socket path is too long: " + path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == ::geteuid();
}

// Waits until the non-blocking `fd` is ready for `events`; false once the deadline has passed.
// A hang-up or error counts as ready: the next call on the socket reports it.
bool wait_until_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, events, 0};
    int n = ::poll(&ready, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends all bytes on a non-blocking socket before the deadline; false with errno set otherwise
// (ETIMEDOUT for the deadline).
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until_ready(fd, POLLOUT, deadline)) {
        errno = ETIMEDOUT;
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Reads a non-blocking socket to end of stream before the deadline; no value with errno set on
// error, at the deadline (ETIMEDOUT) or beyond the limit (EMSGSIZE).
std::optional<std::string> receive_all(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return bytes;
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      if (bytes.size() > limit) {
        errno = EMSGSIZE;
        return std::nullopt;
      }
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_until_ready(fd, POLLIN, deadline)) {
        errno = ETIMEDOUT;
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
}

// Connects the non-blocking `fd`, waiting for the deadline at most; the errno of the failure.
int connect_before(int fd, const sockaddr_un& address, Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (!wait_until_ready(fd, POLLOUT, deadline)) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

struct HandOver {
  enum State {
    Taken,
    // Nobody listens or accepts right now, or the instance ended during the exchange: the lock
    // may be free soon, or already.
    TryAgain,
    Refused,
  } state;
  std::string cause;
};

HandOver hand_over(const sockaddr_un& address, const SecondStart& ours, Clock::time_point connect_deadline) {
  // Non-blocking from the start: a blocking connect waits without limit while the backlog is full.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {HandOver::Refused, os_error_text(errno)};
  if (int error = connect_before(fd.get(), address, connect_deadline); error != 0) {
    // EAGAIN: the backlog is full.
    bool may_come = error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
    return {may_come ? HandOver::TryAgain : HandOver::Refused, os_error_text(error)};
  }
  if (!peer_is_same_user(fd.get())) return {HandOver::Refused, "it belongs to another user"};

  auto deadline = Clock::now() + kReplyLimit;
  if (!send_all(fd.get(), encode(ours), deadline) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    int error = errno;
    if (error == ETIMEDOUT) return {HandOver::Refused, "it did not answer in time"};
    bool ended = error == EPIPE || error == ECONNRESET;
    return {ended ? HandOver::TryAgain : HandOver::Refused, os_error_text(error)};
  }
  auto reply = receive_all(fd.get(), 1, deadline);
  if (!reply) {
    int error = errno;
    if (error == ETIMEDOUT) return {HandOver::Refused, "it did not answer in time"};
    return {error == ECONNRESET ? HandOver::TryAgain : HandOver::Refused, os_error_text(error)};
  }
  if (reply->empty()) return {HandOver::TryAgain, "it closed the connection without answering"};
  if (*reply != std::string_view(&kAcknowledge, 1)) return {HandOver::Refused, "it sent an unknown answer"};
  return {HandOver::Taken, {}};
}

// The lock file is made private before the lock opens it, which would create it readable by all.
Status create_private_file(const fs::path& path) {
  KS_TRY(fault_point("create lock file"));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0600));
  if (!fd && errno != EEXIST) return fail(os_error(errno));
  return {};
}

// Any failure but a lock held elsewhere means the guard cannot be used here.
Error unusable(Error error) {
  if (error.kind == ErrorKind::SharingViolation) error.kind = ErrorKind::Plain;
  return error;
}

// Room for the connections that come between two turns of the listener.
constexpr int kBacklog = 128;

// The running instance's socket: bound beside the lock, private, listening.
Result<UniqueFd> listening_socket(const fs::path& socket_path, const sockaddr_un& address) {
  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  ::unlink(socket_path.c_str());
  // Non-blocking: the listener waits in poll, never in accept.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return fail(unusable(os_error(errno)));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(socket.get(), kBacklog) != 0) {
    return fail(unusable(os_error(errno)));
  }
  return socket;
}

struct Listener {
  std::optional<LockFile> lock;  // held for the life of the process
  UniqueFd socket;
  std::function<void(SecondStart)> deliver;
};

// A later start being read.
struct Peer {
  UniqueFd fd;
  std::string bytes;
  Clock::time_point deadline;
};

// Reads what the peer has sent so far. The decoded start once it has sent everything, after the
// acknowledgement went back; `done` is set when the peer needs nothing more, message or not.
std::optional<SecondStart> read_peer(Peer& peer, bool& done) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      peer.bytes.append(buffer, static_cast<size_t>(n));
      if (peer.bytes.size() > kMessageLimit) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;  // more to come
    if (n < 0) break;
    auto start = decode(peer.bytes);
    if (start) ::send(peer.fd.get(), &kAcknowledge, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    done = true;
    return start;
  }
  done = true;
  return std::nullopt;
}

// Lets one peer go once there are more than kPeerSlots: the one that has sent nothing for longest,
// failing that the oldest. Peers are kept in the order they connected; the newest, just taken, may
// not have had the time to send and is never the silent one let go.
void let_one_go(std::vector<Peer>& peers) {
  const auto newest = peers.end() - 1;
  auto silent = std::find_if(peers.begin(), newest, [](const Peer& peer) { return peer.bytes.empty(); });
  peers.erase(silent != newest ? silent : peers.begin());
}

// Serves later starts until the listening socket fails: each is read as its bytes come, beside the
// others, and dropped at its own deadline.
void serve(const std::shared_ptr<Listener>& listener) {
  std::vector<Peer> peers;
  Clock::time_point accept_after{};  // the process ran out of descriptors; waits a moment
  std::vector<pollfd> ready;
  std::vector<SecondStart> arrived;
  for (;;) {
    const auto now = Clock::now();
    std::erase_if(peers, [now](const Peer& peer) { return peer.deadline <= now; });
    Clock::time_point wake = Clock::time_point::max();
    for (const Peer& peer : peers) wake = std::min(wake, peer.deadline);
    if (now < accept_after) wake = std::min(wake, accept_after);

    ready.clear();
    // A negative descriptor is passed over by poll: no new peer while descriptors ran out.
    ready.push_back({now >= accept_after ? listener->socket.get() : -1, POLLIN, 0});
    for (const Peer& peer : peers) ready.push_back({peer.fd.get(), POLLIN, 0});
    const int timeout = wake == Clock::time_point::max()
                            ? -1
                            : static_cast<int>(std::max<std::int64_t>(
                                  0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
    if (::poll(ready.data(), ready.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }

    // Starts that arrived together are handed on in the order they connected.
    arrived.clear();
    size_t kept = 0;
    for (size_t i = 0; i < peers.size(); ++i) {
      bool done = false;
      if (ready[i + 1].revents != 0) {
        if (auto start = read_peer(peers[i], done)) arrived.push_back(std::move(*start));
      }
      if (done) continue;
      if (kept != i) peers[kept] = std::move(peers[i]);
      ++kept;
    }
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(kept), peers.end());

    if ((ready[0].revents & POLLIN) != 0) {
      for (size_t taken = 0; taken < kAcceptBatch; ++taken) {
        UniqueFd fd(::accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            accept_after = Clock::now() + std::chrono::milliseconds(100);
            break;
          }
          return;
        }
        if (!peer_is_same_user(fd.get())) continue;
        // A later start has usually sent its whole message by now: read at once, it is not
        // mistaken for a silent one.
        Peer peer{std::move(fd), std::string(), Clock::now() + kPeerLimit};
        bool done = false;
        if (auto start = read_peer(peer, done)) arrived.push_back(std::move(*start));
        if (done) continue;
        peers.push_back(std::move(peer));
        if (peers.size() > kPeerSlots) let_one_go(peers);
      }
    }
    for (SecondStart& start : arrived) listener->deliver(std::move(start));
  }
}

}  // namespace

Result<SingleInstance> SingleInstance::claim(const fs::path& folder, std::string_view name,
                                             const SecondStart& ours) {
  fs::path lock_path = folder / (std::string(name) + ".lock");
  fs::path socket_path = folder / (std::string(name) + ".sock");
  auto address = socket_address(socket_path);
  if (!address) return fail(unusable(address.error()));
  if (auto created = create_private_file(lock_path); !created) return fail(unusable(created.error()));

  auto deadline = Clock::now() + kConnectPatience;
  std::string cause;
  // After the patience has run out, a start that was told to try again looks at the lock once more.
  for (bool last_look = false;;) {
    auto lock = LockFile::acquire(lock_path);
    if (lock) {
      KS_TRY_ASSIGN(socket, listening_socket(socket_path, *address));
      SingleInstance instance;
      instance.first_ = true;
      instance.lock_.emplace(std::move(*lock));
      instance.socket_ = std::move(socket);
      return instance;
    }
    if (lock.error().kind != ErrorKind::SharingViolation) return fail(unusable(lock.error()));
    if (last_look) break;

    HandOver handed = hand_over(*address, ours, deadline);
    if (handed.state == HandOver::Taken) return SingleInstance();  // not first
    cause = std::move(handed.cause);
    if (handed.state == HandOver::Refused) break;
    if (Clock::now() >= deadline) {
      last_look = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return fail("Another instance is running but did not take this start: " + cause, ErrorKind::SharingViolation);
}

void SingleInstance::listen(std::function<void(SecondStart)> deliver) {
  if (!first_ || !socket_) return;
  auto listener = std::make_shared<Listener>();
  listener->lock = std::move(lock_);
  listener->socket = std::move(socket_);
  listener->deliver = std::move(deliver);
  std::thread([listener] { serve(listener); }).detach();
}

Result<fs::path> single_instance_folder(std::string_view identifier) {
  if (auto runtime = runtime_folder()) return *runtime;

  fs::path folder = data_home() / std::string(identifier) / "instance";
  KS_TRY(platform::create_private_folder(folder.parent_path()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  if (!is_private_folder(folder)) {
    return fail("The single-instance folder " + folder.string() + " is not a private folder of this user.");
  }
  return folder;
}

}  // namespace kestrine::shell
