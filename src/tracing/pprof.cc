/*
 * Converts a binary CPU profile or a textual heap sample into serialized pprof protobuf bytes.
 * Both converters parse their input, give the memory map text at its end to ParseMaps, and feed
 * the stacks to a ProfileBuilder, which stores repeated strings, functions and locations once and
 * refers to them by id. Names come from the dynamic linker's view of the running process, so a
 * profile must be converted in the process that recorded it. Compression is a separate step
 * through Gzip.
 */
#include "tracing/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "perftools/profiles/profile.pb.h"

namespace tarnix::tracing {
namespace {

namespace pp = perftools::profiles;

// Covers addresses from start up to but not including limit; offset is where start lies in the
// mapped file.
struct MappingRange {
  uint64_t start, limit, offset;
  std::string path;
};

// /proc/self/maps lines with execute permission.
std::vector<MappingRange> ParseMaps(std::string_view text) {
  std::vector<MappingRange> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    unsigned long long start = 0, end = 0, offset = 0;
    char perms[8] = {0};
    int consumed = 0;
    // In "1000-5000 r-xp 00001000 08:01 1234 /usr/bin/app" the device and inode are skipped and %n
    // stores where the path begins. Neither adds to the result, so 4 means that all the needed
    // fields were read. Anonymous mappings get an empty path.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset,
                    &consumed) < 4) {
      continue;
    }
    if (std::strchr(perms, 'x') == nullptr) continue;
    std::string path = consumed > 0 && static_cast<size_t>(consumed) <= line.size()
                           ? line.substr(static_cast<size_t>(consumed))
                           : "";
    while (!path.empty() && path.front() == ' ') path.erase(path.begin());
    out.push_back({start, end, offset, path});
  }
  return out;
}

// Builds a Profile from stacks, interning strings, locations, functions and mappings.
class ProfileBuilder {
 public:
  explicit ProfileBuilder(std::vector<MappingRange> maps) : maps_(std::move(maps)) {
    // The pprof format requires string 0 to be empty.
    p_.add_string_table("");
    for (size_t i = 0; i < maps_.size(); ++i) {
      auto* m = p_.add_mapping();
      // Ids start at 1 because 0 means "none" in pprof. Location relies on mapping i having id i +
      // 1.
      m->set_id(i + 1);
      m->set_memory_start(maps_[i].start);
      m->set_memory_limit(maps_[i].limit);
      m->set_file_offset(maps_[i].offset);
      m->set_filename(Str(maps_[i].path));
    }
  }

  int64_t Str(const std::string& s) {
    auto it = strings_.find(s);
    if (it != strings_.end()) return it->second;
    int64_t id = p_.string_table_size();
    p_.add_string_table(s);
    strings_.emplace(s, id);
    return id;
  }

  void AddValueType(const char* type, const char* unit) {
    auto* vt = p_.add_sample_type();
    vt->set_type(Str(type));
    vt->set_unit(Str(unit));
  }

  // `stack` leaf first; return addresses (all but the leaf) are looked up one byte earlier so
  // that the call instruction, not the next one, is symbolized.
  void AddSample(const std::vector<uint64_t>& stack, const std::vector<int64_t>& values,
                 bool leaf_is_pc) {
    auto* s = p_.add_sample();
    for (size_t i = 0; i < stack.size(); ++i) {
      bool is_return = i > 0 || !leaf_is_pc;
      s->add_location_id(Location(stack[i], is_return));
    }
    for (int64_t v : values) s->add_value(v);
  }

  pp::Profile& profile() { return p_; }

  std::string Serialize() {
    // Which mappings have symbols is known only after the samples are added, so Serialize must be
    // called last.
    for (auto& m : *p_.mutable_mapping()) {
      if (symbolized_mappings_.count(m.id())) m.set_has_functions(true);
    }
    return p_.SerializeAsString();
  }

