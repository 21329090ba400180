/*
 * Looks up record kinds in two places: a mutex-guarded map of kinds registered at run time, and
 * the fixed table returned by record_kind_table. Both lookups try the run-time map first, so a
 * registered kind overrides a table entry of the same name, then fall back to a linear scan of the
 * table.
 */
#include "serialize/record_kinds.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace torvo {

namespace {

struct RuntimeKind {
  RecordReader reader;
  std::string nesting_setting;
};

struct RuntimeKinds {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, RuntimeKind, std::less<>> kinds;
};

RuntimeKinds& runtime_kinds() {
  // A function-local static is constructed on first use, so a registration made during another
  // static initializer still finds it ready.
  static RuntimeKinds kinds;
  return kinds;
}

const RecordKind* table_entry(std::string_view kind) {
  for (const RecordKind& k : record_kind_table()) {
    if (k.name == kind) return &k;
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> record_kind_names() {
  // Built once from the table alone, so kinds registered at run time are missing from this list
  // and from the unknown-variant message that uses it.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const RecordKind& k : record_kind_table()) out.push_back(k.name);
    return out;
  }();
  return names;
}

std::optional<RecordReader> find_record_reader(std::string_view kind) {
  {
    RuntimeKinds& runtime = runtime_kinds();
    // The lock covers only the map; it is released at the block's end before the table scan, which
    // touches no shared mutable state.
    std::lock_guard lock(runtime.mutex);
    auto it = runtime.kinds.find(kind);
    if (it != runtime.kinds.end()) return it->second.reader;
  }
  if (const RecordKind* entry = table_entry(kind)) return entry->reader;
  return std::nullopt;
}

std::string record_nesting_setting(std::string_view kind) {
  {
    RuntimeKinds& runtime = runtime_kinds();
    std::lock_guard lock(runtime.mutex);
    auto it = runtime.kinds.find(kind);
    if (it != runtime.kinds.end()) return it->second.nesting_setting;
  }
  if (const RecordKind* entry = table_entry(kind)) return std::string(entry->nesting_setting);
  return {};
}

void register_record_kind(std::string_view kind, RecordReader reader, std::string_view nesting_setting) {
  RuntimeKinds& runtime = runtime_kinds();
  std::lock_guard lock(runtime.mutex);
  // insert_or_assign replaces an earlier registration of the same name, including its nesting
  // setting.
  runtime.kinds.insert_or_assign(std::string(kind), RuntimeKind{reader, std::string(nesting_setting)});
}

}  // namespace torvo
