#include "apertura.h"

#include <optional>

#include <fmt/format.h>

#include "comun/log.h"
#include "pkcs11/errores.h"

namespace sellomar::pkcs11 {

std::shared_ptr<Driver> cargarModulo(const std::string& ruta) { return Driver::Cargar(ruta); }

std::string nombres(const std::vector<std::string>& rutas) {
  std::string out;
  for (const auto& r : rutas) {
    if (!out.empty()) out += ", ";
    size_t barra = r.find_last_of("/\\");
    out += barra == std::string::npos ? r : r.substr(barra + 1);
  }
  return out;
}

Resultado<eleccion> abrirToken(const std::string& ruta, const std::shared_ptr<Driver>& mod) {
  auto slots = mod->GetSlotList(true);
  // A driver that cannot answer is one that sees no token, unless what it
  // answered cannot be true.
  if (!slots && Is(slots.error(), ErrValorImposible)) return Fallo(Error::Wrap("GetSlotList", slots.error()));
  if (!slots || slots->empty()) return Fallo(ErrNoHayTokens);
  CK_SLOT_ID slot = slots->front();
  auto info = mod->GetTokenInfo(slot);
  if (!info) return Fallo(Error::Wrap("GetTokenInfo", info.error()));
  auto session = mod->OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  if (!session) return Fallo(Error::Wrap("OpenSession", session.error()));
  eleccion e;
  e.ruta = ruta;
  e.mod = mod;
  e.info = std::move(*info);
  e.slot = slot;
  e.session = std::move(*session);
  return e;
}

Resultado<eleccion> elegirDriver(const std::vector<std::string>& rutas, const Cargador& cargar) {
  std::vector<std::string> probadas;
  std::optional<Error> recordado;
  for (const auto& ruta : rutas) {
    std::shared_ptr<Driver> mod = cargar(ruta);
    if (!mod) continue;
    if (auto r = mod->Initialize(); !r) {
      log::Logf("driver {}: está instalado pero no inicializa: {}", ruta, r.error().mensaje());
      mod->Descargar();
      continue;
    }
    probadas.push_back(ruta);
    auto e = abrirToken(ruta, mod);
    if (e) {
      log::Logf("driver elegido: {}", ruta);
      return e;
    }
    if (Is(e.error(), ErrNoHayTokens)) {
      log::Logf("driver {}: cargó pero no ve ningún token conectado", ruta);
    } else {
      if (Is(e.error(), ErrValorImposible)) {
        log::Logf("driver {}: informa valores imposibles: {}", ruta, e.error().mensaje());
      } else {
        log::Logf("driver {}: ve un token pero no lo puede abrir: {}", ruta, e.error().mensaje());
      }
      recordado = Error(fmt::format("{} (driver {})", e.error().mensaje(), nombres({ruta})),
                                  e.error());
    }
    (void)mod->Finalize();
    mod->Descargar();
  }
  if (probadas.empty()) return Fallo(ErrSinDriver);
  if (recordado) return Fallo(*recordado);
  return Fallo(Error(
      fmt::format("{}: se probaron los controladores instalados ({}) y ninguno detecta un token",
                  ErrNoHayTokens.mensaje(), nombres(probadas)),
      ErrNoHayTokens));
}

}  // namespace sellomar::pkcs11
