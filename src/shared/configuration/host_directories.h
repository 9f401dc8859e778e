// The two host directories that paths in agent.conf may depend on: the
// current user's home directory ("~") and the directory of the running
// executable. An interface so tests supply fixed directories and never read
// the real home directory or /proc/self/exe.
//
// Implementations are immutable after construction; any thread may call them.
#ifndef VARNEL_SHARED_CONFIGURATION_HOST_DIRECTORIES_H_
#define VARNEL_SHARED_CONFIGURATION_HOST_DIRECTORIES_H_

#include <string>

namespace Varnel::Shared::Configuration {

class IHostDirectories {
 public:
  virtual ~IHostDirectories() = default;
  // The current user's home directory ($HOME, else the password database).
  virtual std::string HomeDirectory() const = 0;
  // The directory that holds the running executable.
  virtual std::string ExecutableDirectory() const = 0;
};

// The real process's directories. A process-wide instance; thread-safe.
const IHostDirectories& ProcessHostDirectories();

// Fixed directories, for tests and for callers that already know them.
class FixedHostDirectories final : public IHostDirectories {
 public:
  FixedHostDirectories(std::string home_directory, std::string executable_directory)
      : home_directory_(std::move(home_directory)), executable_directory_(std::move(executable_directory)) {}
  std::string HomeDirectory() const override { return home_directory_; }
  std::string ExecutableDirectory() const override { return executable_directory_; }

 private:
  std::string home_directory_;
  std::string executable_directory_;
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_HOST_DIRECTORIES_H_
