// varnel-devserver <directory>
//
// Starts the loopback test server, writes its trust files and URL into the
// directory and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "testing/server/dev_server.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: varnel-devserver <directory>\n");
    return 2;
  }
  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    Varnel::Testing::DevServer server(argv[1]);
    std::printf("%s\n", server.BaseUrl().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnel-devserver: %s\n", e.what());
    return 1;
  }
}
