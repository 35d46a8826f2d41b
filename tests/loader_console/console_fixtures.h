// Console sockets served by the test process itself.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace kestrine::loader_console::testing {


// A listening socket at `path`, bound through its folder's descriptor so that a long path fits.
inline UniqueFd listen_at(const std::filesystem::path& path, int backlog = 16) {
  UniqueFd folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = fmt::format("/proc/self/fd/{}/{}", folder.get(), path.filename().string());
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), backlog) != 0) {
    ADD_FAILURE() << "could not listen at " << path << ": " << std::strerror(errno);
  }
  return listener;
}

inline bool read_all(int fd, char* into, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

inline std::string length_prefix(uint32_t length) {
  std::string prefix;
  for (int shift = 0; shift < 32; shift += 8) prefix.push_back(static_cast<char>((length >> shift) & 0xff));
  return prefix;
}

// Serves one connection on a thread of its own: `serve` gets the connection, and everything the
// client sent until it closed is kept in `received`.
class OneConnection {
 public:
  OneConnection(UniqueFd listener, std::function<void(int fd)> serve)
      : listener_(std::move(listener)), thread_([this, serve = std::move(serve)] {
          UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
          if (!connection) return;
          serve(connection.get());
          // Whatever else arrives, until the client closes.
          char block[4096];
          ssize_t n;
          while ((n = ::recv(connection.get(), block, sizeof block, 0)) > 0) extra_.append(block, static_cast<size_t>(n));
        }) {}
  ~OneConnection() { finish(); }

  // Waits for the connection to be served and closed by the client. A listener nobody connected
  // to is shut down first.
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  // What the client sent after `serve` returned.
  const std::string& extra() const { return extra_; }

 private:
  UniqueFd listener_;
  std::string extra_;
  std::thread thread_;
};

}  // namespace kestrine::loader_console::testing
