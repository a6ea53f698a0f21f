#include "apertura.h"

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "notas.h"
#include "pkcs11/errores.h"
#include "seleccion.h"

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

namespace {

// One present slot: its token's information and a new session.
Resultado<eleccion> abrirRanura(const std::string& ruta, const std::shared_ptr<Driver>& mod, CK_SLOT_ID slot,
                                DescripcionDelToken info) {
  auto session = mod->OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  if (!session) return Fallo(Error::Wrap("OpenSession", session.error()));
  eleccion e;
  e.ruta = ruta;
  e.mod = mod;
  e.info = std::move(info);
  e.slot = slot;
  e.session = std::move(*session);
  return e;
}

}  // namespace

Resultado<eleccion> abrirToken(const std::string& ruta, const std::shared_ptr<Driver>& mod, Notas& notas) {
  auto slots = mod->GetSlotList(true);
  // A driver that cannot answer is one that sees no token, unless what it
  // answered cannot be true.
  if (!slots && Is(slots.error(), ErrValorImposible)) return Fallo(Error::Wrap("GetSlotList", slots.error()));
  if (!slots || slots->empty()) return Fallo(ErrNoHayTokens);
  // One driver may show several slots (a proxy merges every module it
  // loads; a card with two PINs has one slot per PIN): a token that is not
  // initialized is passed over, and the first token that shows a certificate
  // is preferred to those that show none. The last slot of the list, when no
  // token before it was opened, is opened as it is (a lone slot as ever).
  std::optional<eleccion> sinCertificados;
  std::optional<Error> primerError;
  std::vector<std::string> sinInicializar;
  bool pasadas = false;  // a slot was passed over: the choice is noted
  for (size_t i = 0; i < slots->size(); ++i) {
    const CK_SLOT_ID slot = (*slots)[i];
    const bool ultima = i + 1 == slots->size();
    auto info = mod->GetTokenInfo(slot);
    if (!info) {
      if (slots->size() > 1) anotar(notas, "ranura {}: no se puede leer el token: {}", slot, info.error().mensaje());
      if (!primerError) primerError = Error::Wrap("GetTokenInfo", info.error());
      pasadas = true;
      continue;
    }
    if ((info->flags & CKF_TOKEN_INITIALIZED) == 0) {
      anotar(notas, "ranura {}: el token \"{}\" no está inicializado: se pasa por alto", slot, info->label);
      sinInicializar.push_back(fmt::format("{}", slot));
      pasadas = true;
      continue;
    }
    auto e = abrirRanura(ruta, mod, slot, std::move(*info));
    if (!e) {
      if (slots->size() > 1) anotar(notas, "ranura {}: no se puede abrir el token: {}", slot, e.error().mensaje());
      if (!primerError) primerError = e.error();
      pasadas = true;
      continue;
    }
    if (ultima && !sinCertificados) {
      if (pasadas) anotar(notas, "ranura elegida: {} (token \"{}\")", slot, e->info.label);
      return e;
    }
    if (!buscar(e->session, CKO_CERTIFICATE).empty()) {
      if (pasadas) anotar(notas, "ranura elegida: {} (token \"{}\", muestra certificados)", slot, e->info.label);
      return e;
    }
    anotar(notas, "ranura {}: el token \"{}\" no muestra certificados", slot, e->info.label);
    pasadas = true;
    if (!sinCertificados) sinCertificados = std::move(*e);
  }
  if (sinCertificados) {
    anotar(notas, "ranura elegida: {} (token \"{}\"; ninguno muestra certificados: el primero que abre)",
              sinCertificados->slot, sinCertificados->info.label);
    return std::move(*sinCertificados);
  }
  if (primerError) return Fallo(*primerError);
  // Only tokens that are not initialized: as if none were connected, and
  // the message tells what was seen.
  return Fallo(Error(fmt::format("{} sin inicializar en la ranura {}",
                                 sinInicializar.size() == 1 ? "un token" : "tokens",
                                 fmt::join(sinInicializar, ", ")),
                     ErrNoHayTokens));
}

Resultado<eleccion> elegirDriver(const std::vector<std::string>& rutas, const Cargador& cargar, Notas& notas) {
  std::vector<std::string> probadas;
  std::optional<Error> recordado;
  std::vector<std::string> vistos;  // tokens seen that cannot be used
  for (const auto& ruta : rutas) {
    std::shared_ptr<Driver> mod = cargar(ruta);
    if (!mod) continue;
    if (auto r = mod->Initialize(); !r) {
      anotar(notas, "driver {}: está instalado pero no inicializa: {}", ruta, r.error().mensaje());
      mod->Descargar();
      continue;
    }
    probadas.push_back(ruta);
    auto e = abrirToken(ruta, mod, notas);
    if (e) {
      anotar(notas, "driver elegido: {}", ruta);
      return e;
    }
    if (Is(e.error(), ErrNoHayTokens)) {
      anotar(notas, "driver {}: cargó pero no ve ningún token conectado", ruta);
      if (!(e.error() == ErrNoHayTokens)) vistos.push_back(fmt::format("{} ({})", e.error().mensaje(), nombres({ruta})));
    } else {
      if (Is(e.error(), ErrValorImposible)) {
        anotar(notas, "driver {}: informa valores imposibles: {}", ruta, e.error().mensaje());
      } else {
        anotar(notas, "driver {}: ve un token pero no lo puede abrir: {}", ruta, e.error().mensaje());
      }
      recordado = Error(fmt::format("{} (driver {})", e.error().mensaje(), nombres({ruta})),
                                  e.error());
    }
    (void)mod->Finalize();
    mod->Descargar();
  }
  if (probadas.empty()) return Fallo(ErrSinDriver);
  if (recordado) return Fallo(*recordado);
  std::string mensaje = fmt::format("{}: se probaron los controladores instalados ({}) y ninguno detecta un token",
                                    ErrNoHayTokens.mensaje(), nombres(probadas));
  if (!vistos.empty()) mensaje += fmt::format(" que se pueda usar; se vio {}", fmt::join(vistos, "; "));
  return Fallo(Error(mensaje, ErrNoHayTokens));
}

}  // namespace sellomar::pkcs11
