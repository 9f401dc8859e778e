// Byte and text buffers for key material: the contents are wiped
// (OPENSSL_cleanse) when the buffer is destroyed, cleared or moved from.
// Move-only, so key material is never silently duplicated. One owner; not
// shared between threads.
#ifndef VARNEL_SHARED_KEYS_SECRET_BUFFER_H_
#define VARNEL_SHARED_KEYS_SECRET_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Shared::Keys {

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void SecureZero(void* data, std::size_t size) noexcept;

// Overwrites every string of `texts` (argument and environment lists that
// may carry a secret) and empties the list.
void SecureClear(std::vector<std::string>& texts) noexcept;

// An allocator that wipes memory before it goes back to the heap, for
// containers that may hold secret bytes while they grow (network read
// buffers that can carry a private key): no copy left behind by a
// reallocation or by the container's end survives in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* pointer, std::size_t count) noexcept {
    SecureZero(pointer, count * sizeof(T));
    std::allocator<T>().deallocate(pointer, count);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes the vector; the caller's moved-from vector no longer holds the bytes.
  static SecretBytes Adopt(std::vector<std::uint8_t>&& bytes) noexcept;
  ~SecretBytes() { Clear(); }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // A separate copy (also wiped when destroyed), for the rare caller that
  // must keep two.
  SecretBytes Clone() const { return SecretBytes(std::span<const std::uint8_t>(bytes_)); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  // Shrinks to `size` bytes, wiping the bytes cut off.
  void Truncate(std::size_t size) noexcept;
  // Wipes and empties the buffer.
  void Clear() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  static SecretString Adopt(std::string&& text) noexcept;
  ~SecretString() { Clear(); }
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.Clear(); }
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  SecretString Clone() const { return SecretString(std::string_view(text_)); }

  std::string_view view() const noexcept { return text_; }
  const std::string& str() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  void Clear() noexcept;

 private:
  std::string text_;
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_SECRET_BUFFER_H_
