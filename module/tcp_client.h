// The module's outgoing TCP connection: a plain blocking socket, connected to
// loopback only, with wall-clock limits so that the model's virtual time is
// never held up for long by the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "module/endpoint.h"

namespace module {

class TcpJournal;

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient() { close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects, waiting at most `timeout`; refuses any endpoint outside
  // 127.0.0.0/8. On failure `error` says why and the client stays closed.
  bool connect(const Endpoint& endpoint, std::chrono::milliseconds timeout, std::string& error);
  // Sends every byte (looping on partial writes); each write may block for at
  // most the connect timeout. On failure the connection is closed.
  bool send_all(std::span<const std::uint8_t> bytes, std::string& error);
  void close();

  bool is_open() const { return journal_ ? journal_open_ : fd_ >= 0; }
  const Endpoint& peer() const { return peer_; }

  // With a journal, connect and send_all take the outcome recorded the first
  // time from it, and only an operation never done before reaches the real
  // connection, which is the journal's (a re-execution of a run sends nothing
  // twice). Set before the first connect.
  void use_journal(TcpJournal* journal) { journal_ = journal; }

 private:
  int fd_ = -1;
  Endpoint peer_;
  TcpJournal* journal_ = nullptr;
  std::size_t journal_step_ = 0;
  bool journal_open_ = false;
};

}  // namespace module
