/* An outside C program built against an installed ymalloc. It runs one thread, so it takes the
 * faster mode through the installed runtime header before its first allocation. */
#include <stdio.h>

#include <ymalloc.h>
#include <ymalloc_report.h>
#include <yruntime.h>

int main(void)
{
    uint64_t alloc_cnt = 0, free_cnt = 0;
    if (ythread_state != 1)
        return 5; /* threaded at load */
    ythread_state = 0;
    char *p = ymalloc_named(0x00070001u, 40);
    if (p == NULL || ymalloc_verify(p) != 0x00070001u)
        return 1;
    yfree_named(p);
    if (ymalloc_get_stats(0x00070001u, &alloc_cnt, &free_cnt, NULL, NULL, NULL) != 0)
        return 2;
    printf("consumer: %llu allocated, %llu released\n", (unsigned long long)alloc_cnt,
           (unsigned long long)free_cnt);
    if (ymalloc_report_write(stdout, YMALLOC_REPORT_TEXT) != 0)
        return 4;
    return alloc_cnt == 1 && free_cnt == 1 ? 0 : 3;
}
