// The set-up of varnel-devserver: a TestServer on loopback whose trust files
// and URL are written into a directory, so an agent can be pointed at it by
// hand (the README's walk-through). Route groups (enrollment, certificates)
// are added by their own files through Server().
//
// Files written into the directory (created 0700 when missing):
//   "varnel-ca.crt"   identity CA, then platform CA (the agent's trust file)
//   "platform-ca.crt" the platform CA alone (SSL_CERT_FILE for enrollment)
//   "server-url"      BaseUrl() and a newline
//
// Owned by main(); the server stops in the destructor. Thread-safe as
// TestServer is.
#ifndef VARNEL_TESTING_SERVER_DEV_SERVER_H_
#define VARNEL_TESTING_SERVER_DEV_SERVER_H_

#include <filesystem>
#include <string>

#include "testing/server/test_server.h"

namespace Varnel::Testing {

class DevServer {
 public:
  explicit DevServer(const std::filesystem::path& directory, TestServerOptions options = {});

  TestServer& Server() { return server_; }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  const std::filesystem::path& Directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  TestServer server_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_DEV_SERVER_H_
