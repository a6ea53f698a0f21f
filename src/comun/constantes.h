// Program-wide constants.
#pragma once

#include <cstddef>
#include <string_view>

#include "comun/version.h"

namespace sellomar {

inline constexpr std::string_view kProducto = "Sellomar";
inline constexpr std::string_view kEsquemaLink = "kyvfirma";
// Holds kEsquemaLink followed by "://", written out on its own, so a change to one needs the
// other.
inline constexpr std::string_view kPrefijoLink = "kyvfirma://";
inline constexpr size_t kMaxDocumentosTanda = 50;

}  // namespace sellomar
