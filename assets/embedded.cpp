/*
 * Each call builds a desktop::AssetTable over the compiled-in stored entries.
 */
#include "assets/embedded.hpp"

namespace assets {

desktop::AssetTable table() { return desktop::AssetTable(stored()); }

}  // namespace assets
