// The documents of ymalloc-stat: a round as text, JSON or the Prometheus text exposition.
#ifndef YMALLOC_STAT_OUTPUT_H
#define YMALLOC_STAT_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "collect.h"
#include "options.h"

namespace ymalloc_stat {

// The whole document of one round in o's format; round counts from 1 and seconds is the time since
// the last round (both shown with --interval). False when it could not be written.
bool render_round(const Round &r, const Options &o, long round, double seconds, std::string &out);

// The same document written to out: false when it could not be written.
bool write_round(FILE *out, const Round &r, const Options &o, long round, double seconds);

// The lines that say how many processes --all could not examine, and why: "N processes not
// examined: why", one per cause; none when every process was examined.
std::vector<std::string> unexamined_lines(const Unexamined &u);

}  // namespace ymalloc_stat

#endif
