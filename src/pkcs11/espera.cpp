// Watching for a token plugged in after the run started: every driver of the
// list stays loaded while it is watched, asked for slot events where it has
// them and for its slot list otherwise.
#include <algorithm>
#include <chrono>
#include <cstddef>

#include "abrir.h"
#include "apertura.h"
#include "driver.h"
#include "notas.h"
#include "pkcs11/errores.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {
namespace {

using Instante = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// How often `seguir` is asked and events are looked at.
constexpr milliseconds kPaso{100};
// How often a driver without slot events is asked for its slot list.
constexpr milliseconds kCadaLista{500};
// How often a driver that sees no reader at all is initialized again (some
// only learn about readers in C_Initialize).
constexpr milliseconds kCadaReinicio{2000};
// Old events drained after an initialization, at most.
constexpr int kEventosViejos = 64;

struct Vigilado {
  std::string ruta;
  std::shared_ptr<Driver> driver;
  bool eventos = true;  // until the driver shows it has none
  // The slot list is looked at once after the old events were drained: a
  // token that arrived while they were is among them.
  bool primera = true;
  Instante proximaLista{};
  Instante proximoReinicio{};
};

// Events that happened before the watch started say nothing new.
void vaciarEventos(Vigilado& v) {
  for (int i = 0; i < kEventosViejos; ++i) {
    const auto e = v.driver->HayEvento();
    if (e == Driver::Evento::NoSoportado) v.eventos = false;
    if (e != Driver::Evento::Hubo) return;
  }
}

// Whether it is time to ask the driver for its slots.
bool hayQueMirar(Vigilado& v, Instante ahora) {
  if (v.primera) {
    v.primera = false;
    return true;
  }
  if (v.eventos) {
    switch (v.driver->HayEvento()) {
      case Driver::Evento::Hubo:
        return true;
      case Driver::Evento::Ninguno:
        return false;
      case Driver::Evento::NoSoportado:
        v.eventos = false;
        break;
    }
  }
  if (ahora < v.proximaLista) return false;
  v.proximaLista = ahora + kCadaLista;
  return true;
}

// A driver that sees no slot at all is initialized again, at most every
// kCadaReinicio. False when it no longer initializes.
bool reiniciarSinLectores(Vigilado& v, Instante ahora, Notas& notas) {
  if (ahora < v.proximoReinicio) return true;
  v.proximoReinicio = ahora + kCadaReinicio;
  auto todos = v.driver->GetSlotList(false);
  if (!todos || !todos->empty()) return true;
  (void)v.driver->Finalize();
  if (auto r = v.driver->Initialize(); !r) {
    anotar(notas, "driver {}: no inicializa de nuevo: {}", v.ruta, r.error().mensaje());
    return false;
  }
  v.eventos = true;
  vaciarEventos(v);
  return true;
}

void soltar(std::vector<Vigilado>& vigilados) {
  for (auto& v : vigilados) {
    if (v.driver) v.driver->Descargar();  // finalizes first
  }
  vigilados.clear();
}

}  // namespace

Resultado<Apertura> esperarCon(const std::vector<std::string>& rutas, const Cargador& cargar,
                               const std::function<bool()>& seguir, milliseconds limite, const Reloj& reloj,
                               Notas& notas) {
  auto primero = abrirCon(rutas, cargar, reloj, notas);
  if (primero || !Is(primero.error(), ErrNoHayTokens)) return primero;
  const auto fin = reloj.ahora() + limite;
  const auto sigue = [&] {
    return reloj.ahora() < fin && !(reloj.interrumpido && reloj.interrumpido()) && (!seguir || seguir());
  };

  std::vector<Vigilado> vigilados;
  for (const auto& ruta : rutas) {
    std::shared_ptr<Driver> d = cargar(ruta);
    if (!d) continue;
    if (auto r = d->Initialize(); !r) {
      d->Descargar();
      continue;
    }
    vigilados.push_back(Vigilado{ruta, std::move(d)});
    vaciarEventos(vigilados.back());
  }
  bool avisado = false;  // a token seen that could not be opened was noted
  while (!vigilados.empty() && sigue()) {
    const auto ahora = reloj.ahora();
    for (size_t i = 0; i < vigilados.size(); ++i) {
      Vigilado& v = vigilados[i];
      if (!hayQueMirar(v, ahora)) continue;
      auto slots = v.driver->GetSlotList(true);
      if (slots && !slots->empty()) {
        auto e = abrirToken(v.ruta, v.driver, notas);
        if (e) {
          anotar(notas, "driver elegido: {}", v.ruta);
          vigilados.erase(vigilados.begin() + static_cast<std::ptrdiff_t>(i));
          soltar(vigilados);
          return aperturaDe(std::move(*e), reloj, notas);
        }
        // Only tokens that are not initialized: still none to wait no more for.
        if (Is(e.error(), ErrNoHayTokens)) continue;
        // A card just put in may still be starting: the next look may open it.
        if (!avisado) {
          anotar(notas, "driver {}: ve un token pero todavía no lo puede abrir: {}", v.ruta, e.error().mensaje());
          avisado = true;
        }
        continue;
      }
      if (!v.eventos && !reiniciarSinLectores(v, ahora, notas)) {
        v.driver->Descargar();
        vigilados.erase(vigilados.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
      }
    }
    reloj.dormir(std::min(fin, ahora + kPaso) - reloj.ahora());
  }
  soltar(vigilados);
  return primero;
}

IntentoDeApertura EsperarToken(const std::vector<std::string>& drivers, const std::function<bool()>& seguir,
                               milliseconds limite, const Reloj& reloj) {
  IntentoDeApertura i;
  i.apertura = SinExcepciones("no se pudo abrir el token",
                              [&] { return esperarCon(drivers, cargarModulo, seguir, limite, reloj, i.notas); });
  return i;
}

}  // namespace sellomar::pkcs11
