// The block census in ymalloc-stat (--blocks): taking it for a process read, and its text and JSON.
#ifndef YMALLOC_STAT_CENSUS_OUTPUT_H
#define YMALLOC_STAT_CENSUS_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "census.h"
#include "options.h"
#include "ymalloc_render.h"

namespace ymalloc_stat {

// The census of one process and, for every module it counted that has a record, the counters and
// names read with the tables, to be set beside what was found.
struct ProcessCensus {
    Census census;
    struct Counted {
        std::string component, name;  // clean
        ymalloc_render::Counts counts;
    };
    std::map<std::uint32_t, Counted> counters;
};

// The scan o asks for; over rounds, request.rounds is to be set to the rounds' tracks.
CensusRequest census_request(const Options &o);

// Takes the census of reading's process (started at start), scanned as census_request(o) asks (by
// a worker), then leaves in reading only the modules --module names; over rounds the census's
// track is kept in rounds for the next round. Null when the process could not be scanned to the
// end, with reading's status and error saying why.
std::shared_ptr<ProcessCensus> take_census(const Options &o, ProcessReading &reading, std::uint64_t start,
                                           CensusRounds &rounds, Census scanned);

// The census section of a process's text: the scan, then per module its figures, its sizes, its
// histogram and its listed blocks, and one line for each module whose figures differ from its
// counters.
void write_census_text(FILE *out, const ProcessCensus &c, const Options &o);

// The census keys of module id inside its JSON object, each starting with ", ": nothing when the
// census did not count it.
void put_json_census_keys(FILE *out, const ProcessCensus &c, std::uint32_t id, const Options &o);

// With --by component, whose rows are components: ", \"modules\": [...]", every module counted
// with its counters and its census keys, as the module view has them.
void put_json_census_modules(FILE *out, const ProcessCensus &c, const Options &o);

// ", \"scan\": {\"mappings\": N, \"bytes\": N, \"seconds\": S, \"cut_short\": N, \"too_large\": N}": the
// mappings read, cut short (unmapped before they were read to their end) and too large to be read.
void put_json_scan(FILE *out, const ProcessCensus &c);

}  // namespace ymalloc_stat

#endif
