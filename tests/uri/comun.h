// Helpers shared by the link tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "comun/config.h"
#include "uri/parse.h"

namespace sellomar::uri::prueba {

// An authorized host of the built-in list (whatever this build set).
inline const std::string& Autorizado() { return config::HostsIncorporados().front(); }

// Replaces every "{H}" with the authorized host.
inline std::string ConHost(std::string s) {
  for (size_t p; (p = s.find("{H}")) != std::string::npos;) s.replace(p, 3, Autorizado());
  return s;
}

// Each test starts with its own list: only the built-in hosts authorized.
class ConListaLimpia : public ::testing::Test {
 protected:
  ListaDeHosts hosts = ListaDeHosts(config::HostsIncorporados());
};

}  // namespace sellomar::uri::prueba
