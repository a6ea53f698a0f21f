#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sellomar {

using Bytes = std::vector<uint8_t>;

inline Bytes BytesDe(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string TextoDe(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace sellomar
