#include "shared/keys/secret_buffer.h"

#include <openssl/crypto.h>

namespace Varnel::Shared::Keys {

void SecureZero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void SecureClear(std::vector<std::string>& texts) noexcept {
  for (std::string& text : texts) SecureZero(text.data(), text.size());
  texts.clear();
}

SecretBytes SecretBytes::Adopt(std::vector<std::uint8_t>&& bytes) noexcept {
  SecretBytes result;
  result.bytes_ = std::move(bytes);
  bytes.clear();
  return result;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::Truncate(std::size_t size) noexcept {
  if (size >= bytes_.size()) return;
  SecureZero(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

void SecretBytes::Clear() noexcept {
  // Wipe the whole allocation, not only the live bytes.
  SecureZero(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

SecretString SecretString::Adopt(std::string&& text) noexcept {
  SecretString result;
  result.text_ = std::move(text);
  SecureZero(text.data(), text.capacity());
  text.clear();
  return result;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    Clear();
    text_ = std::move(other.text_);
    other.Clear();
  }
  return *this;
}

void SecretString::Clear() noexcept {
  SecureZero(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace Varnel::Shared::Keys
