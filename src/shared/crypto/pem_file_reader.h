// Reads small text files (PEM certificates and keys) whole, with a size cap.
//
// Stateless; any thread.
#ifndef VARNEL_SHARED_CRYPTO_PEM_FILE_READER_H_
#define VARNEL_SHARED_CRYPTO_PEM_FILE_READER_H_

#include <cstddef>
#include <filesystem>
#include <string>

namespace Varnel::Shared::Crypto {

// The largest PEM file the agent reads (certificates, chains and keys are a
// few kilobytes; this keeps a wrong path from filling memory).
inline constexpr std::size_t kMaxPemFileBytes = 4 * 1024 * 1024;

// The whole file (the caller clears it when it held key material). A missing, unreadable or oversized file throws IoError
// with the file system's reason.
std::string ReadPemFile(const std::filesystem::path& path);

// Whether the path is empty or only white space.
bool IsBlankPath(const std::filesystem::path& path);

}  // namespace Varnel::Shared::Crypto

#endif  // VARNEL_SHARED_CRYPTO_PEM_FILE_READER_H_
