#include "StreamServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/optional.hpp>

#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <algorithm>
#include <cerrno>
#include <iostream>
#include <list>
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
const std::chrono::seconds kHttpTimeout{30};
const std::chrono::seconds kWebSocketTimeout{10};  // handshake, and silence (pings unanswered)
const std::size_t kHeaderLimit = 8 * 1024;
const std::size_t kBodyLimit = 4 * 1024;
const std::size_t kClientMessageLimit = 4 * 1024;
// After a failed accept for want of descriptors (or kernel memory), the
// acceptor pauses this long instead of trying again at once.
const std::chrono::milliseconds kAcceptPause{100};
const std::size_t kMaxHttpSessions = 128;
// Lines about clients turned away or closed for others: at most one a second.
const std::chrono::seconds kNoticePeriod{1};
const char* const kStreamPath = "/stream";
const char* const kScenePath = "/scene.json";
}  // namespace

class WebSocketSession;
class HttpSession;

class StreamServer::Impl
{
 public:
  explicit Impl(ServerOptions options)
      : m_options(std::move(options)), m_acceptor(m_io), m_sweep(m_io), m_accept_pause(m_io)
  {
  }

  bool open(std::string* error);
  void start();
  void stop();

  void accept();
  // A new connection as a plain HTTP session; at the cap the oldest is closed for it.
  void admit(tcp::socket socket);
  // Closes the oldest HTTP session; false when there is none.
  bool closeOldestHttpSession();
  // Makes room for one more stream client when every slot is taken: closes
  // the client that has been connected longest. Returns false when no slot
  // can be had.
  bool makeStreamRoom();
  // One line on standard error, unless one went out less than kNoticePeriod
  // ago; those held back are counted in the next.
  void notice(const std::string& line);
  void sweep();
  void add(const std::shared_ptr<WebSocketSession>& session);
  void remove(const std::shared_ptr<WebSocketSession>& session);
  // Closes a client that stopped reading, with one line saying why.
  void drop(const std::shared_ptr<WebSocketSession>& session, const std::string& why);
  void deliver(const Frame& frame);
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
  asio::steady_timer m_accept_pause;
  std::thread m_thread;
  std::size_t m_max_http_sessions = kMaxHttpSessions;
  bool m_accept_failing = false;  // in a run of accepts failing for want of descriptors
  // I/O thread only: the stream clients, and the plain HTTP sessions from the
  // oldest to the newest (entries of ended sessions are pruned on the way).
  std::set<std::shared_ptr<WebSocketSession>> m_sessions;
  std::list<std::weak_ptr<HttpSession>> m_http_sessions;
  std::uint64_t m_next_serial = 0;  // stream clients in the order they came
  Clock::time_point m_last_notice{};
  unsigned long m_notices_held = 0;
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

  std::uint64_t serial() const { return m_serial; }
  void setSerial(std::uint64_t serial) { m_serial = serial; }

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
  std::uint64_t m_serial = 0;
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

  // Ends the connection; its pending operations fail and release the session.
  void close()
  {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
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
    if (!origin.empty() && origin != "http://" + std::string(request[http::field::host]))
    {
      respond(request, http::status::forbidden, "text/plain", "the stream is served to this server's own page only\n");
      return;
    }
    if (!m_server->makeStreamRoom())
    {
      respond(request, http::status::service_unavailable, "text/plain", "too many viewers\n");
      return;
    }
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
  const std::string host = m_options.host == "localhost" ? "127.0.0.1" : m_options.host;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec)
  {
    if (error)
      *error = "cannot listen on " + where + ": not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(address, m_options.port);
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
  m_port = m_acceptor.local_endpoint().port();
  // Well below the descriptor limit, which the process's other connections,
  // the stream clients and its files share.
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
    m_max_http_sessions =
        std::clamp<std::size_t>(static_cast<std::size_t>(descriptors.rlim_cur / 4), 8, kMaxHttpSessions);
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
  asio::post(m_io, [this] {
    beast::error_code ignored;
    m_acceptor.close(ignored);
    m_sweep.cancel();
    m_accept_pause.cancel();
    for (const auto& session : m_sessions)
      session->close();
    m_sessions.clear();
    m_clients = 0;
    m_io.stop();  // the handlers left are destroyed with the io_context
  });
  if (m_thread.joinable())
    m_thread.join();
}

void StreamServer::Impl::accept()
{
  m_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
      return;
    const bool short_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                      ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    if (!short_of_descriptors)
    {
      m_accept_failing = false;
      if (!ec)
        admit(std::move(socket));
      accept();
      return;
    }
    // The connection stays queued and the acceptor ready: trying again at
    // once would spin. Free one descriptor for it and pause.
    if (!m_accept_failing)
      std::cerr << "Viewer: cannot accept connections: " << ec.message() << "; trying again every "
                << kAcceptPause.count() << " ms" << std::endl;
    m_accept_failing = true;
    closeOldestHttpSession();
    m_accept_pause.expires_after(kAcceptPause);
    m_accept_pause.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec)
        accept();
    });
  });
}

void StreamServer::Impl::admit(tcp::socket socket)
{
  m_http_sessions.remove_if([](const std::weak_ptr<HttpSession>& s) { return s.expired(); });
  if (m_http_sessions.size() >= m_max_http_sessions)
  {
    closeOldestHttpSession();
    notice("Viewer: " + std::to_string(m_max_http_sessions) +
           " HTTP connections open; closed the oldest for a new one");
  }
  auto session = std::make_shared<HttpSession>(std::move(socket), this);
  m_http_sessions.push_back(session);
  session->read();
}

bool StreamServer::Impl::closeOldestHttpSession()
{
  while (!m_http_sessions.empty())
  {
    const std::shared_ptr<HttpSession> oldest = m_http_sessions.front().lock();
    m_http_sessions.pop_front();
    if (oldest)
    {
      oldest->close();
      return true;
    }
  }
  return false;
}

bool StreamServer::Impl::makeStreamRoom()
{
  if (!full())
    return true;
  if (m_sessions.empty())
    return false;
  const auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(),
                                       [](const auto& a, const auto& b) { return a->serial() < b->serial(); });
  notice("Viewer: " + std::to_string(m_options.max_clients) +
         " stream clients connected; closed the oldest for a new one");
  (*oldest)->close();
  remove(*oldest);
  return true;
}

void StreamServer::Impl::notice(const std::string& line)
{
  const Clock::time_point now = Clock::now();
  if (now - m_last_notice < kNoticePeriod)
  {
    ++m_notices_held;
    return;
  }
  std::cerr << line;
  if (m_notices_held > 0)
    std::cerr << " (and " << m_notices_held << " more like it since the last such line)";
  std::cerr << std::endl;
  m_last_notice = now;
  m_notices_held = 0;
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
  // Another upgrade may have taken the room made for this one meanwhile.
  if (!makeStreamRoom())
  {
    session->close();
    return;
  }
  session->setSerial(m_next_serial++);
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
