/*
 * Closes a token under a time limit, words the message about a driver that did not answer, and
 * holds the process-wide flag that work was abandoned. CerrarConPlazo runs the close in a Tarea;
 * if it is still unfinished at the limit, Dejar detaches its thread, raises the flag and returns
 * the driver call under way, which goes into the log line.
 */
#include "app/plazos.h"

#include <atomic>

#include <fmt/format.h>

#include "comun/formato.h"
#include "comun/log.h"

namespace sellomar::app {

namespace {

std::atomic<bool> gAbandonos{false};

std::string segundos(std::chrono::milliseconds plazo) {
  // Whole seconds print without decimals: 2000 ms gives "2 s", 1500 ms gives "1.5 s".
  if (plazo.count() % 1000 == 0) return fmt::format("{} s", plazo.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(plazo.count()) / 1000.0);
}

std::string frase(const std::string& driver, const pkcs11::Seguimiento::Llamada& llamada,
                  std::chrono::milliseconds plazo) {
  const std::string quien = driver.empty() ? "un driver" : "el driver " + driver;
  const std::string que = llamada.funcion.empty() ? "una llamada" : llamada.funcion;
  return fmt::format("{} no respondió a {} en {}", quien, que, segundos(plazo));
}

}  // namespace

void AnotarAbandono() { gAbandonos.store(true); }

bool HuboAbandonos() { return gAbandonos.load(); }

std::string NoRespondio(const pkcs11::Seguimiento::Llamada& llamada,
                        std::chrono::milliseconds plazo) {
  const size_t barra = llamada.driver.find_last_of('/');
  return frase(barra == std::string::npos ? llamada.driver : llamada.driver.substr(barra + 1),
               llamada, plazo);
}

std::string NoRespondioEnElLog(const pkcs11::Seguimiento::Llamada& llamada,
                               std::chrono::milliseconds plazo) {
  return frase(llamada.driver, llamada, plazo);
}

bool CerrarConPlazo(std::unique_ptr<pkcs11::Token> token, std::chrono::milliseconds plazo) {
  if (!token) return true;
  // Shared because the task is a std::function, which must be copyable, and because an abandoned
  // thread still needs the token alive after this function returns.
  auto compartido = std::shared_ptr<pkcs11::Token>(std::move(token));
  Tarea<bool> cierre([compartido] {
    compartido->Close();
    return true;
  });
  if (cierre.Esperar(Tarea<bool>::Reloj::now() + plazo)) {
    (void)cierre.Tomar();
    return true;
  }
  const auto llamada = cierre.Dejar({});
  log::Logf("ATENCION: al cerrar el token {}: se sigue sin esperarlo",
            NoRespondioEnElLog(llamada, plazo));
  return false;
}

}  // namespace sellomar::app
