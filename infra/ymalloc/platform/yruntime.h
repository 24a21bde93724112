/* Platform runtime.
 *
 * Supplies the process's threading-mode flag and the assertion routine. ythread_state equals 1 while
 * the process runs in threaded mode; any other value means one thread. It is 0 at load and is set by
 * the platform (tests set it directly). yassert reports a failed check and never returns. The caller
 * may not assume when the flag changes nor what yassert records before ending the process.
 */
#ifndef YMALLOC_PLATFORM_YRUNTIME_H
#define YMALLOC_PLATFORM_YRUNTIME_H

#ifdef __cplusplus
extern "C" {
#endif

extern int ythread_state;

/* Reports that the check expr failed at path:line and ends the process. */
void yassert(const char *expr, const char *path, int line) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
