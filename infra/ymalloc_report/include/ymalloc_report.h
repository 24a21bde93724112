/* ymalloc_report: a memory report of the calling process, built on ymalloc's public interface only.
 *
 * The report has one row per module id in use, in ascending unsigned order: the id, its component's
 * name, the id's resolved name, the counters, the live blocks (allocations minus releases), the live
 * and requested bytes and the head overhead (live minus requested bytes); then a totals row and the
 * ordered index's own node count and bytes.
 *
 * Choices of this library:
 * - The component column is the component table's row name: "anonymous" for anonymous ids and the
 *   closing row's "invalid" for component indexes above 122.
 * - A resolved name of NULL is shown as an empty name. In the text table, bytes below 0x20 and 0x7f
 *   are shown as '?', so that one row stays one line; JSON escapes them.
 * - Each module's counters are read as ymalloc_get_stats gives them; while other threads allocate, a
 *   report is not a snapshot of one instant.
 * - The report is written in one piece at the end, so a failed walk writes nothing.
 * - The Prometheus form has the counters ymalloc_allocations_total, ymalloc_releases_total and
 *   ymalloc_failures_total and the gauges ymalloc_live_blocks, ymalloc_live_bytes and
 *   ymalloc_requested_bytes, each sample labelled pid (the calling process), component and id
 *   ("0x%08x"), as ymalloc-stat writes them for other processes. It has no totals (a query sums)
 *   and no index figures. Label values are escaped as the format requires; bytes that are not
 *   UTF-8, and control bytes other than newline, are shown as '?', and a label value is cut after
 *   255 bytes.
 */
#ifndef YMALLOC_REPORT_H
#define YMALLOC_REPORT_H

#include <stdio.h>

#if defined(__GNUC__)
#define YMALLOC_REPORT_API __attribute__((visibility("default")))
#else
#define YMALLOC_REPORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ymalloc_report_format {
    YMALLOC_REPORT_TEXT = 0, /* an aligned table for people */
    YMALLOC_REPORT_JSON = 1, /* one JSON object: "modules", "totals", "index" */
    YMALLOC_REPORT_PROMETHEUS = 2 /* the Prometheus text exposition format, one sample per module */
} ymalloc_report_format;

/* Writes the report to out. Returns 0; 22 for a NULL out or an unknown format; 12 when memory for
 * the report runs out; the walk's result code when the module walk fails other than by ending; or
 * 5 (EIO) when writing fails. */
YMALLOC_REPORT_API int ymalloc_report_write(FILE *out, ymalloc_report_format format);

/* As ymalloc_report_write, to a file descriptor; writes are retried after EINTR and partial writes. */
YMALLOC_REPORT_API int ymalloc_report_write_fd(int fd, ymalloc_report_format format);

#ifdef __cplusplus
}
#endif

#endif
