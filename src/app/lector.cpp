#include "app/lector.h"

#include <fmt/format.h>
#include <atomic>
#include <thread>

#include "app/senales.h"
#include "comun/log.h"

namespace sellomar::app {

Resultado<> loguearEnLector(pkcs11::Token& token, const ui::PINDialogInfo& info,
                            const ui::Interrupcion& interrumpido) {
  // Only the login runs on the other thread; nothing else touches the token
  // until it has been joined.
  std::atomic<bool> listo{false};
  Resultado<> login;
  std::thread hilo([&] {
    login = token.Login("");
    listo.store(true);
  });
  auto espera = ui::EsperarLectora(info, [&listo] { return listo.load(); }, interrumpido);
  if (!espera) {
    log::Escribir("lector: cancelado — esperando que el lector termine");
    // A reader that never answers does not hold the run: see Abandonable.
    CancelacionPendiente();
  }
  hilo.join();
  if (!espera) return Fallo(espera.error());
  return login;
}

std::string lineaDeLargo(const pkcs11::EstadoPIN& estado) {
  if (estado.largoMinimo == estado.largoMaximo) {
    return fmt::format("El PIN debe tener {} caracteres.", estado.largoMinimo);
  }
  return fmt::format("El PIN debe tener entre {} y {} caracteres.", estado.largoMinimo,
                     estado.largoMaximo);
}

}  // namespace sellomar::app
