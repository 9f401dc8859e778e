/*
 * Reads PEM files through the bounded file reader with the shared 4 MiB cap, and decides path
 * blankness from the path's native string.
 */
#include "shared/crypto/pem_file_reader.h"

#include "shared/base/ascii_text.h"
#include "shared/base/bounded_file_reader.h"

namespace Varnel::Shared::Crypto {

std::string ReadPemFile(const std::filesystem::path& path) { return Base::ReadFileBounded(path, kMaxPemFileBytes); }

bool IsBlankPath(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return Base::IsBlank(text);
}

}  // namespace Varnel::Shared::Crypto
