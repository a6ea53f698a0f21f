// The token watch: opening the token within its limit (with its notice), waiting
// for one to be plugged in, and waiting again for one pulled out before the login.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "app/flujos.h"
#include "app/interno/flujo.h"
#include "app/plazos.h"
#include "app/senales.h"
#include "comun/formato.h"
#include "comun/log.h"

namespace sellomar::app {

void soltarApertura(pkcs11::IntentoDeApertura r) {
  if (r.apertura && r.apertura->token) r.apertura->token->Close();
}

void escribirNotas(const pkcs11::Notas& notas) {
  for (const auto& n : notas) log::Escribir(n);
}

namespace {

// The opening's result, after what it noticed was written.
Resultado<pkcs11::Apertura> conNotas(pkcs11::IntentoDeApertura i) {
  escribirNotas(i.notas);
  return std::move(i.apertura);
}

// How the wait for a token to be plugged in ended.
enum class FinDeLaEspera {
  Conectado,       // a token appeared
  Cancelada,       // the user cancelled the notice
  Senal,           // the run was stopped
  SinAviso,        // nothing can show the notice
  Plazo,           // the limit came, or the watch was held in a driver past it
  ErrorDelDriver,  // the watch failed
};

}  // namespace

void Flujo::EmpezarToken() { pasoDelToken_ = std::make_unique<PasoDelToken>(corrida_.drivers); }

Resultado<> Flujo::AbrirToken() {
  if (!pasoDelToken_) EmpezarToken();
  Resultado<pkcs11::Apertura> apertura = esperarLaApertura();
  pasoDelToken_.reset();
  if (!apertura && Is(apertura.error(), pkcs11::ErrNoHayTokens)) {
    apertura = esperarUnToken(apertura.error());
  }
  if (!apertura) return Fallo(Error::Wrap("token no encontrado", apertura.error()));
  apertura_ = std::move(*apertura);
  log::Logf("Token detectado: {} ({})", apertura_->info.Label, apertura_->info.Manufacturer);
  return {};
}

Resultado<pkcs11::Apertura> Flujo::esperarLaApertura() {
  using Reloj = std::chrono::steady_clock;
  auto& tarea = pasoDelToken_->tarea;
  const auto limite = pasoDelToken_->inicio + corrida_.limiteDeApertura;
  const auto senal = corrida_.interrupcion();
  // A token opens in a moment: only a slow one shows its notice.
  bool lista = tarea.Esperar(std::min(limite, pasoDelToken_->inicio + corrida_.avisoDeLectura), senal);
  bool interrumpida = !lista && senal();
  bool cancelada = false;
  if (!lista && !interrumpida && Reloj::now() < limite) {
    auto espera = ui::EsperarLectura([&] { return tarea.Lista() || Reloj::now() >= limite; }, senal);
    lista = tarea.Lista();
    cancelada = !espera;
    interrumpida = !espera && Is(espera.error(), ui::ErrInterrumpido);
  }
  if (lista) return conNotas(tarea.Tomar());
  // The drivers are left to themselves: nothing was sent to the server yet.
  const auto llamada = tarea.Dejar(soltarApertura);
  if (interrumpida) {
    log::Logf("señal recibida mientras se abría el token ({}): se sigue sin esperarlo",
              NombreDeSenal(senalPendiente()));
    return Fallo(Error(ui::ErrCancelado.mensaje(), ui::ErrCancelado).Marcado(ErrSenal));
  }
  if (cancelada) {
    log::Logf("lectura del token cancelada por el usuario ({}): se sigue sin esperarla",
              llamada.funcion.empty() ? "sin llamada en curso" : llamada.funcion);
    return Fallo(Error(ui::ErrCancelado.mensaje(), ui::ErrCancelado));
  }
  log::Logf("ATENCION: {}: se deja de esperarlo",
            NoRespondioEnElLog(llamada, corrida_.limiteDeApertura));
  return Fallo(Error(NoRespondio(llamada, corrida_.limiteDeApertura)));
}

Resultado<pkcs11::Apertura> Flujo::esperarUnToken(const Error& sinToken) {
  using Reloj = std::chrono::steady_clock;
  const auto limite = corrida_.esperaDelToken;
  // Logged once the notice is up: never when nothing can show it.
  bool avisado = false;
  const auto avisar = [&] {
    if (!avisado) log::Logf("Esperando que se conecte un token (hasta {})", Duracion(limite));
    avisado = true;
  };
  const auto inicio = Reloj::now();
  // The drivers are watched on another thread while the notice is up; what
  // it noticed is written once its result is taken. The watch ends by itself at
  // the limit; one stuck in a driver does not keep the notice up past it.
  const auto finDelAviso = inicio + limite + kPlazoDeLaVigia;
  auto seguir = std::make_shared<std::atomic<bool>>(true);
  // The watch starts at the notice's first poll: a bridge that cannot show
  // it never asks, and the drivers are left alone.
  std::optional<Tarea<pkcs11::IntentoDeApertura>> vigia;
  auto espera = ui::EsperarToken(
      [&] {
        if (!vigia) {
          // The notice is up.
          avisar();
          // The watch may outlive the flow (left in a driver): it keeps its
          // own copy of the run's answer.
          vigia.emplace([drivers = corrida_.drivers, seguir, limite, senal = corrida_.senal] {
            return pkcs11::EsperarToken(
                drivers, [seguir, senal] { return seguir->load() && !(senal && senal() != 0); },
                limite);
          });
        }
        return vigia->Lista() || Reloj::now() >= finDelAviso;
      },
      corrida_.interrupcion());
  seguir->store(false);
  // A notice cancelled before its first poll was shown all the same.
  if (espera || !Is(espera.error(), ui::ErrSinDialogo)) avisar();
  std::optional<Resultado<pkcs11::Apertura>> hallado;
  bool abandonada = false;
  if (vigia) {
    // Told to stop, a watch looks again within 100 ms; one that does not is
    // held in a driver and is left there.
    if (vigia->Esperar(Reloj::now() + kPlazoDeLaVigia)) {
      hallado = conNotas(vigia->Tomar());
    } else {
      abandonada = true;
      const auto llamada = vigia->Dejar(soltarApertura);
      log::Logf("ATENCION: la vigilancia de los drivers no terminó: {}: se sigue sin esperarla",
                NoRespondioEnElLog(llamada, kPlazoDeLaVigia));
    }
  }
  FinDeLaEspera fin = FinDeLaEspera::Conectado;
  if (!espera) {
    if (Is(espera.error(), ui::ErrInterrumpido)) {
      fin = FinDeLaEspera::Senal;
    } else if (Is(espera.error(), ui::ErrSinDialogo)) {
      fin = FinDeLaEspera::SinAviso;
    } else {
      fin = FinDeLaEspera::Cancelada;
    }
  } else if (abandonada) {
    fin = FinDeLaEspera::Plazo;
  } else if (!hallado) {
    fin = FinDeLaEspera::SinAviso;
  } else if (!*hallado) {
    fin = Is(hallado->error(), pkcs11::ErrNoHayTokens) ? FinDeLaEspera::Plazo
                                                        : FinDeLaEspera::ErrorDelDriver;
  }
  const auto terminada = [](std::string_view motivo) {
    log::Logf("Espera del token terminada: {}", motivo);
  };
  switch (fin) {
    case FinDeLaEspera::Conectado:
      log::Logf("Token conectado tras {}", Duracion(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Reloj::now() - inicio)));
      return std::move(*hallado);
    case FinDeLaEspera::Cancelada:
      terminada("cancelada por el usuario");
      break;
    case FinDeLaEspera::Senal:
      terminada("señal recibida: " + NombreDeSenal(senalPendiente()));
      break;
    case FinDeLaEspera::SinAviso:
      terminada("no hay cómo mostrar el aviso");
      break;
    case FinDeLaEspera::Plazo:
      terminada("se cumplió el plazo");
      break;
    case FinDeLaEspera::ErrorDelDriver:
      terminada(hallado->error().mensaje());
      break;
  }
  // A token that appeared as the wait ended is let go; the run ends as when
  // none was there.
  if (hallado && *hallado) CerrarConPlazo(std::move((*hallado)->token));
  if (fin == FinDeLaEspera::ErrorDelDriver) return Fallo(hallado->error());
  // Ended by a signal: the same message, and no notice waits for a click.
  if (fin == FinDeLaEspera::Senal) return Fallo(sinToken.Marcado(ErrSenal));
  return Fallo(sinToken);
}

