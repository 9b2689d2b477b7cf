// Clang's thread-safety attributes behind short macros, so the compiler checks which
// mutex guards which field (built with -Wthread-safety). Under other compilers every
// macro expands to nothing. Any file may include this; it has no runtime effect.
#pragma once

#if defined(__clang__)
#define VANTRY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTRY_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (a mutex wrapper).
#define CAPABILITY(name) VANTRY_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime (a scoped guard).
#define SCOPED_CAPABILITY VANTRY_THREAD_ANNOTATION(scoped_lockable)

// The field may be read or written only with the named mutex held.
#define GUARDED_BY(x) VANTRY_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points at may be touched only with the named mutex held.
#define PT_GUARDED_BY(x) VANTRY_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller must hold (REQUIRES) or must not hold (EXCLUDES) the named mutexes.
#define REQUIRES(...) VANTRY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTRY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (ACQUIRE) or lets go of (RELEASE) the named mutexes, or of the
// object itself when no argument is given.
#define ACQUIRE(...) VANTRY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTRY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VANTRY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the mutex is held; afterwards the analysis assumes it.
#define ASSERT_CAPABILITY(x) VANTRY_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the named mutex.
#define RETURN_CAPABILITY(x) VANTRY_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS VANTRY_THREAD_ANNOTATION(no_thread_safety_analysis)
