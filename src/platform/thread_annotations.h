// Clang's thread-safety attributes; empty for other compilers. With -Wthread-safety, clang
// checks at compile time that every field marked GUARDED_BY is touched only with its lock.
#pragma once

#if defined(__clang__)
#define CANALUSB_TSA(x) __attribute__((x))
#else
#define CANALUSB_TSA(x)
#endif

#define CAPABILITY(name) CANALUSB_TSA(capability(name))
#define SCOPED_CAPABILITY CANALUSB_TSA(scoped_lockable)
#define GUARDED_BY(m) CANALUSB_TSA(guarded_by(m))
#define PT_GUARDED_BY(m) CANALUSB_TSA(pt_guarded_by(m))
#define REQUIRES(...) CANALUSB_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CANALUSB_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CANALUSB_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CANALUSB_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CANALUSB_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CANALUSB_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) CANALUSB_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CANALUSB_TSA(no_thread_safety_analysis)
