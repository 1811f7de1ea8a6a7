/*
 * Runs the web side on a single I/O thread: a connection starts as an HttpSession, which reads a
 * request, answers it and reads again while the connection is kept alive. An upgrade request hands
 * its socket to a WebSocketSession, which joins the Impl's session set once its handshake succeeds
 * and then receives frames. The session set and the sessions are touched by handlers of that one
 * thread, so they carry no lock. Other threads reach in through the scene text under its mutex,
 * the two atomic counters, and work posted to the io_context. The listening socket must be open
 * before the thread starts, and the thread must be joined before the Impl is destroyed.
 */
#include "StreamServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

namespace viewer
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Frame = std::shared_ptr<const std::string>;

namespace
{
// Set once per request in HttpSession::read(), so it spans waiting for the request as well as
// writing its answer; an idle kept-alive connection also ends by it.
const std::chrono::seconds kHttpTimeout{30};
const std::chrono::seconds kWebSocketTimeout{10};  // handshake, and silence (pings unanswered)
const std::size_t kHeaderLimit = 8 * 1024;
const std::size_t kBodyLimit = 4 * 1024;
const std::size_t kClientMessageLimit = 4 * 1024;
const char* const kStreamPath = "/stream";
const char* const kScenePath = "/scene.json";
}  // namespace

class WebSocketSession;

class StreamServer::Impl
{
 public:
  explicit Impl(ServerOptions options) : m_options(std::move(options)), m_acceptor(m_io), m_sweep(m_io) {}

  bool open(std::string* error);
  void start();
  void stop();

  void accept();
  void sweep();
  void add(const std::shared_ptr<WebSocketSession>& session);
  void remove(const std::shared_ptr<WebSocketSession>& session);
  // Closes a client that stopped reading, with one line saying why.
  void drop(const std::shared_ptr<WebSocketSession>& session, const std::string& why);
  void deliver(const Frame& frame);
  // Reads m_sessions without a lock, so call it on the I/O thread only.
  bool full() const { return m_sessions.size() >= m_options.max_clients; }

  // Returns a copy, so the lock is held just for the copying and not while the answer goes out.
  std::string scene()
  {
    std::lock_guard<std::mutex> lock(m_scene_mutex);
    return m_scene;
  }

  const ServerOptions m_options;
  asio::io_context m_io;  // first member: destroyed last, after everything its handlers use
  tcp::acceptor m_acceptor;
  asio::steady_timer m_sweep;
  std::thread m_thread;
  std::set<std::shared_ptr<WebSocketSession>> m_sessions;  // I/O thread only
  std::mutex m_scene_mutex;
  std::string m_scene;
  // Mirrors m_sessions.size() after every change of the set, so that clients() can be called from
  // another thread without touching the set.
  std::atomic<std::size_t> m_clients{0};
  std::atomic<unsigned long> m_dropped{0};
  unsigned short m_port = 0;
};

