// The host list of the link targets: the built-in hosts and one installation
// host, as the link entry would add it, so that inputs can reach the accepted
// paths with a name that does not depend on the build.
#pragma once

#include "comun/config.h"
#include "uri/parse.h"

namespace sellomar::fuzz {

inline const uri::ListaDeHosts& HostsDePrueba() {
  static const uri::ListaDeHosts hosts = [] {
    uri::ListaDeHosts h = uri::ListaDeHosts(config::HostsIncorporados());
    uri::AgregarHostsAutorizados(h, {"firma.muni.example"});
    return h;
  }();
  return hosts;
}

}  // namespace sellomar::fuzz
