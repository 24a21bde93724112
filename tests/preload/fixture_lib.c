/* A library the preload fixture links (libpreload_fixture_lib.so) and, built twice more under other
 * names, loads with dlopen: every block it allocates is charged to it. */
#include <stdlib.h>
#include <string.h>

void *fixture_lib_alloc(size_t n) { return malloc(n); }
void *fixture_lib_calloc(size_t n, size_t m) { return calloc(n, m); }
char *fixture_lib_strdup(const char *s) { return strdup(s); }
void fixture_lib_free(void *p) { free(p); }
