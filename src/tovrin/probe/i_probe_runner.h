// The probe library's interface: one plan entry in, one probe result out.
//
// Implementations report a failed probe inside the result (a failure
// status) and never throw for it; a stop request ends a probe with
// CanceledError, so a cancelled probe never yields a result that looks
// measured. May be called from several threads at once.
#ifndef VARNEL_TOVRIN_PROBE_I_PROBE_RUNNER_H_
#define VARNEL_TOVRIN_PROBE_I_PROBE_RUNNER_H_

#include <stop_token>

#include "tovrin/contracts/tovrin_mesh_records.h"

namespace Varnel::Tovrin::Probe {

class IProbeRunner {
 public:
  virtual ~IProbeRunner() = default;
  virtual Contracts::TovrinProbeResultItem RunAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                                    std::stop_token stop) = 0;
};

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_I_PROBE_RUNNER_H_
