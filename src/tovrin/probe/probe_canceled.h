// The message of the CanceledError every probe throws when its caller's
// stop token fires, so a cancelled probe reads the same whichever step it
// was in.
#ifndef VARNEL_TOVRIN_PROBE_PROBE_CANCELED_H_
#define VARNEL_TOVRIN_PROBE_PROBE_CANCELED_H_

#include <string_view>

namespace Varnel::Tovrin::Probe {

inline constexpr std::string_view kProbeCanceledMessage = "The probe was cancelled.";

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_PROBE_CANCELED_H_
