// varnel-devserver <directory> [--token T]... [--enable-service S]... [--grant NAME]...
//
// Starts the loopback test server, writes its trust files and URL into the
// directory and serves until SIGTERM or SIGINT. The options program its route
// groups: one-time enrollment tokens, the services the heartbeat answer
// switches on, and certificates granted to the agent.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/server/certificate_routes.h"
#include "testing/server/cloud_routes.h"
#include "testing/server/dev_server.h"
#include "testing/server/enrollment_routes.h"
#include "testing/server/heartbeat_routes.h"

int main(int argc, char** argv) {
  std::vector<std::string> tokens, services, grants;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--token") tokens.push_back(argv[i + 1]);
    else if (option == "--enable-service") services.push_back(argv[i + 1]);
    else if (option == "--grant") grants.push_back(argv[i + 1]);
    else argc = 0;  // unknown option: usage
  }
  if (argc < 2 || argc % 2 != 0 || argv[1][0] == '\0') {
    std::fprintf(stderr,
                 "usage: varnel-devserver <directory> [--token T]... [--enable-service S]... [--grant NAME]...\n");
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
    Varnel::Testing::TestEnrollmentRoutes enrollment(server.Server());
    for (const auto& token : tokens) enrollment.AcceptToken(token);
    Varnel::Testing::TestHeartbeatRoutes heartbeat(server.Server());
    heartbeat.SetDefaultAnswer(Varnel::Testing::TestResponse::Json(
        200, nlohmann::json{{"enabled_services", services}}.dump()));
    Varnel::Testing::TestCertificateRoutes certificates(server.Server());
    for (const auto& name : grants) {
      Varnel::Testing::TestGrantedCertificate row;
      row.primary_dns_name = name;
      certificates.Grant(row);
    }
    // No cloud host: the provisioning worker finds nothing to do.
    Varnel::Testing::TestCloudRoutes cloud(server.Server());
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
