// Adding a line to what the token component noticed (see Notas).
//
// Internal to the token component (and its tests).
#pragma once

#include <fmt/format.h>

#include <utility>

#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

template <typename... A>
void anotar(Notas& notas, fmt::format_string<A...> f, A&&... args) {
  notas.push_back(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace sellomar::pkcs11
