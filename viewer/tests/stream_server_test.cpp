// The viewer's web server in this process, with real sockets: the page's
// files and the scene over HTTP, the frame stream to several clients, a
// client that stops reading, which is dropped while the others go on, and
// floods of connections and a full descriptor table, which lock no page out.
#include "StreamServer.h"
#include "WebClients.h"

#include <testing/Eventually.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
    const auto before = std::chrono::steady_clock::now();
    server->broadcast(std::to_string(i) + payload);
    slowest_broadcast_s =
        std::max(slowest_broadcast_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    // The reader keeps up: each frame arrives (a newer one may replace a waiting one).
    const std::string frame = reader.next();
    EXPECT_EQ(frame.size(), std::to_string(i).size() + payload.size());
    ++received;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(16 * (i + 1)));
  }
  EXPECT_EQ(received, 90);
  EXPECT_LT(slowest_broadcast_s, 0.01);
  EXPECT_TRUE(eventually([&] { return server->dropped() == 1; }, 3.0));
  EXPECT_EQ(server->clients(), 1u);
  EXPECT_TRUE(eventually([&] { return stalled.closedByServer(); }, 3.0));
  server->broadcast("after");
  EXPECT_EQ(reader.next(), "after");
}

TEST(StreamServer, ANewPageGetsAStreamSlotWhenEverySlotIsHeld)
{
  auto server = listening();
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < 16; ++i)
  {
    readers.push_back(std::make_unique<StreamReader>(server->port()));
    ASSERT_TRUE(eventually([&] { return server->clients() == readers.size(); }, 5.0)) << i;
  }
  testing::internal::CaptureStderr();
  StreamReader page(server->port());
  // The server closes the oldest reader when the page asks for the stream and
  // counts the page once its handshake is done, which the page's side can see
  // complete first: a frame broadcast only then reaches it.
  EXPECT_THROW(readers.front()->next(), beast::system_error) << "the longest connected reader is closed";
  ASSERT_TRUE(eventually([&] { return server->clients() == 16u; }, 5.0)) << server->clients();
  server->broadcast("frame");
  EXPECT_EQ(page.next(), "frame");
  for (std::size_t i = 1; i < readers.size(); ++i)
    EXPECT_EQ(readers[i]->next(), "frame") << i;
  EXPECT_EQ(server->clients(), 16u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Viewer: 16 stream clients connected; closed the oldest for a new one\n");
}

TEST(StreamServer, AFloodOfIdleConnectionsLeavesRoomForAPage)
{
  auto server = listening();
  ASSERT_TRUE(server);
  // The cap is a quarter of the descriptor limit, at most 128.
  asio::io_context io;
  std::vector<tcp::socket> idle;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i)
  {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  }
  const HttpAnswer page = httpGet(server->port(), "/");
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(page.status, 200);
  // The oldest idle connections were closed for the newer ones.
  char byte;
  beast::error_code ec;
  idle.front().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(lines.rfind("Viewer: 128 HTTP connections open; closed the oldest for a new one", 0), 0u) << lines;
  EXPECT_LE(std::count(lines.begin(), lines.end(), '\n'), 2) << "at most a line a second: " << lines;
}

// Seconds of CPU this process has used, every thread.
double cpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

int highestDescriptor()
{
  int highest = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (dirent* entry = readdir(fds))
    highest = std::max(highest, std::atoi(entry->d_name));
  closedir(fds);
  return highest;
}

TEST(StreamServer, OutOfDescriptorsTheAcceptorPausesAndServesOnceSomeAreFree)
{
  auto server = listening();
  ASSERT_TRUE(server);
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i)
  {
    clients.emplace_back(io);
    clients.back().open(tcp::v4());
  }
  // A small table, filled to the last descriptor; the clients connect after,
  // so their connections wait in the server's queue.
  testing::internal::CaptureStderr();  // its file is opened now, while descriptors are free
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  for (tcp::socket& client : clients)
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));

  const double cpu_before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu_s = cpuSeconds() - cpu_before;
  for (int fd : fillers)
    close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LT(cpu_s, 0.2) << "CPU seconds used in 1 s with connections that cannot be accepted";

  // Each queued connection is served once descriptors are free again.
  for (tcp::socket& client : clients)
  {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
    asio::write(client, asio::buffer(request));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(client, buffer, response, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.result_int(), 200u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Viewer: cannot accept connections: Too many open files; trying again every 100 ms\n");
}
}  // namespace
