// ymalloc-stat --listen: the Prometheus exposition served over HTTP, collected at each scrape.
#ifndef YMALLOC_STAT_EXPORTER_H
#define YMALLOC_STAT_EXPORTER_H

#include "options.h"

namespace ymalloc_stat {

// Serves o's processes at http://o.listen_host:o.listen_port/metrics until SIGTERM or SIGINT.
// Returns the exit status: 0 after a signal, 1 when it could not listen.
int run_exporter(const Options &o);

}  // namespace ymalloc_stat

#endif
