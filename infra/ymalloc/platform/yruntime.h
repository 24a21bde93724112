/* Platform runtime.
 *
 * Supplies the process's threading-mode flag and the assertion routine. ythread_state equals 1 while
 * the process runs in threaded mode; any other value means one thread. It is 1 at load, so a program
 * that never touches it is safe with any number of threads; a process that runs one thread may set it
 * to 0 before its first allocation (the faster mode) and must set it back to 1 before a second thread
 * uses the library. yassert reports a failed check and never returns. The caller may not assume when
 * the flag changes nor what yassert records before ending the process.
 *
 * Installed beside ymalloc.h; pkg-config's ymalloc module and the CMake target ymalloc::ymalloc link
 * the runtime library (libyruntime) that defines both.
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
