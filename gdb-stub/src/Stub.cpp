// SPDX-License-Identifier: BSD-2-Clause
// TCP transport of the stub: one listening socket on 127.0.0.1, one client
// at a time, blocking reads while the processor stands still and a look
// without waiting for gdb's interrupt byte while it runs.
#include "debugger/Stub.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace debugger {

Stub::Stub(uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    throw StubError(std::string("cannot open a socket: ") + std::strerror(errno));
  }
  const int yes = 1;
  // Lets a stub listen again right after a previous one closed; a port that
  // another socket listens on still refuses.
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1) != 0) {
    const int error = errno;
    ::close(listener_);
    listener_ = -1;
    throw StubError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                    (error == EADDRINUSE ? std::string("the port is in use")
                                         : std::string(std::strerror(error))));
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

Stub::Stub(Connection client) : client_(client.descriptor), everAttached_(true) {}

Stub::~Stub() {
  Drop();
  if (listener_ >= 0) {
    ::close(listener_);
  }
}

void Stub::Accept() {
  if (client_ >= 0 || listener_ < 0) {
    return;
  }
  do {
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client_ < 0 && errno == EINTR);
  if (client_ < 0) {
    throw StubError(std::string("cannot accept a debugger: ") + std::strerror(errno));
  }
  const int yes = 1;
  ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  everAttached_ = true;
  // One client only: later ones are refused at once rather than left waiting.
  ::close(listener_);
  listener_ = -1;
}

void Stub::Drop() {
  if (client_ >= 0) {
    ::close(client_);
    client_ = -1;
  }
  awaitingStop_ = false;
  closed_ = false;
}

bool Stub::SendRaw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += std::size_t(n);
  }
  return true;
}

bool Stub::Send(const std::string& payload) {
  lastSent_ = Frame(payload);
  return SendRaw(lastSent_);
}

std::optional<std::string> Stub::Receive() {
  for (;;) {
    while (consumed_ < received_.size()) {
      auto event = reader_.Feed(received_[consumed_++]);
      if (!event) {
        continue;
      }
      switch (event->kind) {
      case PacketReader::Event::Kind::Packet:
        if (!noAck_ && !SendRaw("+")) {
          return std::nullopt;
        }
        return std::move(event->payload);
      case PacketReader::Event::Kind::BadPacket:
        if (!noAck_ && !SendRaw("-")) {
          return std::nullopt;
        }
        break;
      case PacketReader::Event::Kind::Nack:
        if (!noAck_ && !lastSent_.empty() && !SendRaw(lastSent_)) {
          return std::nullopt;
        }
        break;
      default: // acknowledgements, and an interrupt while already stopped
        break;
      }
    }
    received_.clear();
    consumed_ = 0;
    if (closed_) {
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t n;
    do {
      n = ::recv(client_, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      return std::nullopt;
    }
    received_.assign(buffer, std::size_t(n));
  }
}

bool Stub::InterruptRequested() {
  if (client_ < 0 || !awaitingStop_) {
    return false;
  }
  pollfd ready{client_, POLLIN, 0};
  if (!closed_ && ::poll(&ready, 1, 0) == 1) {
    char buffer[512];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      // The client has said all it will: what it sent before is still
      // served, then the next stop lets the processor run free.
      closed_ = true;
    }
    if (n > 0) {
      received_.append(buffer, std::size_t(n));
    }
  }
  // The byte may have come with the packet that resumed the processor.
  return received_.find('\x03', consumed_) != std::string::npos;
}

Resume Stub::Stopped(Target& target, const StopEvent& stop) {
  if (client_ < 0) {
    if (everAttached_) {
      target.ClearAll(); // the client left: run free
      return Resume::Continue;
    }
    Accept();
  }
  Commands commands(target);
  commands.SetLastStop(StopReply(stop));
  if (awaitingStop_) {
    awaitingStop_ = false;
    if (!Send(StopReply(stop))) {
      target.ClearAll();
      Drop();
      return Resume::Continue;
    }
  }
  for (;;) {
    const auto payload = Receive();
    if (!payload) {
      target.ClearAll();
      Drop();
      return Resume::Continue;
    }
    const Answer answer = commands.Handle(*payload);
    if (answer.reply && !Send(*answer.reply)) {
      target.ClearAll();
      Drop();
      return Resume::Continue;
    }
    if (answer.noAck) {
      noAck_ = true;
    }
    if (answer.detach) {
      target.ClearAll();
      Drop();
      return Resume::Continue;
    }
    if (answer.resume) {
      if (*answer.resume == Resume::Kill) {
        Drop();
        return Resume::Kill;
      }
      awaitingStop_ = true;
      return *answer.resume;
    }
  }
}

void Stub::Finished(int status) {
  if (client_ >= 0 && awaitingStop_) {
    Send(ExitReply(status));
  }
  Drop();
}

} // namespace debugger
