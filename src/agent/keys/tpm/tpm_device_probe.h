// Whether this host's TPM character device can be opened.
//
// Start-up, validation and enrollment ask it before they choose the "tpm"
// custody. The device paths are a seam: tests point them at files in a
// temporary directory, production uses /dev/tpmrm0 then /dev/tpm0.
// Stateless apart from its paths; any thread may call it.
#ifndef VARNEL_AGENT_KEYS_TPM_TPM_DEVICE_PROBE_H_
#define VARNEL_AGENT_KEYS_TPM_TPM_DEVICE_PROBE_H_

#include <string>
#include <vector>

namespace Varnel::Agent::Tpm {

enum class TpmDeviceAccessKind {
  Available = 1,
  Missing = 2,
  AccessDenied = 3,
};

// The sentence for a TPM device that cannot be used.
inline constexpr char kTpmDeviceAccessDeniedSentence[] =
    "Could not access the TPM device. Grant TPM access to the user running the agent "
    "(for example add the user to group tss on Debian).";
inline constexpr char kTpmDeviceMissingSentence[] =
    "KeyCustody is set to tpm in agent.conf but no TPM device is available on this host. "
    "Install TPM 2.0 hardware, or set KeyCustody software_sealed in agent.conf.";

class ITpmDeviceProbe {
 public:
  virtual ~ITpmDeviceProbe() = default;

  // The first device path that exists is opened for reading and writing and
  // closed at once: Available when that works, AccessDenied when it fails,
  // Missing when no device path exists.
  virtual TpmDeviceAccessKind ProbeTpmDeviceAccess() const = 0;

  // The operator sentence for the current state of the device: the access
  // sentence when it exists but cannot be opened, otherwise the sentence for
  // a host without a TPM.
  std::string DescribeTpmDeviceAccessFailure() const;
};

// The probe over real device paths.
class TpmDeviceProbe final : public ITpmDeviceProbe {
 public:
  // /dev/tpmrm0 (the resource manager) first, then /dev/tpm0.
  TpmDeviceProbe();
  explicit TpmDeviceProbe(std::vector<std::string> device_paths);

  TpmDeviceAccessKind ProbeTpmDeviceAccess() const override;

  const std::vector<std::string>& DevicePaths() const { return device_paths_; }

 private:
  std::vector<std::string> device_paths_;
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_TPM_DEVICE_PROBE_H_
