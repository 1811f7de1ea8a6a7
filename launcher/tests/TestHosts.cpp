/*
 * Builds a small network on one machine: a network namespace for each host, joined by veth pairs
 * to a bridge in a switch namespace. A host's position in the name list fixes its address and its
 * link's name, which partition, delay and deployment build on. Setup errors end up in m_reason,
 * while later calls that go through require throw. Namespace names carry the process id, so the
 * destructor removes this run's and the constructor those of runs that have ended. TestSshd adds
 * an ssh daemon inside one host, with keys and configuration of its own in a temporary folder.
 */
#include "TestHosts.h"

#include <testing/ChildProcess.h>
#include <testing/RunFolder.h>
#include <testing/Text.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace ostra::test
{
namespace
{
const char kNamePrefix[] = "ostra-t";  // namespaces ostra-t<pid>-<host>
const double kCommandTimeoutS = 30.0;

std::string joined(const std::vector<std::string>& argv)
{
  std::string text;
  for (const std::string& a : argv)
    text += (text.empty() ? "" : " ") + a;
  return text;
}

std::string format(const char* f, double v)
{
  char text[32];
  std::snprintf(text, sizeof text, f, v);
  return text;
}
}  // namespace

TestHosts::TestHosts(const std::vector<std::string>& names)
    : m_prefix(std::string(kNamePrefix) + std::to_string(getpid()) + "-"), m_names(names)
{
  if (geteuid() != 0)
  {
    m_reason = "network namespaces need root (ip netns add)";
    return;
  }
  removeStale();
  char dir[] = "/tmp/ostra-hosts-XXXXXX";
  if (mkdtemp(dir) == nullptr)
  {
    m_reason = "no temporary folder";
    return;
  }
  m_dir = dir;
  try
  {
    const std::string sw = m_prefix + "sw";
    require({"ip", "netns", "add", sw});
    // Each namespace is noted as soon as it exists, so that the destructor also removes a
    // half-built network.
    m_namespaces.push_back(sw);
    require({"ip", "-n", sw, "link", "add", "br0", "type", "bridge"});
    require({"ip", "-n", sw, "link", "set", "br0", "up"});
    for (std::size_t i = 0; i < names.size(); ++i)
    {
      const std::string& host = names[i];
      m_index[host] = static_cast<int>(i);
      const std::string link = "v" + std::to_string(i);
      require({"ip", "netns", "add", ns(host)});
      m_namespaces.push_back(ns(host));
      // Creates both ends at once: v<i> stays in the switch namespace, and its peer appears as
      // eth0 directly inside the host's.
      require({"ip", "-n", sw, "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns(host)});
      require({"ip", "-n", sw, "link", "set", link, "master", "br0", "up"});
      require({"ip", "-n", ns(host), "addr", "add", address(host) + "/24", "dev", "eth0"});
      require({"ip", "-n", ns(host), "link", "set", "eth0", "up"});
      require({"ip", "-n", ns(host), "link", "set", "lo", "up"});
    }
  }
  catch (const std::runtime_error& e)
  {
    // Caught here so that the constructor completes: an exception leaving it would skip the
    // destructor and leave the namespaces behind.
    m_reason = e.what();
  }
}

TestHosts::~TestHosts()
{
  for (auto it = m_namespaces.rbegin(); it != m_namespaces.rend(); ++it)
    remove(*it);
  if (!m_dir.empty())
  {
    ChildProcess rm({"rm", "-rf", m_dir});
    rm.wait(kCommandTimeoutS);
  }
}

std::string TestHosts::ns(const std::string& host) const { return m_prefix + host; }

std::string TestHosts::address(const std::string& host) const
{
  return "10.250.0." + std::to_string(m_index.at(host) + 1);
}

std::string TestHosts::hostName(const std::string& host) const { return m_prefix + host; }

std::vector<std::string> TestHosts::prefix(const std::string& host) const
{
  // The separate UTS namespace keeps a host name set from here on out of the machine's own. inHost
  // leaves this step out, so its commands still see the machine's name.
  return {"ip", "netns", "exec", ns(host), "unshare", "--uts",
          std::string(OSTRA_SOURCE_DIR) + "/launcher/tests/as-host.sh", hostName(host)};
}

std::vector<std::string> TestHosts::inHost(const std::string& host, const std::vector<std::string>& argv) const
{
  std::vector<std::string> full = {"ip", "netns", "exec", ns(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::string TestHosts::run(const std::vector<std::string>& argv) const
{
  ChildProcess child(argv);
  const int status = child.wait(kCommandTimeoutS);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return "";
  // The last line said is taken as the cause. Standard output comes after the errors, so its last
  // line wins when there is one.
  const std::vector<std::string> said = lines(child.errors() + child.output());
  return joined(argv) + " failed" + (said.empty() ? "" : ": " + said.back());
}

void TestHosts::require(const std::vector<std::string>& argv)
{
  const std::string error = run(argv);
  if (!error.empty())
    throw std::runtime_error(error);
}

void TestHosts::partition(const std::string& a, const std::string& b, bool on)
{
  // One table in a's namespace cuts both directions, so b needs no rules. Every partition of a
  // shares that table, so switching off lifts all of them, and throws if there is none.
  if (!on)
  {
    require(inHost(a, {"nft", "delete", "table", "inet", "partition"}));
    return;
  }
  const std::string rules = m_dir + "/partition.nft";
  writeFile(rules, "table inet partition {\n"
                   "  chain out { type filter hook output priority 0; ip daddr " + address(b) + " drop; }\n"
                   "  chain in { type filter hook input priority 0; ip saddr " + address(b) + " drop; }\n"
                   "}\n");
  require(inHost(a, {"nft", "-f", rules}));
}

void TestHosts::delay(const std::string& host, int delay_ms, double jitter_ms, bool one_way)
{
  // The host's link leaves the bridge for a bridge of its own with tap A; the
  // hub on tap A reaches tap B, on the bridge, through the delaying filter.
  const std::string sw = m_prefix + "sw";
  // The index keeps the device names within the kernel's 15 characters. They are fixed for each
  // host, so a second delay on the same host throws at the first "link add".
  const std::string i = std::to_string(m_index.at(host));
  const std::string link = "v" + i, own = "bd" + i, tap_a = "ta" + i, tap_b = "tb" + i;
  const std::string sock = m_dir + "/vde" + i;
  require({"ip", "-n", sw, "link", "add", own, "type", "bridge"});
  require({"ip", "-n", sw, "tuntap", "add", tap_a, "mode", "tap"});
  require({"ip", "-n", sw, "tuntap", "add", tap_b, "mode", "tap"});
  require({"ip", "-n", sw, "link", "set", link, "nomaster"});
  // From here the host is cut off from the others until the filter below runs. Its eth0 and
  // address stay as they are; only the path inside the switch namespace changes.
  require({"ip", "-n", sw, "link", "set", link, "master", own});
  require({"ip", "-n", sw, "link", "set", tap_a, "master", own});
  require({"ip", "-n", sw, "link", "set", tap_b, "master", "br0"});
  for (const std::string& dev : {own, tap_a, tap_b})
    require({"ip", "-n", sw, "link", "set", dev, "up"});
  const std::string log = m_dir + "/vde" + i + ".log";
  // With --daemon the shell returns at once, and the redirections keep the daemon from holding on
  // to the descriptors of the command that started it.
  require({"ip", "netns", "exec", sw, "sh", "-c",
           "vde_switch --daemon --hub --tap " + tap_a + " --sock " + sock + " </dev/null >" + log + " 2>&1"});
  // Left to right: from the bridge's side towards the host.
  const std::string spec = std::string(one_way ? "LR" : "") + std::to_string(delay_ms) +
                           (jitter_ms > 0 ? "+" + format("%g", jitter_ms) : "");
  // The endless sleep holds wirefilter's standard input open, so it never reads an end of file.
  // setsid -f returns before the filter has proved itself, so its errors reach only the log, not
  // require. Being in the switch namespace, it is killed along with it by remove().
  require({"ip", "netns", "exec", sw, "sh", "-c",
           "setsid -f sh -c 'sleep infinity | wirefilter -v " + sock + ":tap://" + tap_b + " -d " + spec + "' </dev/null >>" +
               log + " 2>&1"});
}

bool TestHosts::join(const std::string& host) const
{
  const int fd = open(("/run/netns/" + ns(host)).c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread; threads it starts afterwards inherit the namespace.
  // Membership does not depend on the descriptor, which can be closed right away.
  const bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0)
    close(fd);
  return joined;
}

std::vector<pid_t> TestHosts::processes(const std::string& host) const
{
  ChildProcess list({"ip", "netns", "pids", ns(host)});
  list.wait(kCommandTimeoutS);
  std::vector<pid_t> pids;
  std::istringstream in(list.output());
  for (long pid = 0; in >> pid;)
    pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

void TestHosts::signalAll(const std::string& host, int sig) const
{
  // The list is a snapshot: a process started after it gets no signal, and one that has ended
  // meanwhile just makes kill fail, which is ignored.
  for (pid_t pid : processes(host))
    ::kill(pid, sig);
}

// The line without its "dataport.push_timeout:<s>" options: those of
// local.deploy are a few cycles of one machine, tighter than the test hosts'
// software switch keeps on a loaded machine; across hosts the default holds.
static std::string withoutPushTimeouts(std::string line)
{
  // The leading space belongs to the key, so the option goes together with its separator: "a
  // dataport.push_timeout:1 b" becomes "a b".
  const std::string key = " dataport.push_timeout:";
  // The search resumes at the same position, because the rest of the line has moved up to it.
  for (std::size_t at = line.find(key); at != std::string::npos; at = line.find(key, at))
  {
    const std::size_t end = line.find(' ', at + 1);
    line.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return line;
}

std::string TestHosts::deployment(const std::map<std::string, std::string>& placement,
                                  const std::string& naming_host) const
{
  std::string out;
  // The last host is listed without a command prefix; it also takes whatever placement does not
  // mention.
  for (const std::string& h : m_names)
    out += "host " + h + " " + address(h) + (h == m_names.back() ? "" : " " + joined(prefix(h))) + "\n";
  for (const std::string& raw : lines(readFile(std::string(OSTRA_SOURCE_DIR) + "/launcher/local.deploy")))
  {
    const std::string line = withoutPushTimeouts(raw);
    std::istringstream fields(line);
    std::string kind, name, host;
    fields >> kind >> name >> host;
    // The whole line is replaced, whatever address local.deploy gives.
    if (kind == "naming")
      out += "naming " + naming_host + ":2809\n";
    else if ((kind == "component" || kind == "process") && host == "localhost")
    {
      const auto placed = placement.find(name);
      // The 9 is the length of "localhost"; the options after it are kept. With arm placed on b,
      // "component arm localhost x" becomes "component arm b x".
      out += kind + " " + name + " " + (placed != placement.end() ? placed->second : m_names.back()) +
             line.substr(line.find("localhost") + 9) + "\n";
    }
    else
      out += line + "\n";
  }
  return out;
}

void TestHosts::remove(const std::string& ns_name)
{
  // Only this test's own processes live in its namespaces.
  ChildProcess list({"ip", "netns", "pids", ns_name});
  list.wait(kCommandTimeoutS);
  std::istringstream in(list.output());
  for (long pid = 0; in >> pid;)
    if (pid != getpid())  // a process that joined a host itself
      ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Deleted only after the kill: this removes just the name, and a process left inside would keep
  // the namespace alive while no longer being listed under it.
  ChildProcess del({"ip", "netns", "del", ns_name});
  del.wait(kCommandTimeoutS);
}

void TestHosts::removeStale() const
{
  ChildProcess list({"ip", "netns", "list"});
  list.wait(kCommandTimeoutS);
  for (const std::string& line : lines(list.output()))
  {
    // ip may print an id after the name, separated by a space.
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kNamePrefix, 0) != 0)
      continue;
    // sizeof counts the terminating zero, hence the - 1: "ostra-t4711-sw" is read from its first
    // digit and gives 4711.
    const long pid = std::atol(name.c_str() + sizeof kNamePrefix - 1);
    // Signal 0 only asks whether the process exists, so namespaces of test runs still going on are
    // left alone. The check for pid > 0 matters because kill(0, ...) would address this process's
    // own group.
    if (pid > 0 && pid != getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0)
      remove(name);
  }
}

TestSshd::TestSshd(const TestHosts& net, const std::string& host)
{
  char dir[] = "/tmp/ostra-sshd-XXXXXX";
  if (mkdtemp(dir) == nullptr)
  {
    m_reason = "no temporary folder";
    return;
  }
  m_dir = dir;
  for (const char* key : {"host_key", "client_key"})
  {
    ChildProcess keygen({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", m_dir + "/" + key});
    const int status = keygen.wait(kCommandTimeoutS);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
      m_reason = keygen.describe();
      return;
    }
  }
  const std::string address = net.address(host);
  writeFile(m_dir + "/authorized_keys", readFile(m_dir + "/client_key.pub"));
  // The host key is filed under the address alone, so with strict checking a client has to connect
  // by address, not by host name.
  writeFile(m_dir + "/known_hosts", address + " " + readFile(m_dir + "/host_key.pub"));
  // StrictModes is off because sshd would otherwise refuse an authorized_keys file below the
  // world-writable /tmp.
  writeFile(m_dir + "/sshd_config", "ListenAddress " + address + ":22\n"
                                    "HostKey " + m_dir + "/host_key\n"
                                    "AuthorizedKeysFile " + m_dir + "/authorized_keys\n"
                                    "PidFile " + m_dir + "/sshd.pid\n"
                                    "PermitRootLogin prohibit-password\n"
                                    "PasswordAuthentication no\n"
                                    "KbdInteractiveAuthentication no\n"
                                    "UsePAM no\n"
                                    "StrictModes no\n");
  // Keeps the machine's own keys and known hosts out of the tests. BatchMode turns what would be a
  // prompt into a failure, so that no test hangs on it.
  writeFile(m_dir + "/ssh_config", "Host *\n"
                                   "  User root\n"
                                   "  IdentityFile " + m_dir + "/client_key\n"
                                   "  IdentitiesOnly yes\n"
                                   "  UserKnownHostsFile " + m_dir + "/known_hosts\n"
                                   "  GlobalKnownHostsFile /dev/null\n"
                                   "  StrictHostKeyChecking yes\n"
                                   "  BatchMode yes\n"
                                   "  ConnectTimeout 5\n"
                                   "  LogLevel ERROR\n");
  // The daemon's privilege separation folder (its service unit makes the same).
  mkdir("/run/sshd", 0755);
  // -D keeps sshd in the foreground as the child held here, and -e sends its log to standard
  // error, where the wait below looks for the listening message.
  m_daemon = std::make_unique<ChildProcess>(
      net.inHost(host, {"/usr/sbin/sshd", "-D", "-e", "-f", m_dir + "/sshd_config"}));
  // Waiting for the message means that a client started after construction does not run ahead of
  // the socket.
  if (!m_daemon->waitForOutput("Server listening on " + address, kCommandTimeoutS, ChildProcess::Stream::Errors))
    m_reason = "sshd did not start: " + m_daemon->describe();
}

TestSshd::~TestSshd()
{
  // The daemon goes before the folder that holds its configuration, keys and pid file.
  m_daemon.reset();
  if (!m_dir.empty())
  {
    ChildProcess rm({"rm", "-rf", m_dir});
    rm.wait(kCommandTimeoutS);
  }
}

std::vector<std::string> TestSshd::prefix(const std::string& address) const
{
  return {"ssh", "-F", m_dir + "/ssh_config", address};
}

// -1 when the constructor gave up before starting the daemon.
pid_t TestSshd::pid() const { return m_daemon ? m_daemon->pid() : -1; }
}  // namespace ostra::test
