// libFuzzer target for the reader of the installer's recovery journal: any
// bytes go through the strict JSON reader and then the RecoveryIntent
// reader. Whatever is accepted must write back to bytes that read again to
// an equal record and the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/files.hpp"
#include "update/recovery/intent.hpp"
#include "update/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto value = update::strict_json(bytes, update::state_limit);
  if (!value) return 0;
  auto intent = update::recovery::decode_record<update::recovery::RecoveryIntent>(*value);
  if (!intent) return 0;
  std::string written = update::recovery::encode_record(*intent);
  auto again = update::strict_json(written, update::state_limit);
  if (!again) std::abort();
  auto reread = update::recovery::decode_record<update::recovery::RecoveryIntent>(*again);
  if (!reread || !(*reread == *intent) || update::recovery::encode_record(*reread) != written)
    std::abort();
  return 0;
}
