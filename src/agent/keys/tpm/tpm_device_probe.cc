/*
 * Builds the probe over an ordered list of device paths and turns a probe result into the sentence
 * an operator sees.
 */
#include "agent/keys/tpm/tpm_device_probe.h"

namespace Varnel::Agent::Tpm {

std::string ITpmDeviceProbe::DescribeTpmDeviceAccessFailure() const {
  // Every state other than AccessDenied gives the missing-device sentence, Available included.
  return ProbeTpmDeviceAccess() == TpmDeviceAccessKind::AccessDenied ? kTpmDeviceAccessDeniedSentence
                                                                      : kTpmDeviceMissingSentence;
}

TpmDeviceProbe::TpmDeviceProbe() : TpmDeviceProbe({"/dev/tpmrm0", "/dev/tpm0"}) {}

TpmDeviceProbe::TpmDeviceProbe(std::vector<std::string> device_paths) : device_paths_(std::move(device_paths)) {}

}  // namespace Varnel::Agent::Tpm
