#include "agent/sync/certificate_download_conditional.h"

namespace Varnel::Agent::Sync {

std::chrono::system_clock::time_point CertificateDownloadConditional::TruncateToHttpTimestampUtc(
    std::chrono::system_clock::time_point time) {
  // floor, not duration_cast: times before 1970 must go down, not towards zero.
  return std::chrono::floor<std::chrono::seconds>(time);
}

std::chrono::system_clock::time_point CertificateDownloadConditional::TruncateToHttpTimestampUtc(
    std::filesystem::file_time_type time) {
  return TruncateToHttpTimestampUtc(std::chrono::file_clock::to_sys(time));
}

}  // namespace Varnel::Agent::Sync