// One stream client: frames out, one at a time, the newest waiting; what the
// client sends is read and discarded.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession>
{
 public:
  WebSocketSession(tcp::socket socket, StreamServer::Impl* server)
      : m_ws(std::move(socket)), m_server(server)
  {
  }

  // Answers the upgrade request. The handler holds a shared_ptr to the session; if the handshake
  // fails, that reference is the last one and the session goes away without ever having been in
  // the server's set.
  void accept(http::request<http::string_body> request)
  {
    // The WebSocket layer has its own timeouts, set just below; the TCP stream's timer has to be
    // off or the two would interfere.
    beast::get_lowest_layer(m_ws).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kWebSocketTimeout;
    timeout.idle_timeout = kWebSocketTimeout;
    // A viewer normally sends nothing, so silence alone must not end it: a ping goes out when half
    // the idle timeout has passed, and the pong counts as activity.
    timeout.keep_alive_pings = true;
    m_ws.set_option(timeout);
    m_ws.read_message_max(kClientMessageLimit);
    m_ws.text(true);
    m_request = std::move(request);
    m_ws.async_accept(m_request, [self = shared_from_this()](beast::error_code ec) {
      if (ec)
        return;
      // From here on the client gets broadcast frames and counts towards max_clients.
      self->m_server->add(self);
      self->read();
    });
  }

  // Keeps at most one frame on its way and one waiting, since a WebSocket stream allows one write
  // at a time. If frames 2, 3 and 4 arrive while 1 is being sent, 4 replaces 3, which had replaced
  // 2, and the client sees 1 and then 4. Memory per client therefore stays bounded however slow it
  // reads.
  void deliver(const Frame& frame)
  {
    if (m_closed)
      return;
    if (m_sending)
    {
      m_waiting = frame;
      return;
    }
    send(frame);
  }

  // True when a frame has been on its way for longer than `limit`.
  bool stalled(Clock::time_point now, std::chrono::milliseconds limit) const
  {
    // m_sending is set exactly while a write is in flight, so an idle client never counts as
    // stalled, however old m_send_started is.
    return m_sending && now - m_send_started > limit;
  }

  // Cuts the TCP connection without a WebSocket closing handshake, which a client that stopped
  // reading would not complete. Pending operations then finish with an error and lead to end(),
  // where a second close() returns at once. It leaves the server's set alone, so stop() can call
  // it while iterating over that set.
  void close()
  {
    if (m_closed)
      return;
    m_closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(m_ws).socket().close(ignored);
  }

 private:
  void send(const Frame& frame)
  {
    // This reference keeps the text alive until the write completes; the buffer passed below only
    // points into it.
    m_sending = frame;
    m_send_started = Clock::now();
    m_ws.async_write(asio::buffer(*frame), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->m_sending.reset();
      if (ec)
      {
        self->end();
        return;
      }
      // Chains the newest waiting frame directly; without this step it would stay unsent until a
      // later broadcast.
      if (self->m_waiting)
      {
        Frame next = std::move(self->m_waiting);
        self->m_waiting.reset();
        self->send(next);
      }
    });
  }

  // One read is kept pending for the whole life of the session, because pings, pongs and the
  // client's close are processed only while a read is active.
  void read()
  {
    m_ws.async_read(m_incoming, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // Silence is told apart from an ordinary disconnect: it goes through drop(), which logs and
      // counts it, while other errors end the session quietly.
      if (ec == beast::error::timeout)
      {
        self->m_server->drop(self, "it answered no ping for " + std::to_string(kWebSocketTimeout.count()) + " s");
        return;
      }
      if (ec)
      {
        self->end();
        return;
      }
      // Without this the buffer would grow with every message; the message limit applies to each
      // one singly.
      self->m_incoming.consume(self->m_incoming.size());  // read-only stream
      self->read();
    });
  }

  // Quiet end of a session after a failed read or write. It may run twice, or after drop():
  // closing again does nothing, and so does removing a session that is no longer in the set.
  void end()
  {
    close();
    m_server->remove(shared_from_this());
  }

  websocket::stream<beast::tcp_stream> m_ws;
  http::request<http::string_body> m_request;  // the upgrade, kept until it is answered
  StreamServer::Impl* m_server;  // outlives every session: its io_context holds them
  beast::flat_buffer m_incoming;
  Frame m_sending;
  Frame m_waiting;
  Clock::time_point m_send_started;
  bool m_closed = false;
};

// One HTTP connection: the page's files, the scene, or the upgrade to a stream.
class HttpSession : public std::enable_shared_from_this<HttpSession>
{
 public:
  HttpSession(tcp::socket socket, StreamServer::Impl* server)
      : m_stream(std::move(socket)), m_server(server)
  {
  }

