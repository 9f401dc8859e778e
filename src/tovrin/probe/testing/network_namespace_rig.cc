/*
 * Builds and tears down the test namespaces by running the ip command as a child process. Each
 * call is bounded by a scaled 20-second timeout and turned into a runtime_error carrying its
 * output on failure. CreateChain records each namespace in created_ as soon as it exists, so the
 * rig's destructor deletes whatever was built even if a later step throws. RunIn switches a fresh
 * thread into a namespace with setns, so the calling thread's namespace never changes.
 */
#include "tovrin/probe/testing/network_namespace_rig.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "shared/process/child_process.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Tovrin::Probe::Testing {
namespace {

// Keeps rigs made by one process from sharing names, while the pid in the prefix separates
// processes.
std::atomic<int> g_counter{0};

void Run(const std::string& program, const std::vector<std::string>& arguments) {
  Shared::Process::ChildProcessSpec child_launch;
  child_launch.program = program;
  child_launch.arguments = arguments;
  child_launch.timeout = Varnel::Testing::Scaled(std::chrono::seconds(20));
  const Shared::Process::ChildProcessResult result = Shared::Process::RunChildProcess(child_launch);
  if (result.exit_code != 0) {
    // The full command line is rebuilt only for the error message.
    std::string command = program;
    for (const std::string& argument : arguments) command += " " + argument;
    throw std::runtime_error(command + " failed (" + std::to_string(result.exit_code) +
                             "): " + result.standard_error + result.standard_output);
  }
}

}  // namespace

std::optional<std::string> NetworkNamespaceRig::SkipReason() {
  if (::geteuid() != 0) return std::string("network namespaces need root; run the tests as root to include them");
  return std::nullopt;
}

void NetworkNamespaceRig::Ip(const std::vector<std::string>& arguments) { Run("ip", arguments); }

NetworkNamespaceRig NetworkNamespaceRig::CreateChain(std::string_view prefix) {
  NetworkNamespaceRig rig;
  // For example, prefix "mesh", pid 1234 and counter 0 give "mesh1234n0", and the namespaces
  // become "mesh1234n0a", "mesh1234n0r" and "mesh1234n0b".
  rig.prefix_ = std::string(prefix) + std::to_string(::getpid()) + "n" + std::to_string(g_counter++);
  const std::string a = rig.Name('a'), r = rig.Name('r'), b = rig.Name('b');
  for (const std::string& name : {a, r, b}) {
    Ip({"netns", "add", name});
    // Recorded right after creation, so cleanup covers this namespace if the next command fails.
    rig.created_.push_back(name);
    Ip({"-n", name, "link", "set", "lo", "up"});
  }
  // Each veth pair is made in A or B, with its peer end moved into R as "ra" or "rb".
  Ip({"-n", a, "link", "add", "eth0", "type", "veth", "peer", "name", "ra", "netns", r});
  Ip({"-n", b, "link", "add", "eth0", "type", "veth", "peer", "name", "rb", "netns", r});
  Ip({"-n", a, "addr", "add", std::string(kAddressA) + "/24", "dev", "eth0"});
  Ip({"-n", r, "addr", "add", std::string(kRouterNearA) + "/24", "dev", "ra"});
  Ip({"-n", r, "addr", "add", std::string(kRouterNearB) + "/24", "dev", "rb"});
  Ip({"-n", b, "addr", "add", std::string(kAddressB) + "/24", "dev", "eth0"});
  Ip({"-n", a, "link", "set", "eth0", "up"});
  Ip({"-n", b, "link", "set", "eth0", "up"});
  Ip({"-n", r, "link", "set", "ra", "up"});
  Ip({"-n", r, "link", "set", "rb", "up"});
  Ip({"-n", a, "route", "add", "default", "via", std::string(kRouterNearA)});
  Ip({"-n", b, "route", "add", "default", "via", std::string(kRouterNearB)});
  // R drops traffic for this range without any ICMP answer, which is what makes kBlackholed
  // silent.
  Ip({"-n", r, "route", "add", "blackhole", "198.20.0.0/24"});
  Run("ip", {"netns", "exec", r, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  // Turns off R's ICMP rate limit, so every traceroute probe that R should answer gets an answer.
  Run("ip", {"netns", "exec", r, "sysctl", "-q", "-w", "net.ipv4.icmp_ratelimit=0"});
  return rig;
}

NetworkNamespaceRig::NetworkNamespaceRig(NetworkNamespaceRig&& other) noexcept
    : prefix_(std::move(other.prefix_)), created_(std::move(other.created_)) {
  // Clearing the source's list keeps its destructor from deleting the namespaces now owned by this
  // rig.
  other.created_.clear();
}

NetworkNamespaceRig::~NetworkNamespaceRig() {
  for (const std::string& name : created_) {
    try {
      Ip({"netns", "del", name});
    } catch (const std::exception&) {
      // Best effort: a namespace that is already gone needs nothing.
    }
  }
}

std::string NetworkNamespaceRig::Name(char which) const { return prefix_ + which; }

void NetworkNamespaceRig::RunIn(char which, const std::function<void()>& body) const {
  std::exception_ptr failure;
  const std::string path = "/run/netns/" + Name(which);
  // setns changes only the calling thread's network namespace, so the body runs on a separate
  // thread and the test thread stays where it was.
  std::thread worker([&] {
    try {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path);
      // The descriptor is closed before the result is checked, so it is released on failure too.
      const int entered = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (entered != 0) throw std::runtime_error("cannot enter " + path);
      body();
    } catch (...) {
      // Exceptions are captured and rethrown after join, because one escaping a thread's function
      // would terminate the program.
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace Varnel::Tovrin::Probe::Testing
