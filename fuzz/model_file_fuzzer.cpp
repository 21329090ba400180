// Fuzzes the model-file reader: any input is refused with a Json error or loads; a record that
// loads must save again, and its saved text must load and save to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/cpp/model_file_test_record.hpp"
#include "serialize/model_file.hpp"
#include "serialize/utf8.hpp"

using namespace torvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (testing_support::register_test_record(), true);
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text)) return 0;  // load_json refuses it before parsing
  auto loaded = parse_model_file(text);
  if (!loaded.ok()) {
    if (loaded.error().kind() != TorvoError::Kind::Json) std::abort();
    return 0;
  }
  auto first = model_file_text(**loaded);
  if (!first.ok()) std::abort();
  auto again = parse_model_file(*first);
  if (!again.ok()) std::abort();
  auto second = model_file_text(**again);
  if (!second.ok() || *second != *first) std::abort();
  return 0;
}
