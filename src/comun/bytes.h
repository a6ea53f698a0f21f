/*
 * Defines the byte buffer type and copies one unchanged into a string.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sellomar {

using Bytes = std::vector<uint8_t>;

inline std::string TextoDe(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace sellomar
