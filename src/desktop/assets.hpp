#pragma once

// The built-in files the executable carries, read from the table the build made.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// One entry as the build stores it: the path key and a Brotli stream.
struct StoredAsset {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

// The read-only table of built-in files. Keys are compared byte for byte:
// "splash.html" and "/Splash.html" are not "/splash.html".
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const StoredAsset> entries);

  // The decompressed file; nullopt when no key equals `path` (or, which the
  // build rules out, the stream does not decode).
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::vector<std::string_view> paths() const;

 private:
  const StoredAsset* find(std::string_view path) const;
  std::vector<StoredAsset> entries_;
};

// The Content-Type the asset is served with, chosen by the file name's
// extension.
std::string_view content_type(std::string_view path);

// Decodes one complete Brotli stream; nullopt when it is not one.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace desktop
