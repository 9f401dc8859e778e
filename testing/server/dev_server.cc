/*
 * Creates the directory when missing, restricted to its owner, then writes the server's trust
 * files into it and publishes BaseUrl() in "server-url".
 */
#include "testing/server/dev_server.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace Varnel::Testing {

DevServer::DevServer(const std::filesystem::path& directory, TestServerOptions options)
    : directory_(directory), server_(options) {
  std::error_code ec;
  if (!std::filesystem::exists(directory_, ec)) {
    std::filesystem::create_directories(directory_);
    ::chmod(directory_.c_str(), 0700);
  }
  server_.WriteTrustFiles(directory_);
  const std::filesystem::path url_file = directory_ / "server-url";
  const std::filesystem::path temporary = directory_ / ".server-url.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << server_.BaseUrl() << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  // The URL is written under a temporary name first, so a reader never sees a half-written URL
  // file.
  std::filesystem::rename(temporary, url_file);
}

}  // namespace Varnel::Testing
