// Whether this build runs under AddressSanitizer or ThreadSanitizer, for
// tests whose time or memory bounds only hold without a sanitizer runtime
// (which slows every call down and keeps freed memory in quarantine).
#ifndef VARNEL_TESTING_SUPPORT_SANITIZER_BUILD_H_
#define VARNEL_TESTING_SUPPORT_SANITIZER_BUILD_H_

// VARNEL_SANITIZER_BUILD is 1 under either runtime, for code that must be
// left out there (GCC names the sanitizers by macro, clang by feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNEL_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNEL_SANITIZER_BUILD 1
#endif
#endif
#ifndef VARNEL_SANITIZER_BUILD
#define VARNEL_SANITIZER_BUILD 0
#endif

namespace Varnel::Testing {

inline constexpr bool kSanitizerBuild = VARNEL_SANITIZER_BUILD != 0;

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SUPPORT_SANITIZER_BUILD_H_
