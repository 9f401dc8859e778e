// agent.conf: the line parser on the whole input, then the loader on the
// input split at NUL bytes into a main file and three include files.
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "shared/configuration/client_config_loader.h"
#include "shared/configuration/client_config_parser.h"

using namespace Varnel;
using Shared::Configuration::ClientConfigLoader;
using Shared::Configuration::ClientConfigParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = Fuzz::AsText(data, size);
  std::ostringstream deprecations;

  std::vector<ClientConfigParser::ConfigLine> lines;
  std::int32_t number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t end = rest.find('\n');
    lines.push_back({"fuzz.conf", ++number, std::string(rest.substr(0, end))});
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // Deprecation notices from both passes go to a stream that is never read.
  Fuzz::RefusalsAllowed([&] { ClientConfigParser::ParseLines(lines, deprecations); });

  const std::filesystem::path& dir = Fuzz::FreshScratchDirectory();
  const std::vector<std::string_view> parts = Fuzz::SplitParts(text, 4);
  const char* names[] = {"agent.conf", "conf.d/a.conf", "conf.d/b.conf", "c.conf"};
  // Fewer NULs write fewer files. With one NUL only agent.conf and conf.d/a.conf exist, and files
  // from earlier inputs are gone because the directory was emptied.
  for (std::size_t i = 0; i < parts.size(); ++i) Fuzz::WriteFile(dir / names[i], parts[i]);
  Shared::Configuration::ClientConfigLoadOptions options;
  // Every environment lookup finds nothing, so the host's variables cannot change a run.
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  options.standard_error = &deprecations;
  Fuzz::RefusalsAllowed([&] { ClientConfigLoader::Load((dir / "agent.conf").string(), options); });
  return 0;
}
