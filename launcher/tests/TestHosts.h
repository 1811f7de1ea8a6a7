// Test hosts on this machine: one network namespace per host, each joined to
// a bridge by a veth link, the bridge in a switch namespace of its own (so
// nothing is added to the machine's own network), with the link faults the
// tests inject: a partition between two hosts (nftables drop) and a delayed
// link (vde_switch and wirefilter between the host's link and the bridge).
// Everything made is removed by the destructor, every process still in a
// namespace killed; leftovers of a test that died are removed at the start.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostra::test
{
class TestHosts
{
 public:
  // Hosts `names` get the addresses 10.250.0.1, .2, ... in that order.
  explicit TestHosts(const std::vector<std::string>& names);
  ~TestHosts();
  TestHosts(const TestHosts&) = delete;
  TestHosts& operator=(const TestHosts&) = delete;

  // False when the namespaces could not be made; reason() says why.
  bool available() const { return m_reason.empty(); }
  const std::string& reason() const { return m_reason; }

  std::string address(const std::string& host) const;
  // The host name its processes see (unique to this test run).
  std::string hostName(const std::string& host) const;
  // The start-command prefix for the deployment's host record: the command
  // runs in the host's namespace under the host's name.
  std::vector<std::string> prefix(const std::string& host) const;
  // The command in the host's namespace (no host name of its own).
  std::vector<std::string> inHost(const std::string& host, const std::vector<std::string>& argv) const;

  // Drops every packet between hosts a and b, or lets them through again.
  void partition(const std::string& a, const std::string& b, bool on);
  // Delays both directions of the host's link by delay_ms +- jitter_ms, or
  // only the direction towards the host (`one_way`). The filter counts
  // whole milliseconds: half a millisecond a direction is 1 ms one way.
  void delay(const std::string& host, int delay_ms, double jitter_ms, bool one_way = false);
  // Moves the calling thread, and the threads and processes it starts from
  // then on, into the host's namespace; false when refused.
  bool join(const std::string& host) const;
  // The processes in the host's namespace.
  std::vector<pid_t> processes(const std::string& host) const;
  // Sends `sig` to every process in the host's namespace.
  void signalAll(const std::string& host, int sig) const;

  // launcher/local.deploy with a host record for each test host (the last
  // one, where the launcher runs, without a prefix) and each process and
  // component moved from localhost to its host in `placement` (to the last
  // host when it has none there); the naming service on `naming_host`.
  std::string deployment(const std::map<std::string, std::string>& placement, const std::string& naming_host) const;

 private:
  std::string ns(const std::string& host) const;
  // Runs argv; an error line (the command and its output) when it fails.
  std::string run(const std::vector<std::string>& argv) const;
  void require(const std::vector<std::string>& argv);
  void removeStale() const;
  static void remove(const std::string& ns_name);

  std::string m_prefix;  // namespace names: <m_prefix><host>, the switch <m_prefix>sw
  std::vector<std::string> m_names;
  std::map<std::string, int> m_index;
  std::vector<std::string> m_namespaces;
  std::string m_dir;  // files of the link faults
  std::string m_reason;
};

class ChildProcess;

// An sshd in one test host, listening on that host's address only, with its
// own configuration, host key and one authorised client key in a temporary
// folder (the machine's own /etc/ssh and port 22 are left alone). Root logs in
// with the client key; the daemon ends with the object.
class TestSshd
{
 public:
  TestSshd(const TestHosts& net, const std::string& host);
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  // False when the daemon could not be started; reason() says why.
  bool available() const { return m_reason.empty(); }
  const std::string& reason() const { return m_reason; }
  // "ssh -F <client configuration> <address>": a host record's prefix that
  // logs in with the test's key (to this daemon, or to none at another address).
  std::vector<std::string> prefix(const std::string& address) const;
  // The listening daemon.
  pid_t pid() const;

 private:
  std::string m_dir;
  std::unique_ptr<ChildProcess> m_daemon;
  std::string m_reason;
};
}  // namespace ostra::test
