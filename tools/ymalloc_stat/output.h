// The documents of ymalloc-stat: a round as text, JSON or the Prometheus text exposition.
#ifndef YMALLOC_STAT_OUTPUT_H
#define YMALLOC_STAT_OUTPUT_H

#include <cstdio>
#include <string>

#include "collect.h"
#include "options.h"

namespace ymalloc_stat {

// The whole document of one round in o's format; round counts from 1 and seconds is the time since
// the last round (both shown with --interval). False when it could not be written.
bool render_round(const Round &r, const Options &o, long round, double seconds, std::string &out);

// The same document written to out: false when it could not be written.
bool write_round(FILE *out, const Round &r, const Options &o, long round, double seconds);

}  // namespace ymalloc_stat

#endif
