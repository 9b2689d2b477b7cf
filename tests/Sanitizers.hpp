// Whether this test binary runs under a sanitizer. Sanitized builds run many times slower
// and keep freed memory in quarantine, so tests skip their speed and memory bounds there
// while keeping every check of behaviour.
#pragma once

namespace vantry {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace vantry
