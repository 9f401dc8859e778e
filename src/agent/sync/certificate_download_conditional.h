// File times for HTTP conditional requests. Stateless; any thread.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_DOWNLOAD_CONDITIONAL_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_DOWNLOAD_CONDITIONAL_H_

#include <chrono>
#include <filesystem>

namespace Varnel::Agent::Sync {

class CertificateDownloadConditional {
 public:
  // The time cut down to whole seconds (truncation, not rounding), so a local
  // file time compares equal with the second-precision HTTP date. System
  // clock times are UTC already.
  static std::chrono::system_clock::time_point TruncateToHttpTimestampUtc(std::chrono::system_clock::time_point time);

  // A file time converted to the system clock, then truncated as above.
  static std::chrono::system_clock::time_point TruncateToHttpTimestampUtc(std::filesystem::file_time_type time);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_DOWNLOAD_CONDITIONAL_H_