  void read()
  {
    // A parser serves one message, so each request gets a new one. m_buffer stays, as it may
    // already hold the beginning of the next request.
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    m_parser->body_limit(kBodyLimit);
    m_stream.expires_after(kHttpTimeout);
    http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec)
      {
        // A client that hung up, a timeout and a malformed or oversized request all end here. No
        // new operation is started, so the session is destroyed with this handler.
        beast::error_code ignored;
        self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->handle(self->m_parser->release());
    });
  }

 private:
  void handle(http::request<http::string_body> request)
  {
    if (websocket::is_upgrade(request))
    {
      upgrade(std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head)
    {
      respond(request, http::status::method_not_allowed, "text/plain", "only GET and HEAD are served\n");
      return;
    }
    const std::string target(request.target());
    // The query is cut off: "/scene.json?v=2" is looked up as "/scene.json". Without a '?' find()
    // gives npos and the whole target is kept.
    const std::string path = target.substr(0, target.find('?'));
    if (path == kScenePath)
    {
      const std::string scene = m_server->scene();
      // An empty text stands for a scene not set yet.
      if (scene.empty())
        respond(request, http::status::service_unavailable, "text/plain", "the model is not loaded yet\n");
      else
        respond(request, http::status::ok, "application/json", scene);
      return;
    }
    // An exact lookup among the files held in memory; no request reads the disk.
    const auto file = m_server->m_options.files.find(path);
    if (file == m_server->m_options.files.end())
    {
      respond(request, http::status::not_found, "text/plain", "not found\n");
      return;
    }
    respond(request, http::status::ok, file->second.content_type, file->second.body);
  }

  // Checks path, origin and capacity in turn. A refusal is a normal HTTP answer, so the connection
  // can go on serving requests afterwards.
  void upgrade(http::request<http::string_body> request)
  {
    const std::string target(request.target());
    if (target.substr(0, target.find('?')) != kStreamPath)
    {
      respond(request, http::status::not_found, "text/plain", "the stream is at /stream\n");
      return;
    }
    // A page of another site must not read the stream through the user's browser.
    const std::string origin(request[http::field::origin]);
    // For Host "localhost:8089" the Origin has to be that same text with the http scheme in front.
    // A request without an Origin header, as programs other than browsers usually send, passes
    // this test.
    if (!origin.empty() && origin != "http://" + std::string(request[http::field::host]))
    {
      respond(request, http::status::forbidden, "text/plain", "the stream is served to this server's own page only\n");
      return;
    }
    if (m_server->full())
    {
      respond(request, http::status::service_unavailable, "text/plain", "too many viewers\n");
      return;
    }
    // The socket moves to the new session. This one starts no further operation and is destroyed
    // once the current handler returns.
    std::make_shared<WebSocketSession>(m_stream.release_socket(), m_server)->accept(std::move(request));
  }

  void respond(const http::request<http::string_body>& request, http::status status, const std::string& type,
               const std::string& body)
  {
    // Shared with the completion handler, because the asynchronous write reads from the response
    // until it is finished.
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-cache");
    response->keep_alive(request.keep_alive());
    // HEAD announces the length that GET would have, but carries no body.
    if (request.method() == http::verb::head)
      response->content_length(body.size());
    else
    {
      response->body() = body;
      response->prepare_payload();
    }
    http::async_write(m_stream, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
      if (ec || !response->keep_alive())
      {
        beast::error_code ignored;
        self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream m_stream;
  StreamServer::Impl* m_server;  // outlives every session: its io_context holds them
  beast::flat_buffer m_buffer;
  boost::optional<http::request_parser<http::string_body>> m_parser;
};

bool StreamServer::Impl::open(std::string* error)
{
  const std::string where = m_options.host + ":" + std::to_string(m_options.port);
  beast::error_code ec;
  // make_address() parses numeric addresses and resolves no names, hence the translation. The
  // error text keeps the host as it was configured.
  const std::string host = m_options.host == "localhost" ? "127.0.0.1" : m_options.host;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec)
  {
    if (error)
      *error = "cannot listen on " + where + ": not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(address, m_options.port);
  // Each following step runs only if the previous one succeeded, so ec ends up holding the first
  // failure.
  m_acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    m_acceptor.bind(endpoint, ec);
  if (!ec)
    m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
  {
    if (error)
      *error = "cannot listen on " + where + ": " + ec.message();
    return false;
  }
  // Asked from the socket, since with port 0 the system picks the number.
  m_port = m_acceptor.local_endpoint().port();
  return true;
}

void StreamServer::Impl::start()
{
  // Both calls queue work before the thread exists; run() would return at once if it found none.
  accept();
  sweep();
  m_thread = std::thread([this] { m_io.run(); });
}

void StreamServer::Impl::stop()
{
  // Posted, because the sessions and the acceptor belong to the I/O thread. The join below then
  // waits until this has run.
  asio::post(m_io, [this] {
    beast::error_code ignored;
    m_acceptor.close(ignored);
    m_sweep.cancel();
    for (const auto& session : m_sessions)
      session->close();
    m_sessions.clear();
    m_clients = 0;
    m_io.stop();  // the handlers left are destroyed with the io_context
  });
  if (m_thread.joinable())
    m_thread.join();
}

// Keeps one accept pending and renews it after each connection. An error on a single connection
// does not end the loop; a closed or cancelled acceptor does.
void StreamServer::Impl::accept()
{
  m_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
      return;
    if (!ec)
      std::make_shared<HttpSession>(std::move(socket), this)->read();
    accept();
  });
}

// Drops the clients that stopped reading, also while no frames are broadcast.
void StreamServer::Impl::sweep()
{
  const Clock::time_point now = Clock::now();
  for (auto it = m_sessions.begin(); it != m_sessions.end();)
  {
    // The iterator moves on before drop() erases the element it pointed to, and the copied pointer
    // keeps the session alive during the call.
    const std::shared_ptr<WebSocketSession> session = *it++;
    if (session->stalled(now, m_options.stall_limit))
      drop(session, "a frame waited " + std::to_string(m_options.stall_limit.count()) + " ms to go out");
  }
  // With the default limit of 1000 ms the check runs every 250 ms, so a stalled client is dropped
  // roughly 1000 to 1250 ms after its frame was started.
  m_sweep.expires_after(m_options.stall_limit / 4);
  m_sweep.async_wait([this](beast::error_code ec) {
    // Cancelling the timer in stop() arrives here as an error and ends the chain.
    if (!ec)
      sweep();
  });
}

void StreamServer::Impl::add(const std::shared_ptr<WebSocketSession>& session)
{
  m_sessions.insert(session);
  m_clients = m_sessions.size();
}

void StreamServer::Impl::remove(const std::shared_ptr<WebSocketSession>& session)
{
  m_sessions.erase(session);
  m_clients = m_sessions.size();
}

void StreamServer::Impl::drop(const std::shared_ptr<WebSocketSession>& session, const std::string& why)
{
  std::cerr << "Viewer: dropped a stream client that stopped reading: " << why << std::endl;
  session->close();
  remove(session);
  ++m_dropped;
}

void StreamServer::Impl::deliver(const Frame& frame)
{
  // Starting a write never runs its completion handler inline, so no session can leave the set
  // during this loop.
  for (const auto& session : m_sessions)
    session->deliver(frame);
}

std::unique_ptr<StreamServer> StreamServer::listen(const ServerOptions& options, std::string* error)
{
  auto impl = std::make_unique<Impl>(options);
  // On failure no thread has been started yet, so the Impl can simply be destroyed.
  if (!impl->open(error))
    return nullptr;
  impl->start();
  return std::unique_ptr<StreamServer>(new StreamServer(std::move(impl)));
}

StreamServer::StreamServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// The thread has to be joined before m_impl goes: its handlers use raw pointers to the Impl.
StreamServer::~StreamServer() { m_impl->stop(); }

unsigned short StreamServer::port() const { return m_impl->m_port; }

std::size_t StreamServer::clients() const { return m_impl->m_clients.load(); }

unsigned long StreamServer::dropped() const { return m_impl->m_dropped.load(); }

void StreamServer::setScene(std::string json)
{
  std::lock_guard<std::mutex> lock(m_impl->m_scene_mutex);
  m_impl->m_scene = std::move(json);
}

void StreamServer::broadcast(std::string frame)
{
  Frame shared = std::make_shared<const std::string>(std::move(frame));
  // All clients share the one text. The raw pointer stays valid because the destructor joins the
  // I/O thread before the Impl is freed.
  asio::post(m_impl->m_io, [impl = m_impl.get(), shared] { impl->deliver(shared); });
}
}  // namespace viewer