bool Flujo::volverAEsperar(Desenlace& desenlace, int& intento) {
  // Nothing was sent for this token yet: one pulled out before the login
  // took is waited for again, unless it is still there (a driver error).
  if (corrida_.interrumpido()) {
    desenlace = {Fin::Senal, finPorSenal()};
    return false;
  }
  if (!apertura_->token->SeFue()) return false;
  log::Escribir("el token se desconectó antes del login: se espera que se conecte de nuevo");
  const std::string antes = apertura_->token->Identidad();
  CerrarConPlazo(std::move(apertura_->token));
  apertura_.reset();
  auto otra = esperarUnToken(desenlace.error);
  if (!otra) {
    // The run ends as the pull would have ended it, or as the signal ends
    // it; a new token that cannot be opened tells its own error.
    if (Is(otra.error(), ErrSenal)) {
      desenlace = {Fin::Senal, finPorSenal()};
    } else if (!Is(otra.error(), pkcs11::ErrTokenDesconectado)) {
      desenlace.error = Error::Wrap("token no encontrado", otra.error());
    }
    return false;
  }
  apertura_ = std::move(*otra);
  log::Logf("Token detectado: {} ({})", apertura_->info.Label, apertura_->info.Manufacturer);
  if (apertura_->token->Identidad() != antes) {
    log::Escribir("es otro token: los intentos del PIN empiezan de nuevo");
    intento = 1;
  }
  return true;
}

}  // namespace sellomar::app
