/*
 * Keeps the executable's built-in files as Brotli streams and decodes one on each request. Lookups
 * scan the entries in order, comparing keys byte for byte. brotli_decode inflates a stream through
 * a fixed 16 KiB buffer and accepts it only when it ends exactly at its last byte.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace desktop {

// Only the views are copied; the path texts and byte spans must outlive the table.
AssetTable::AssetTable(std::span<const StoredAsset> entries)
    : entries_(entries.begin(), entries.end()) {}

const StoredAsset* AssetTable::find(std::string_view path) const {
  for (const StoredAsset& e : entries_)
    if (e.path == path) return &e;
  return nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const StoredAsset* e = find(path);
  if (e == nullptr) return std::nullopt;
  // Nothing is cached: each get decompresses the stream anew.
  return brotli_decode(e->data);
}

bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::vector<std::string_view> AssetTable::paths() const {
  std::vector<std::string_view> out;
  for (const StoredAsset& e : entries_) out.push_back(e.path);
  return out;
}

// The suffix tests are case-sensitive, so "logo.PNG" is served as application/octet-stream.
std::string_view content_type(std::string_view path) {
  auto ends_with = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends_with(".html") || ends_with(".htm")) return "text/html; charset=utf-8";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  if (ends_with(".json")) return "application/json";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  std::uint8_t buffer[16384];
  for (;;) {
    std::uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // Each call's output is kept before its result is judged, so the final chunk is not lost.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean it is not what was stored.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    // A full buffer only means more output is waiting. NEEDS_MORE_INPUT, with the whole stream
    // already given, means the stream was cut short.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or a stream cut short
  }
}

}  // namespace desktop
