// The viewer's web side: serves the page's files and the scene over HTTP and
// streams frames to every WebSocket client of "/stream". Read-only: whatever
// a client sends is read and dropped. A client whose last frame has not gone
// out within the stall limit is dropped (one line on standard error); no other
// client, and no caller of broadcast(), ever waits for it. Everything runs on
// one I/O thread of its own.
//
// Connections are bounded, so that a flood of them cannot lock a page out:
// at most a quarter of the descriptor limit (8 to 128) plain HTTP sessions,
// the oldest closed for a new one; at most max_clients stream clients, the
// longest connected closed for a new one. When an accept fails for want of
// descriptors, the oldest HTTP session is closed and the acceptor pauses
// 0.1 s before it tries again (one line when such a run begins) instead of
// spinning. Lines about closed clients come at most once a second.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace viewer
{
struct WebFile
{
  std::string content_type;
  std::string body;
};

struct ServerOptions
{
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 address, or "localhost"
  unsigned short port = 8089;      // 0: any free port
  std::map<std::string, WebFile> files;  // by request path ("/", "/viewer.js", ...)
  std::chrono::milliseconds stall_limit{1000};
  std::size_t max_clients = 16;
};

class StreamServer
{
 public:
  // Listens and starts serving; null with *error set to one line
  // ("cannot listen on 127.0.0.1:8089: Address already in use") when the
  // address cannot be bound.
  static std::unique_ptr<StreamServer> listen(const ServerOptions& options, std::string* error);
  // Closes every connection and stops the I/O thread.
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  unsigned short port() const;
  // The body of "/scene.json" (503 until it is set). Any thread.
  void setScene(std::string json);
  // Queues one text frame for every client: a client still sending an
  // earlier frame gets only the newest one after it. Returns at once. Any thread.
  void broadcast(std::string frame);

  // Connected stream clients, and those dropped for not reading.
  std::size_t clients() const;
  unsigned long dropped() const;

  class Impl;  // the I/O side (StreamServer.cpp)

 private:
  explicit StreamServer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};
}  // namespace viewer
