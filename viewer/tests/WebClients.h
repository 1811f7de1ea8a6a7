// Test clients of the viewer's web server: plain HTTP requests, a WebSocket
// reader of the stream, and a stream client that stops reading after its
// handshake, as a frozen browser tab does.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <string>

namespace viewer_test
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct HttpAnswer
{
  int status = 0;
  std::string content_type;
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port.
inline HttpAnswer httpGet(unsigned short port, const std::string& target, http::verb verb = http::verb::get)
{
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  if (verb == http::verb::head)
    parser.skip(true);
  http::read(stream, buffer, parser);
  HttpAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  answer.content_type = std::string(parser.get()[http::field::content_type]);
  answer.body = parser.get().body();
  return answer;
}

// A stream reader; the handshake throws beast::system_error when refused.
class StreamReader
{
 public:
  explicit StreamReader(unsigned short port, const std::string& origin = "")
      : m_ws(m_io)
  {
    beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(m_ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    m_ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (!origin.empty())
        request.set(http::field::origin, origin);
    }));
    m_ws.handshake(host, "/stream");
  }

  // The next text message; throws beast::system_error after `timeout` or
  // when the server closes the connection.
  std::string next(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
  {
    beast::get_lowest_layer(m_ws).expires_after(timeout);
    beast::flat_buffer buffer;
    m_ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  void send(const std::string& text)
  {
    beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(5));
    m_ws.write(asio::buffer(text));
  }

 private:
  asio::io_context m_io;
  websocket::stream<beast::tcp_stream> m_ws;
};

// Completes the WebSocket upgrade with a tiny receive buffer, then reads
// nothing more: the server's frames pile up until its writes stall.
class StalledReader
{
 public:
  explicit StalledReader(unsigned short port) : m_socket(m_io)
  {
    m_socket.open(tcp::v4());
    m_socket.set_option(asio::socket_base::receive_buffer_size(4096));
    m_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string upgrade = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(m_socket, asio::buffer(upgrade));
    asio::streambuf response;
    asio::read_until(m_socket, response, "\r\n\r\n");
    std::istream lines(&response);
    std::getline(lines, m_status_line);
  }
  const std::string& statusLine() const { return m_status_line; }
  // True once the server has closed the connection (a read sees its end).
  bool closedByServer()
  {
    m_socket.non_blocking(true);
    char sink[65536];
    beast::error_code ec;
    for (;;)
    {
      m_socket.read_some(asio::buffer(sink), ec);
      if (ec == asio::error::would_block)
        return false;
      if (ec)
        return true;
    }
  }

 private:
  asio::io_context m_io;
  tcp::socket m_socket;
  std::string m_status_line;
};
}  // namespace viewer_test
