#include "app/corrida.h"

namespace sellomar::app {

Corrida::Corrida(std::string archivoCA) : hosts(uri::ListaDeHosts::Incorporada()) {
  cliente.transporte = storage::TransporteCurl(std::move(archivoCA));
  cliente.reglaRedireccion = [this](const std::string& url) {
    return uri::isAllowedServletURL(hosts, url);
  };
}

}  // namespace sellomar::app
