/*
 * Connects the client's transport, redirect rule and clock to this object's own hosts and signal
 * state.
 */
#include "app/corrida.h"

#include "app/proxy_corrida.h"
#include "app/senales.h"

namespace sellomar::app {

Corrida::Corrida(const Ajustes& ajustes)
    : hosts(ajustes.hostsIncorporados), drivers(ajustes.drivers) {
  // The callback reads `senal` when called, so it can be built before `senal` is set below.
  cliente.transporte = storage::TransporteCurl(ajustes.archivoCA, ElectorDeLaCorrida(ajustes, interrupcion()));
  // Looks at `hosts` on each redirect, so later additions count.
  cliente.reglaRedireccion = [this](const std::string& url) {
    return uri::isAllowedServletURL(hosts, url);
  };
  senal = SenalRecibida;
  // A signal wakes the digest wait and ends it.
  cliente.reloj.dormir = DormirSalvoSenal;
  cliente.reloj.interrumpido = interrupcion();
}

}  // namespace sellomar::app
