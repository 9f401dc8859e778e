// The provisioning state of a cloud host as the server reports it, with its
// JSON words "not_provisioned", "provisioning", "ready" and "failed".
//
// Reading trims the word and lower-cases it (ASCII) before matching, so
// " PROVISIONING " reads as Provisioning; anything else, a blank word
// included, is a JsonError. Stateless; any thread.
#ifndef VARNEL_SHARED_API_CLOUD_CLOUD_HOST_PROVISION_STATUS_H_
#define VARNEL_SHARED_API_CLOUD_CLOUD_HOST_PROVISION_STATUS_H_

#include <cstdint>
#include <string_view>

namespace Varnel::Shared::Api::Cloud {

enum class CloudHostProvisionStatus : std::uint8_t {
  NotProvisioned = 1,
  Provisioning = 2,
  Ready = 3,
  Failed = 4,
};

class CloudHostProvisionStatusJsonConverter {
 public:
  CloudHostProvisionStatusJsonConverter() = delete;

  static constexpr std::string_view kInvalidWord =
      "provision_status must be not_provisioned, provisioning, ready, or failed.";

  // The JSON word of `value`; a value outside 1..4 throws ArgumentError
  // naming "value".
  static std::string_view ToSnake(CloudHostProvisionStatus value);

  // The status of a JSON word (trimmed, any ASCII case); JsonError
  // kInvalidWord otherwise.
  static CloudHostProvisionStatus Read(std::string_view word);
};

}  // namespace Varnel::Shared::Api::Cloud

#endif  // VARNEL_SHARED_API_CLOUD_CLOUD_HOST_PROVISION_STATUS_H_
