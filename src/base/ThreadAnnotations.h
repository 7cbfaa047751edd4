// Clang's thread-safety annotations, so that a clang build with
// -Wthread-safety checks at compile time that the data a mutex guards is only
// touched with that mutex held. Other compilers see empty macros.
#ifndef KELVO_THREAD_ANNOTATIONS_H
#define KELVO_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define KELVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KELVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KELVO_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) KELVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KELVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

#endif
