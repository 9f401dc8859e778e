/*
 * Measures how full the TPM PKCS#11 token is and turns the reading into derived percentages and an
 * operator line. Capture returns a "not_tpm" snapshot unless the custody is TPM; otherwise it
 * reads, under the access gate, the token's private-memory amounts and private-key object count.
 * When the token reports neither amount, a tpm2_getcap run may supply the total. Each step records
 * which source it used in MeasurementSource, and any failure after the library is created falls
 * back to an "unavailable" snapshot. EnsureCanCreateKey refuses a new key only when free memory is
 * known to be zero.
 */
#include "agent/keys/tpm_capacity_probe.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <regex>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/base/ascii_text.h"
#include "shared/process/child_process.h"

namespace Varnel::Agent::Tpm {
namespace {

// Unknown amounts print as "n/a", so the operator line never shows 0 for a missing reading.
std::string Number(const std::optional<std::uint64_t>& value) {
  return value.has_value() ? std::to_string(*value) : std::string("n/a");
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, int base) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits in the given base. Trailing characters, empty input, and values
  // beyond 64 bits (from_chars reports out-of-range) all give nothing.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> TpmCapacitySnapshot::UsedPrivateMemoryBytes() const {
  if (!TotalPrivateMemoryBytes || !FreePrivateMemoryBytes) return std::nullopt;
  // No clamping here: the difference is taken as the amounts stand, e.g. 100000 total and 70000
  // free give 30000.
  return *TotalPrivateMemoryBytes - *FreePrivateMemoryBytes;
}

std::optional<int> TpmCapacitySnapshot::UsedPercent() const {
  // A zero total would divide by zero, so it counts as unknown.
  if (!TotalPrivateMemoryBytes || *TotalPrivateMemoryBytes == 0 || !FreePrivateMemoryBytes) return std::nullopt;
  const std::uint64_t total = *TotalPrivateMemoryBytes;
  // Free is capped at total so the subtraction cannot wrap around.
  const std::uint64_t free = std::min(*FreePrivateMemoryBytes, total);
  const std::uint64_t used = total - free;
  // The exact formula is used while used * 100 fits in 64 bits, e.g. 30000 * 100 / 100000 = 30.
  // Above that, total is at least used and so is large enough that total / 100 is non-zero.
  const std::uint64_t percent = used <= UINT64_MAX / 100 ? used * 100 / total : used / (total / 100);
  return static_cast<int>(std::min<std::uint64_t>(percent, 100));
}

bool TpmCapacitySnapshot::IsBelowFreePercentThreshold(int warn_free_percent) const {
  const auto used = UsedPercent();
  // Free is below the threshold when used exceeds 100 minus the threshold: with 30 used, a
  // threshold of 75 triggers (30 > 25) and a threshold of 20 does not (30 > 80 is false). An
  // unknown percentage never triggers.
  return used.has_value() && *used > 100 - warn_free_percent;
}

std::optional<std::uint64_t> TpmCapacityProbe::ParseNvIndexMax(std::string_view output) {
  // The first pattern takes a decimal value on the same line. The second matches a line that ends
  // right after the colon, which arms the third pattern for a hexadecimal raw value on the next
  // line only.
  static const std::regex kSameLine(R"(TPM2?_PT_NV_INDEX_MAX\s*:\s*(\d+))");
  static const std::regex kHeading(R"(TPM2?_PT_NV_INDEX_MAX\s*:\s*$)");
  static const std::regex kRaw(R"(^\s*raw\s*:\s*0x([0-9A-Fa-f]+)\s*$)");
  std::optional<std::uint64_t> total;
  bool heading = false;
  std::size_t start = 0;
  // The <= bound also visits the empty piece after a final newline. find returns npos on the last
  // line, and min clamps it to the end of the output.
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string line(output.substr(start, end - start));
    std::smatch match;
    if (std::regex_search(line, match, kSameLine)) {
      // A later match overwrites an earlier one, so the last parseable reading wins. A value that
      // does not parse leaves the previous total in place.
      if (auto value = ParseUnsigned(match[1].str(), 10)) total = value;
      heading = false;
    } else if (heading && std::regex_search(line, match, kRaw)) {
      if (auto value = ParseUnsigned(match[1].str(), 16)) total = value;
      heading = false;
    } else {
      // Any line that is neither a match nor a raw value clears the heading, so a raw value that
      // appears after an unrelated property is not taken.
      heading = std::regex_search(line, kHeading);
    }
    start = end + 1;
  }
  return total;
}

