// Reading the digest list: one pass over the JSON text, bounded in time and
// memory whatever the server piles up. Internal to the server exchange.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "comun/error.h"
#include "storage/digest.h"

namespace sellomar::storage {

Resultado<std::vector<DigestItem>> leerListaDigests(std::string_view json);

// ParsearDigests of an answer that is given up: its text is released once
// decoded, before the list is read.
Resultado<RespuestaDigests> ParsearDigests(std::string&& respuesta);

}  // namespace sellomar::storage
