#include "app/corrida.h"

#include "app/senales.h"

namespace sellomar::app {

Corrida::Corrida(std::string archivoCA) : hosts(uri::ListaDeHosts::Incorporada()) {
  cliente.transporte = storage::TransporteCurl(std::move(archivoCA));
  cliente.reglaRedireccion = [this](const std::string& url) {
    return uri::isAllowedServletURL(hosts, url);
  };
  // A signal wakes the digest wait and ends it.
  cliente.reloj.dormir = DormirSalvoSenal;
  cliente.reloj.interrumpido = [] { return SenalRecibida() != 0; };
}

}  // namespace sellomar::app