TpmCapacityProbe::NvCapacity TpmCapacityProbe::TryReadNvCapacityFromTpm2Getcap(std::string_view program,
                                                                               std::chrono::milliseconds timeout) {
  try {
    Shared::Process::ChildProcessSpec child_launch;
    child_launch.program = std::string(program);
    child_launch.arguments = {"properties-fixed"};
    child_launch.own_process_group = true;
    child_launch.timeout = timeout;
    const auto result = Shared::Process::RunChildProcess(child_launch);
    // A time-out or a non-zero exit gives both values as nothing; free is never known from this
    // tool.
    if (result.timed_out || result.exit_code != 0) return {};
    return {ParseNvIndexMax(result.standard_output), std::nullopt};
  } catch (const std::exception&) {
    return {};
  }
}

TpmCapacitySnapshot TpmCapacityProbe::Capture(const Shared::Configuration::ClientConfig& config,
                                              const Keys::AgentKeyStoreHost& host, std::string_view getcap_program) {
  if (Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config) != Shared::Keys::AgentKeyCustodyKind::Tpm) {
    TpmCapacitySnapshot snapshot;
    snapshot.MeasurementSource = "not_tpm";
    return snapshot;
  }
  return CapturePkcs11PrivateMemory(config, host, getcap_program);
}

TpmCapacitySnapshot TpmCapacityProbe::CapturePkcs11PrivateMemory(const Shared::Configuration::ClientConfig& config,
                                                                 const Keys::AgentKeyStoreHost& host,
                                                                 std::string_view getcap_program) {
  return TpmPkcs11AccessGate::Run([&] {
    // Created outside the try block, so a failure to get the library reaches the caller instead of
    // becoming "unavailable".
    const auto library = Keys::AgentPrivateKeyStoreFactory::CreatePkcs11Library(config, host);
    const bool module = dynamic_cast<Pkcs11NativeLibrary*>(library.get()) != nullptr;
    std::optional<Pkcs11Handle> session;
    TpmCapacitySnapshot snapshot;
    try {
      library->Initialize();
      session = library->OpenSession();
      // Runs after the session is opened, so a failure on either step lands in the catch with no
      // amounts recorded.
      const auto memory = library->GetTokenPrivateMemory();
      snapshot.PrivateKeyObjectCount = static_cast<int>(library->CountPrivateKeyObjects(*session));
      snapshot.TotalPrivateMemoryBytes = memory.TotalBytes;
      snapshot.FreePrivateMemoryBytes = memory.FreeBytes;
      snapshot.MeasurementSource =
          memory.TotalBytes || memory.FreeBytes ? "pkcs11_token_info" : "pkcs11_object_count";
      // The getcap fallback runs only when the token gave neither amount. The source changes only
      // if the tool actually produced a value.
      if (!memory.TotalBytes && !memory.FreeBytes) {
        const auto [total, free] = TryReadNvCapacityFromTpm2Getcap(getcap_program);
        if (total || free) {
          snapshot.TotalPrivateMemoryBytes = total;
          snapshot.FreePrivateMemoryBytes = free;
          snapshot.MeasurementSource = "tpm2_getcap";
        }
      }
    } catch (const std::exception&) {
      // Reset to a default snapshot, which reads "unavailable" with no amounts and no count.
      snapshot = TpmCapacitySnapshot{};
    }
    // Runs after the catch, so a session opened before a later failure is still closed. As
    // elsewhere, only native-module sessions are closed.
    if (session && module) library->CloseSession(*session);
    return snapshot;
  });
}

void TpmCapacityProbe::EnsureCanCreateKey(const Shared::Configuration::ClientConfig& config,
                                          const Keys::AgentKeyStoreHost& host) {
  // An unknown free amount or a non-TPM custody lets creation go ahead; only a known zero blocks
  // it.
  if (Capture(config, host).HasNoFreePrivateMemory()) {
    throw Shared::Diagnostics::NotSupportedError(
        "TPM storage is full. Free space before creating or importing a private key.");
  }
}

int TpmCapacityProbe::ResolveWarnFreePercent(const Shared::Configuration::ClientConfig& config) {
  const auto value = config.TpmCapacityWarnFreePercent;
  // 0 and 100 both fall back to 20, since a threshold at either end would make the warning always
  // or never fire.
  return value.has_value() && *value >= 1 && *value <= 99 ? *value : 20;
}

std::string TpmCapacityProbe::FormatOperatorLine(const TpmCapacitySnapshot& snapshot) {
  return "TPM capacity: private keys=" + std::to_string(snapshot.PrivateKeyObjectCount) +
         ", free=" + Number(snapshot.FreePrivateMemoryBytes) + ", total=" + Number(snapshot.TotalPrivateMemoryBytes) +
         ", used=" + Number(snapshot.UsedPrivateMemoryBytes()) + ", source=" + snapshot.MeasurementSource;
}

}  // namespace Varnel::Agent::Tpm
