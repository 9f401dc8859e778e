#include "shared/diagnostics/console_logger.h"

int main() {
  Varnel::Shared::Diagnostics::WriteAllToFd(1, "varnel-agent - Varnel certificate sync agent\n");
  return 0;
}
