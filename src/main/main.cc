// varnel-agent: the host agent of the Varnel certificate-management server.
#include <string>
#include <vector>

#include "agent/hosting/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  if (argc > 1 && argv != nullptr) args.assign(argv + 1, argv + argc);
  return Varnel::Agent::Hosting::Program::Main(args);
}
