// The form of the servlet protocol's requests. Internal to the server exchange.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sellomar::storage {

// The form in name order, each name and value escaped ("a b" -> "a+b").
std::string codificarFormulario(std::vector<std::pair<std::string, std::string>> campos);

}  // namespace sellomar::storage
