// Whether this build runs under AddressSanitizer or ThreadSanitizer, for
// tests whose time or memory bounds only hold without a sanitizer runtime
// (which slows every call down and keeps freed memory in quarantine).
#ifndef VARNEL_TESTING_SUPPORT_SANITIZER_BUILD_H_
#define VARNEL_TESTING_SUPPORT_SANITIZER_BUILD_H_

namespace Varnel::Testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SUPPORT_SANITIZER_BUILD_H_