 private:
  uint64_t Location(uint64_t address, bool is_return) {
    // An address that recurs across stacks is symbolized only once.
    auto it = locations_.find(address);
    if (it != locations_.end()) return it->second;
    uint64_t id = static_cast<uint64_t>(p_.location_size()) + 1;
    auto* loc = p_.add_location();
    loc->set_id(id);
    loc->set_address(address);
    // An address outside the listed ranges keeps mapping id 0, meaning no mapping.
    for (size_t i = 0; i < maps_.size(); ++i) {
      if (address >= maps_[i].start && address < maps_[i].limit) {
        loc->set_mapping_id(i + 1);
        break;
      }
    }
    // A 5-byte call at 0x401000 returns to 0x401005, so the lookup uses 0x401004, inside the call.
    // This matters when the call is a function's last instruction and the next byte belongs to
    // another function. The location itself keeps the original address.
    uint64_t lookup = is_return && address > 0 ? address - 1 : address;
    std::string name = SymbolName(static_cast<uintptr_t>(lookup));
    if (!name.empty()) {
      loc->add_line()->set_function_id(Function(name));
      if (loc->mapping_id()) symbolized_mappings_.insert({loc->mapping_id(), true});
    }
    locations_.emplace(address, id);
    return id;
  }

  uint64_t Function(const std::string& name) {
    auto it = functions_.find(name);
    if (it != functions_.end()) return it->second;
    uint64_t id = static_cast<uint64_t>(p_.function_size()) + 1;
    auto* f = p_.add_function();
    f->set_id(id);
    f->set_name(Str(name));
    f->set_system_name(Str(name));
    functions_.emplace(name, id);
    return id;
  }

  std::vector<MappingRange> maps_;
  pp::Profile p_;
  std::unordered_map<std::string, int64_t> strings_;
  std::unordered_map<uint64_t, uint64_t> locations_;
  std::unordered_map<std::string, uint64_t> functions_;
  std::map<uint64_t, bool> symbolized_mappings_;
};

std::string Demangle(const char* name) {
  int status = 0;
  // Fails for names that aren't mangled, such as C functions, which are then returned unchanged.
  // The buffer comes from malloc, hence the free.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

}  // namespace

std::string SymbolName(uintptr_t address) {
  Dl_info info{};
  void* extra = nullptr;
  // Finds only symbols in the dynamic symbol tables, so static functions yield an empty name.
  // RTLD_DL_SYMENT also supplies the ELF symbol, whose size is needed below.
  if (dladdr1(reinterpret_cast<void*>(address), &info, &extra, RTLD_DL_SYMENT) == 0) return {};
  const auto* sym = static_cast<const ElfW(Sym)*>(extra);
  if (info.dli_sname == nullptr || info.dli_saddr == nullptr) return {};
  // With a start of 0x1000 and a size of 0x40, 0x103f belongs to the symbol and 0x1040 doesn't. A
  // symbol of size 0 has no known extent and is accepted.
  uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
  // Only a symbol whose extent covers the address names it (the nearest symbol may be far off).
  if (sym != nullptr && sym->st_size > 0 && address >= start + sym->st_size) return {};
  return Demangle(info.dli_sname);
}

base::Result<std::string> CpuProfileToPprof(std::string_view legacy, int64_t start_unix_nanos,
                                            int64_t duration_nanos) {
  constexpr size_t kWord = sizeof(uintptr_t);
  size_t words = legacy.size() / kWord;
  // Copies with memcpy because the input need not be aligned for word access.
  auto word = [&](size_t i) {
    uintptr_t w;
    std::memcpy(&w, legacy.data() + i * kWord, kWord);
    return static_cast<uint64_t>(w);
  };
  // The header is a zero, the number of header words that follow, a version of 0 and the sampling
  // period in microseconds. A count of 3 puts the first record at word 5.
  if (words < 5 || word(0) != 0 || word(1) < 3 || word(2) != 0) {
    return errors::New("not a CPU profile: bad header");
  }
  size_t header_words = static_cast<size_t>(word(1)) + 2;
  uint64_t period_us = word(3);
  size_t i = header_words;
  struct Record {
    uint64_t count;
    std::vector<uint64_t> stack;
  };
  std::vector<Record> records;
  bool trailer = false;
  while (i + 2 <= words) {
    uint64_t count = word(i), depth = word(i + 1);
    // The trailer 0, 1, 0 has the shape of a record with count 0 and depth 1, so it has to be
    // recognized before records are parsed.
    if (count == 0 && depth == 1 && i + 2 < words && word(i + 2) == 0) {
      i += 3;
      trailer = true;
      break;
    }
    // Depth is bounded first, so the sum after it can't wrap around on a huge value.
    if (depth > 1024 || i + 2 + depth > words) return errors::New("not a CPU profile: bad record");
    Record r{count, {}};
    for (uint64_t d = 0; d < depth; ++d) r.stack.push_back(word(i + 2 + d));
    records.push_back(std::move(r));
    i += 2 + depth;
  }
  // Without the trailer the data was cut short, and where the map text begins is unknown.
  if (!trailer) return errors::New("not a CPU profile: missing trailer");
  std::string_view maps = legacy.substr(std::min(legacy.size(), i * kWord));

  ProfileBuilder b(ParseMaps(maps));
  b.AddValueType("samples", "count");
  b.AddValueType("cpu", "nanoseconds");
  // A period of 10000 microseconds is 10,000,000 ns, so a record with count 3 gets the values 3
  // and 30,000,000.
  int64_t period_ns = static_cast<int64_t>(period_us) * 1000;
  auto& p = b.profile();
  p.mutable_period_type()->set_type(b.Str("cpu"));
  p.mutable_period_type()->set_unit(b.Str("nanoseconds"));
  p.set_period(period_ns);
  p.set_time_nanos(start_unix_nanos);
  p.set_duration_nanos(duration_nanos);
  for (const Record& r : records) {
    b.AddSample(r.stack, {static_cast<int64_t>(r.count), static_cast<int64_t>(r.count) * period_ns},
                true);
  }
  return b.Serialize();
}

