// Conversion of the profiles this process can produce into the pprof format (a
// perftools.profiles.Profile message, gzip-compressed on the wire): CPU profiles written by
// gperftools' profiler (its legacy binary format) and tcmalloc heap samples (the legacy text
// format). Addresses are symbolized from the dynamic symbol tables of the loaded objects; the
// rest keep their addresses and mappings so that pprof can symbolize them with the binaries.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnix::tracing {

// The serialized Profile of a gperftools CPU profile file. Sample types: samples/count and
// cpu/nanoseconds.
base::Result<std::string> CpuProfileToPprof(std::string_view legacy, int64_t start_unix_nanos,
                                            int64_t duration_nanos);

// The serialized Profile of a tcmalloc heap sample ("heap profile: ... @ heap_v2/<rate>").
// Sample types: inuse_objects/count and inuse_space/bytes, unsampled by the sampling rate.
base::Result<std::string> HeapSampleToPprof(std::string_view text, int64_t unix_nanos);

// gzip (RFC 1952) of data.
std::string Gzip(std::string_view data);
// The data of a gzip stream (tests and tools).
base::Result<std::string> Gunzip(std::string_view data);

// The symbol name covering `address` in a loaded object's dynamic symbol table (demangled), or
// "" when none covers it.
std::string SymbolName(uintptr_t address);

}  // namespace tarnix::tracing
