// identity.meta.json in both its forms, and its date-times; an accepted
// record must survive a write and read unchanged.
#include "fuzz/fuzz_support.h"
#include "shared/configuration/agent_identity_meta.h"

using namespace Varnel;
using Shared::Configuration::AgentIdentityMeta;

// Drives four readers with the same text: the current format with a round-trip check, the legacy
// camel-case form, the date-time parser with its formatter, and the reader that takes a file path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = Fuzz::AsText(data, size);
  Fuzz::RefusalsAllowed([&] {
    AgentIdentityMeta meta = AgentIdentityMeta::Deserialize(text);
    // Only an accepted record is round-tripped; a record that changes after Serialize and
    // Deserialize traps.
    if (!(AgentIdentityMeta::Deserialize(AgentIdentityMeta::Serialize(meta)) == meta)) __builtin_trap();
  });
  Fuzz::RefusalsAllowed([&] {
    std::optional<AgentIdentityMeta> meta;
    // Only refusals and crashes matter here; the result in `meta` is dropped.
    AgentIdentityMeta::TryReadLegacyCamelCase(text, meta);
  });
  Fuzz::RefusalsAllowed([&] {
    if (auto time = AgentIdentityMeta::ParseDateTime(text)) AgentIdentityMeta::FormatUtc(*time);
  });
  const std::filesystem::path& dir = Fuzz::FreshScratchDirectory();
  // The same bytes are written to disk so the path-based TryRead parses exactly what the in-memory
  // readers saw.
  Fuzz::WriteFile(dir / "identity.meta.json", text);
  Fuzz::RefusalsAllowed([&] {
    std::optional<AgentIdentityMeta> meta;
    AgentIdentityMeta::TryRead((dir / "identity.meta.json").string(), meta);
  });
  return 0;
}
