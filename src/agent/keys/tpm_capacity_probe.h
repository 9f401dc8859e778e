// What the TPM token holds and how much room is left, as far as the module
// or the TPM tools can tell: the sync logs it per cycle under TPM custody,
// `tpm status` prints it, the TPM import and the custody tiers ask whether a
// key still fits.
//
// With the module the free and total amounts are never known from PKCS#11;
// the total may come from tpm2_getcap (TPM2_PT_NV_INDEX_MAX), and a reading
// that cannot be parsed is unknown, never 0. Static; a capture holds
// TpmPkcs11AccessGate for its whole length (the getcap run included, at most
// 3 seconds). Any thread.
#ifndef VARNEL_AGENT_KEYS_TPM_CAPACITY_PROBE_H_
#define VARNEL_AGENT_KEYS_TPM_CAPACITY_PROBE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Tpm {

struct TpmCapacitySnapshot {
  std::optional<std::uint64_t> TotalPrivateMemoryBytes;
  std::optional<std::uint64_t> FreePrivateMemoryBytes;
  int PrivateKeyObjectCount = 0;
  // "pkcs11_token_info", "pkcs11_object_count", "tpm2_getcap", "not_tpm" or
  // "unavailable".
  std::string MeasurementSource = "unavailable";
  std::chrono::system_clock::time_point CapturedAtUtc = std::chrono::system_clock::now();

  std::optional<std::uint64_t> UsedPrivateMemoryBytes() const;
  std::optional<int> UsedPercent() const;
  bool HasNoFreePrivateMemory() const { return FreePrivateMemoryBytes.has_value() && *FreePrivateMemoryBytes == 0; }
  bool IsBelowFreePercentThreshold(int warn_free_percent) const;
};

class TpmCapacityProbe {
 public:
  using NvCapacity = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;

  // "not_tpm" outside custody "tpm", else CapturePkcs11PrivateMemory.
  static TpmCapacitySnapshot Capture(const Shared::Configuration::ClientConfig& config,
                                     const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System(),
                                     std::string_view getcap_program = kGetcapProgram);
  // Failing to obtain the shared library reaches the caller; every later
  // failure gives the "unavailable" snapshot.
  static TpmCapacitySnapshot CapturePkcs11PrivateMemory(
      const Shared::Configuration::ClientConfig& config,
      const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System(),
      std::string_view getcap_program = kGetcapProgram);
  // NotSupportedError "TPM storage is full. Free space before creating or
  // importing a private key." when the token has no free memory.
  static void EnsureCanCreateKey(const Shared::Configuration::ClientConfig& config,
                                 const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System());
  // TpmCapacityWarnFreePercent when set and within 1..99, else 20.
  static int ResolveWarnFreePercent(const Shared::Configuration::ClientConfig& config);
  static std::string FormatOperatorLine(const TpmCapacitySnapshot& snapshot);

  // Runs "tpm2_getcap properties-fixed" (3 s, killed with its process tree
  // at the time-out): the total from TPM2_PT_NV_INDEX_MAX, free unknown.
  static NvCapacity TryReadNvCapacityFromTpm2Getcap(std::string_view program = kGetcapProgram,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // TPM_PT_NV_INDEX_MAX (or TPM2_PT_...) followed by a decimal number on
  // its line, or by a "raw: 0x..." line (tpm2-tools 5); nothing when no
  // reading parses.
  static std::optional<std::uint64_t> ParseNvIndexMax(std::string_view output);

  static constexpr std::string_view kGetcapProgram = "tpm2_getcap";
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_CAPACITY_PROBE_H_