base::Result<std::string> HeapSampleToPprof(std::string_view text, int64_t unix_nanos) {
  size_t nl = text.find('\n');
  std::string header(text.substr(0, nl));
  if (header.rfind("heap profile:", 0) != 0) return errors::New("not a heap profile");
  double rate = 0;
  if (size_t at = header.find("@ heap_v2/"); at != std::string::npos) {
    // The 10 skips "@ heap_v2/" to reach the sampling rate in bytes. Without that marker the rate
    // stays 0 and the counts are reported unscaled.
    rate = std::strtod(header.c_str() + at + 10, nullptr);
  }
  std::string_view rest = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  std::string_view maps;
  if (size_t m = rest.find("MAPPED_LIBRARIES:"); m != std::string_view::npos) {
    // The 17 skips the marker itself. The rest of its line is no valid mapping, so ParseMaps
    // passes over it.
    maps = rest.substr(m + 17);
    rest = rest.substr(0, m);
  }
  ProfileBuilder b(ParseMaps(maps));
  b.AddValueType("inuse_objects", "count");
  b.AddValueType("inuse_space", "bytes");
  auto& p = b.profile();
  p.mutable_period_type()->set_type(b.Str("space"));
  p.mutable_period_type()->set_unit(b.Str("bytes"));
  p.set_period(static_cast<int64_t>(rate));
  p.set_time_nanos(unix_nanos);
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string line(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    long long count = 0, bytes = 0;
    // The closing bracket in the pattern doesn't count towards the result, so 2 means both numbers
    // were read. Other lines are skipped.
    if (std::sscanf(line.c_str(), " %lld: %lld [", &count, &bytes) != 2) continue;
    size_t at = line.find('@');
    if (at == std::string::npos) continue;
    std::vector<uint64_t> stack;
    const char* s = line.c_str() + at + 1;
    char* end = nullptr;
    for (;;) {
      unsigned long long a = std::strtoull(s, &end, 16);
      // No progress means that no further hex address follows, which ends the stack.
      if (end == s) break;
      stack.push_back(a);
      s = end;
    }
    double c = static_cast<double>(count), by = static_cast<double>(bytes);
    // Estimates the real totals from the sampled ones: an object of average size s is sampled with
    // probability 1 - exp(-s / rate). At a rate of 524288, 10 objects of 524288 bytes each scale
    // by about 1.58 to 16 objects and 8.29 million bytes. The conditions also keep the divisions
    // away from zero.
    if (rate > 0 && count > 0 && bytes > 0) {
      double scale = 1 / (1 - std::exp(-(by / c) / rate));
      c *= scale;
      by *= scale;
    }
    // Every frame here, the leaf included, is looked up as a return address.
    b.AddSample(stack, {std::llround(c), std::llround(by)}, false);
  }
  return b.Serialize();
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 selects the gzip wrapper instead of zlib's.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH can complete;
  // the string is then cut to the bytes written.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

base::Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return errors::New("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Inflates in pieces of 16 KiB because the output size isn't known beforehand. Z_OK means there
  // is more to do.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Truncated input also ends up here, and the partial output is discarded.
  if (rc != Z_STREAM_END) return errors::New("gzip: invalid data");
  return out;
}

}  // namespace tarnix::tracing
