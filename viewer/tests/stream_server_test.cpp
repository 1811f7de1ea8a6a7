// The viewer's web server in this process, with real sockets: the page's
// files and the scene over HTTP, the frame stream to several clients, and a
// client that stops reading, which is dropped while the others go on.
#include "StreamServer.h"
#include "WebClients.h"

#include <testing/Eventually.h>

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace viewer_test;
using ostra::test::eventually;

viewer::ServerOptions options()
{
  viewer::ServerOptions o;
  // The system picks a free port, so tests cannot collide on a fixed one; they ask the server for
  // the number.
  o.port = 0;
  o.files["/"] = {"text/html; charset=utf-8", "<!doctype html><title>page</title>"};
  o.files["/viewer.js"] = {"text/javascript; charset=utf-8", "console.log('viewer');"};
  // Short, so that the test of a stalled client sees the drop within its own run.
  o.stall_limit = std::chrono::milliseconds(400);
  return o;
}

// Records the reason for a failure and returns null, because a fatal assertion cannot be used in a
// function that returns a value. Callers therefore assert on the pointer before using it.
std::unique_ptr<viewer::StreamServer> listening(const viewer::ServerOptions& o = options())
{
  std::string error;
  std::unique_ptr<viewer::StreamServer> server = viewer::StreamServer::listen(o, &error);
  if (!server)
    ADD_FAILURE() << error;
  return server;
}

TEST(StreamServer, ServesThePageFilesAndTheSceneOnceItIsSet)
{
  auto server = listening();
  ASSERT_TRUE(server);
  // Before the scene is set the path is known but not ready, hence 503 and not 404.
  EXPECT_EQ(httpGet(server->port(), "/scene.json").status, 503);
  server->setScene("{\"links\":[]}");
  // A query is ignored when the file is looked up, but otherwise the path must match exactly: a
  // trailing slash already makes it unknown.
  const struct
  {
    const char* target;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
      {"/?reload=1", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
      {"/viewer.js", 200, "text/javascript; charset=utf-8", "console.log('viewer');"},
      {"/scene.json", 200, "application/json", "{\"links\":[]}"},
      {"/../etc/passwd", 404, "text/plain", "not found\n"},
      {"/viewer.js/", 404, "text/plain", "not found\n"},
      {"/stream", 404, "text/plain", "not found\n"},  // a plain GET, not an upgrade
  };
  for (const auto& c : cases)
  {
    const HttpAnswer answer = httpGet(server->port(), c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.content_type, c.type) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
  EXPECT_EQ(httpGet(server->port(), "/viewer.js", http::verb::head).status, 200);
  EXPECT_EQ(httpGet(server->port(), "/", http::verb::post).status, 405);
}

TEST(StreamServer, ABusyAddressIsOneLine)
{
  auto first = listening();
  ASSERT_TRUE(first);
  viewer::ServerOptions o = options();
  // The first server is still alive and holds this port, which makes the second bind fail.
  o.port = first->port();
  std::string error;
  EXPECT_EQ(viewer::StreamServer::listen(o, &error), nullptr);
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(o.port) + ": Address already in use");
  o.host = "not-an-address";
  EXPECT_EQ(viewer::StreamServer::listen(o, &error), nullptr);
  EXPECT_EQ(error, "cannot listen on not-an-address:" + std::to_string(o.port) + ": not an IP address");
}

TEST(StreamServer, EveryClientGetsTheFramesAndWhatClientsSendChangesNothing)
{
  auto server = listening();
  ASSERT_TRUE(server);
  // One client sends no Origin header and the other sends the server's own address; both must be
  // let in.
  StreamReader a(server->port());
  StreamReader b(server->port(), "http://127.0.0.1:" + std::to_string(server->port()));
  // A client's handshake can return before the server has counted it, and a frame broadcast in
  // that gap might miss it.
  ASSERT_TRUE(eventually([&] { return server->clients() == 2; }, 5.0));
  a.send("{\"command\":\"move\"}");  // read and dropped
  // Both clients read after each broadcast, so no frame is still waiting when the next one could
  // replace it.
  for (int i = 1; i <= 3; ++i)
  {
    server->broadcast("frame " + std::to_string(i));
    EXPECT_EQ(a.next(), "frame " + std::to_string(i));
    EXPECT_EQ(b.next(), "frame " + std::to_string(i));
  }
  EXPECT_EQ(server->clients(), 2u);
}

TEST(StreamServer, AnotherSitesPageIsRefusedTheStream)
{
  auto server = listening();
  ASSERT_TRUE(server);
  EXPECT_THROW(StreamReader(server->port(), "http://attacker.example"), beast::system_error);
  EXPECT_EQ(server->clients(), 0u);
}

TEST(StreamServer, AClientThatStopsReadingIsDroppedAndNobodyWaitsForIt)
{
  auto server = listening();
  ASSERT_TRUE(server);
  StalledReader stalled(server->port());
  // getline removes the newline and leaves the carriage return. The 101 proves that this client
  // was accepted as a stream before it fell silent.
  ASSERT_EQ(stalled.statusLine(), "HTTP/1.1 101 Switching Protocols\r");
  StreamReader reader(server->port());
  ASSERT_TRUE(eventually([&] { return server->clients() == 2; }, 5.0));

  // Frames of 256 kB at 60 Hz fill the stalled client's buffers at once.
  const std::string payload(256 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  double slowest_broadcast_s = 0.0;
  int received = 0;
  for (int i = 0; i < 90; ++i)
  {
    // Times the broadcast call alone, without the reader's wait, since that call is what a stalled
    // client must not hold up.
    const auto before = std::chrono::steady_clock::now();
    server->broadcast(std::to_string(i) + payload);
    slowest_broadcast_s =
        std::max(slowest_broadcast_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    // The reader keeps up: each frame arrives (a newer one may replace a waiting one).
    const std::string frame = reader.next();
    // The leading number shows in the length: frame 9 has 262145 bytes, frame 10 has 262146.
    EXPECT_EQ(frame.size(), std::to_string(i).size() + payload.size());
    ++received;
    // Sleeping to deadlines counted from the start keeps delays from adding up. The 90 frames last
    // at least 1440 ms, well past the 400 ms stall limit.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(16 * (i + 1)));
  }
  EXPECT_EQ(received, 90);
  EXPECT_LT(slowest_broadcast_s, 0.01);
  EXPECT_TRUE(eventually([&] { return server->dropped() == 1; }, 3.0));
  EXPECT_EQ(server->clients(), 1u);
  // Polled, because the stalled client first has to drain what its buffers still hold before it
  // sees the end of the connection.
  EXPECT_TRUE(eventually([&] { return stalled.closedByServer(); }, 3.0));
  // The remaining client must still be served after the drop.
  server->broadcast("after");
  EXPECT_EQ(reader.next(), "after");
}
}  // namespace
