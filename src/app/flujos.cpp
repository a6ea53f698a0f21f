// What both signing flows share: the PIN loop, digest signing and the steps
// from opening the token to posting the signatures.
#include "app/flujos.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "app/lector.h"
#include "app/plazos.h"
#include "app/senales.h"
#include "comun/base64.h"
#include "comun/formato.h"
#include "comun/log.h"

namespace sellomar::app {

const Error ErrMaximoDeIntentos = Error("máximo de intentos alcanzado");
const Error ErrSenal = Error("señal recibida");

namespace {

// The end of the flow when a signal asked to stop: the cancel's own.
Error finPorSenal() { return ui::ErrCancelado.Marcado(ErrSenal); }

// The reason logged with the cancellation for each way the flow ends, when
// the end has one of its own (a step's failure has the step's; an accepted
// PIN without a key, its real cause).
std::optional<std::string> razonDelFin(Fin fin) {
  switch (fin) {
    case Fin::Cancelado:
      return "cancelado en el PIN";
    case Fin::Senal:
      return "señal recibida";
    case Fin::MaximoDeIntentos:
      return "máximo de intentos";
    case Fin::TokenBloqueado:
      return "token bloqueado";
    case Fin::TokenDesconectado:
      return "token desconectado";
    case Fin::TrasLogin:
    case Fin::PasoFallido:
      return std::nullopt;
  }
  return std::nullopt;
}

// What one try at the PIN came to.
enum class Intento {
  Logueado,          // the token took the PIN and can sign
  Reintentar,        // a wrong PIN, or another login error: another PIN may do
  Bloqueado,         // the token locked its PIN
  Desconectado,      // the token went away
  Cancelado,         // the user cancelled the reader's wait (or a signal did)
  AceptadoSinClave,  // the PIN was right and nothing can sign
};

Intento intentoDe(const Resultado<>& login) {
  if (login) return Intento::Logueado;
  const Error& e = login.error();
  if (Is(e, pkcs11::ErrTokenDesconectado)) return Intento::Desconectado;
  if (Is(e, pkcs11::ErrTokenBloqueado)) return Intento::Bloqueado;
  if (Is(e, pkcs11::ErrTrasLogin)) return Intento::AceptadoSinClave;
  if (Is(e, ui::ErrCancelado)) return Intento::Cancelado;
  // A wrong PIN, or one of a length the token refuses: the user may type
  // another.
  if (Is(e, pkcs11::ErrPINIncorrecto) || Is(e, pkcs11::ErrLargoDelPIN)) return Intento::Reintentar;
  // Every other refusal of the login (an expired or invalid PIN, a driver
  // error that is not a disconnection) is tried again the same way.
  return Intento::Reintentar;
}

// What the token says of its PIN's tries after a failed login, as its flags
// stand after this try. Only a wrong PIN on a token that has set no counter
// flag (`cuenta`: none so far) is one that "does not tell"; a failure that
// was not a wrong PIN, or a token that does not answer, says nothing either way.
ui::IntentosRestantes intentosRestantes(const Resultado<pkcs11::EstadoPIN>& estado, bool pinIncorrecto,
                                        bool& cuenta) {
  if (!estado) return ui::IntentosRestantes::Normal;
  if (estado->ultimoIntento || estado->pocosIntentos) cuenta = true;
  if (estado->ultimoIntento) return ui::IntentosRestantes::Ultimo;
  if (estado->pocosIntentos) return ui::IntentosRestantes::Pocos;
  if (pinIncorrecto && !cuenta) return ui::IntentosRestantes::Desconocido;
  return ui::IntentosRestantes::Normal;
}

// A disconnection as the user reads it: the sentinel's message alone; the
// driver's code stays reachable (and in the log).
Error desconectado(const Error& causa) {
  return Error(pkcs11::ErrTokenDesconectado.mensaje(), causa);
}

Desenlace bloqueado() {
  return {Fin::TokenBloqueado,
          Error("token bloqueado — demasiados PINs incorrectos").Marcado(pkcs11::ErrTokenBloqueado)};
}

// The user's cancel, or a signal's.
Desenlace cancelado(const Error& e) {
  if (SenalRecibida() != 0) return {Fin::Senal, finPorSenal()};
  return {Fin::Cancelado, e};
}

}  // namespace

const char* PalabraDeLaTanda(Fin fin) {
  switch (fin) {
    case Fin::Cancelado:
    case Fin::Senal:
    case Fin::MaximoDeIntentos:
      return "BATCH_CANCEL";
    case Fin::TokenBloqueado:
    case Fin::TokenDesconectado:
    case Fin::TrasLogin:
    case Fin::PasoFallido:
      return "BATCH_FAILED";
  }
  return "BATCH_FAILED";
}

ui::PINDialogInfo dialogoDeToken(const pkcs11::TokenInfo& token, long documentos,
                                 const std::string& servidor) {
  ui::PINDialogInfo info;
  info.Label = token.Label;
  info.Manufacturer = token.Manufacturer;
  info.Subject = token.Subject;
  info.SerialNumber = token.SerialNumber;
  info.ValidUntil = token.ValidUntil;
  info.retry = false;
  info.documentos = documentos;
  info.servidor = servidor;
  return info;
}

std::expected<void, Desenlace> loopDelPIN(pkcs11::Token& token, ui::PINDialogInfo info,
                                          Secreto* pinParaFirmar, int* intentos) {
  // Read once: a token that does not answer has no keypad and no bounds.
  const pkcs11::EstadoPIN estado = token.EstadoDelPIN().value_or(pkcs11::EstadoPIN{});
  if (estado.bloqueado) {
    log::Escribir("el token informa que su PIN está bloqueado: no se pide el PIN");
    return std::unexpected(bloqueado());
  }
  int propio = 1;
  int& intento = intentos != nullptr ? *intentos : propio;
  // Whether the token has raised a counter flag since the loop began.
  bool cuenta = false;
  for (;;) {
    if (SenalRecibida() != 0) return std::unexpected(Desenlace{Fin::Senal, finPorSenal()});
    if (intento > kMaxIntentosPIN) {
      return std::unexpected(Desenlace{Fin::MaximoDeIntentos, ErrMaximoDeIntentos});
    }
    Secreto pin;
    Resultado<> login;
    if (estado.teclado) {
      login = loguearEnLector(token, info);
    } else {
      auto tipeado = ui::ShowPINDialog(info, [] { return SenalRecibida() != 0; });
      // The dialog fails only when the user cancels (or a signal ends it).
      if (!tipeado) return std::unexpected(cancelado(tipeado.error()));
      pin = std::move(*tipeado);
      if (!estado.LargoAdmitido(pin.size())) {
        // Never reaches the token, so it costs no try.
        log::Logf("PIN de largo {} y el token acepta de {} a {}: se pide de nuevo", pin.size(),
                  estado.largoMinimo, estado.largoMaximo);
        pin.Borrar();
        info.largo = lineaDeLargo(estado);
        continue;
      }
      info.largo.clear();
      login = token.Login(pin.ver());
    }
    const Intento resultado = intentoDe(login);
    if (resultado == Intento::Logueado) {
      if (pinParaFirmar != nullptr && token.PINEnCadaFirma()) {
        *pinParaFirmar = std::move(pin);  // the move wipes `pin`
      } else {
        pin.Borrar();
      }
      return {};
    }
    pin.Borrar();
    if (resultado == Intento::Cancelado) return std::unexpected(cancelado(login.error()));

    log::Logf("Login intento {}: {}", intento, login.error().mensaje());
    switch (resultado) {
      case Intento::Desconectado:
        return std::unexpected(Desenlace{Fin::TokenDesconectado, desconectado(login.error())});
      case Intento::Bloqueado:
        return std::unexpected(bloqueado());
      case Intento::AceptadoSinClave:
        // The PIN was right: another one would not help.
        return std::unexpected(Desenlace{Fin::TrasLogin, login.error()});
      case Intento::Reintentar:
      case Intento::Logueado:   // handled above
      case Intento::Cancelado:  // handled above
        break;
    }
    // The token's counters after the failed try; a token that says it is now
    // locked is not asked again.
    const auto ahora = token.EstadoDelPIN();
    if (ahora && ahora->bloqueado) return std::unexpected(bloqueado());
    info.retry = true;
    info.quedan = intentosRestantes(ahora, Is(login.error(), pkcs11::ErrPINIncorrecto), cuenta);
    ++intento;
  }
}

Resultado<> pedirPINYLoguear(pkcs11::Token& token, ui::PINDialogInfo info, Secreto* pinParaFirmar) {
  auto r = loopDelPIN(token, std::move(info), pinParaFirmar, nullptr);
  if (r) return {};
  return Fallo(r.error().error);
}

Resultado<std::vector<storage::FirmaItem>> firmarDigests(
    pkcs11::Token& token, const std::vector<storage::DigestItem>& digests,
    const std::function<void(long)>& progreso, const Secreto* pin) {
  const pkcs11::Signer signer = pin != nullptr ? token.GetSigner(*pin) : token.GetSigner();
  std::vector<storage::FirmaItem> firmas;
  firmas.reserve(digests.size());
  long k = 0;
  for (const auto& item : digests) {
    // A signal stops the batch between two signatures.
    if (SenalRecibida() != 0) return Fallo(finPorSenal());
    ++k;
    if (progreso) progreso(k);
    auto digest = item.Digest();
    if (!digest) return Fallo(digest.error());
    auto firma = signer.Sign(*digest);
    if (firma) {
      // Nothing leaves that the certificate sent with it would not verify.
      if (auto v = pkcs11::VerificarFirma(token.CertificateDER(), *digest, *firma); !v) firma = Fallo(v.error());
    }
    if (!firma && Is(firma.error(), pkcs11::ErrTokenDesconectado)) {
      log::Logf("el token no pudo firmar el documento {}: {}", item.ID, firma.error().mensaje());
      return Fallo(desconectado(firma.error()));
    }
    if (!firma) {
      return Fallo(Error(fmt::format("el token no pudo firmar el documento {}: {}",
                                               item.ID, firma.error().mensaje()),
                                   firma.error()));
    }
    firmas.push_back({item.ID, base64::Codificar(*firma, base64::Alfabeto::Estandar, true)});
  }
  log::Logf("{} documento(s) firmado(s) por el token", firmas.size());
  return firmas;
}

// ---------------------------------------------------------------- the flow

// Opening the token on its own thread: its log lines are held until the
// flow takes its result, so that they land where the flow reaches the token.
struct Flujo::PasoDelToken {
  explicit PasoDelToken(std::vector<std::string> drivers)
      : tarea([drivers = std::move(drivers)] { return pkcs11::Open(drivers); }) {}
  std::chrono::steady_clock::time_point inicio = std::chrono::steady_clock::now();
  Tarea<Resultado<pkcs11::Apertura>> tarea;
};

namespace {

// What an abandoned opening or watch finds, if it ever ends, is let go on
// its own thread.
void soltarApertura(Resultado<pkcs11::Apertura> r) {
  if (r && r->token) r->token->Close();
}

// The client for the cancels after a signal: every exchange ends by one
// common deadline, on the run's own connections.
storage::Cliente conPresupuesto(const storage::Cliente& cliente) {
  storage::Cliente c = cliente;
  const auto hasta = std::chrono::steady_clock::now() + kPresupuestoDeCancelacion;
  c.transporte = [base = cliente.transporte, hasta](const storage::PeticionHTTP& p)
      -> Resultado<storage::RespuestaHTTP> {
    if (std::chrono::steady_clock::now() >= hasta) {
      return Fallo(Error(fmt::format("no quedó tiempo para avisarle (los avisos tras una señal "
                                     "tienen {} ms en total)",
                                     kPresupuestoDeCancelacion.count())));
    }
    storage::PeticionHTTP q = p;
    q.fin = std::min(q.fin, hasta);
    return base(q);
  };
  return c;
}

}  // namespace

Flujo::Flujo(const Corrida& corrida, const uri::Params& p, const TablaDePasos& pasos,
             Cancelar cancelar)
    : corrida_(corrida),
      cliente_(corrida.cliente),
      p_(p),
      pasos_(pasos),
      cancelar_(std::move(cancelar)),
      clienteDeCancelar_(corrida.cliente) {
  clienteDeCancelar_.reloj.interrumpido = {};
}

Flujo::~Flujo() {
  // A token step the flow never needed (it ended before) is not waited for:
  // one still running closes what it opens on its own thread; one that ended
  // leaves its token to close. Its lines are not written.
  if (pasoDelToken_) {
    if (pasoDelToken_->tarea.Lista()) {
      auto r = pasoDelToken_->tarea.Tomar(/*conLineas=*/false);
      if (r) CerrarConPlazo(std::move(r->token));
    } else {
      const auto llamada = pasoDelToken_->tarea.Dejar(soltarApertura);
      log::Logf("el token todavía se está abriendo ({}): se sigue sin esperarlo",
                llamada.funcion.empty() ? "sin llamada en curso" : llamada.funcion);
    }
    pasoDelToken_.reset();
  }
  // The outcome is decided: a driver that does not let go of the token does
  // not keep the process.
  if (apertura_) CerrarConPlazo(std::move(apertura_->token));
}

Error Flujo::fallo(Paso cual, const Error& e, const Armar& armar) {
  const DatosDelPaso& datos = pasos_[static_cast<size_t>(cual)];
  Error fin = armar ? armar(e) : datos.prefijo.empty() ? e : Error::Wrap(datos.prefijo, e);
  if (datos.alFallar == AlFallar::Informar) return fin;
  return cancelar(std::string(datos.razon), Fin::PasoFallido, fin);
}

Error Flujo::cancelar(const std::string& razon, Fin fin, Error error) {
  pin_.Borrar();
  // After a signal the cancels share one short budget: whoever sent it wants
  // the process gone, and a slow server must not hold it for minutes.
  cancelar_(fin == Fin::Senal ? conPresupuesto(clienteDeCancelar_) : clienteDeCancelar_, razon, fin);
  return error;
}

void Flujo::abandonar() {
  // On the watchdog's thread, while this flow's own thread is held in the
  // driver: only the server is told.
  const Fin fin = SenalRecibida() != 0 ? Fin::Senal : Fin::Cancelado;
  cancelar_(fin == Fin::Senal ? conPresupuesto(clienteDeCancelar_) : clienteDeCancelar_,
            *razonDelFin(fin), fin);
}

std::optional<Error> Flujo::porSenal(int senal) {
  if (senal == 0) return std::nullopt;
  log::Logf("señal recibida: {} — cancelando", NombreDeSenal(senal));
  return cancelar(*razonDelFin(Fin::Senal), Fin::Senal, finPorSenal());
}

int Flujo::senalPendiente() { return SenalRecibida(); }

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
  const auto senal = [] { return SenalRecibida() != 0; };
  // A token opens in a moment: only a slow one shows its notice.
  bool lista = tarea.Esperar(std::min(limite, pasoDelToken_->inicio + corrida_.avisoDeLectura), senal);
  bool cancelada = false;
  if (!lista && !senal() && Reloj::now() < limite) {
    auto espera = ui::EsperarLectura([&] { return tarea.Lista() || Reloj::now() >= limite; }, senal);
    lista = tarea.Lista();
    cancelada = !espera;
  }
  if (lista) return tarea.Tomar();
  // The drivers are left to themselves: nothing was sent to the server yet.
  const auto llamada = tarea.Dejar(soltarApertura);
  if (senal()) {
    log::Logf("señal recibida mientras se abría el token ({}): se sigue sin esperarlo",
              NombreDeSenal(SenalRecibida()));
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
  // The drivers are watched on another thread while the notice is up; its
  // lines are written once its result is taken. The watch ends by itself at
  // the limit; one stuck in a driver does not keep the notice up past it.
  const auto finDelAviso = inicio + limite + kPlazoDeLaVigia;
  auto seguir = std::make_shared<std::atomic<bool>>(true);
  // The watch starts at the notice's first poll: a bridge that cannot show
  // it never asks, and the drivers are left alone.
  std::optional<Tarea<Resultado<pkcs11::Apertura>>> vigia;
  auto espera = ui::EsperarToken(
      [&] {
        if (!vigia) {
          // The notice is up.
          avisar();
          vigia.emplace([drivers = corrida_.drivers, seguir, limite] {
            return pkcs11::EsperarToken(
                drivers, [seguir] { return seguir->load() && SenalRecibida() == 0; }, limite);
          });
        }
        return vigia->Lista() || Reloj::now() >= finDelAviso;
      },
      [] { return SenalRecibida() != 0; });
  seguir->store(false);
  // A notice cancelled before its first poll was shown all the same.
  if (espera || !Is(espera.error(), ui::ErrSinDialogo)) avisar();
  std::optional<Resultado<pkcs11::Apertura>> hallado;
  bool abandonada = false;
  if (vigia) {
    // Told to stop, a watch looks again within 100 ms; one that does not is
    // held in a driver and is left there.
    if (vigia->Esperar(Reloj::now() + kPlazoDeLaVigia)) {
      hallado = vigia->Tomar();
    } else {
      abandonada = true;
      const auto llamada = vigia->Dejar(soltarApertura);
      log::Logf("ATENCION: la vigilancia de los drivers no terminó: {}: se sigue sin esperarla",
                NoRespondioEnElLog(llamada, kPlazoDeLaVigia));
    }
  }
  std::string motivo;
  if (!espera) {
    if (SenalRecibida() != 0) {
      motivo = "señal recibida: " + NombreDeSenal(SenalRecibida());
    } else if (Is(espera.error(), ui::ErrSinDialogo)) {
      motivo = "no hay cómo mostrar el aviso";
    } else {
      motivo = "cancelada por el usuario";
    }
  } else if (abandonada) {
    motivo = "se cumplió el plazo";
  } else if (!hallado) {
    motivo = "no hay cómo mostrar el aviso";
  } else if (!*hallado) {
    motivo = Is(hallado->error(), pkcs11::ErrNoHayTokens) ? "se cumplió el plazo"
                                                           : hallado->error().mensaje();
  }
  if (motivo.empty()) {
    log::Logf("Token conectado tras {}", Duracion(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             Reloj::now() - inicio)));
    return std::move(*hallado);
  }
  log::Logf("Espera del token terminada: {}", motivo);
  // A token that appeared as the wait ended is let go; the run ends as when
  // none was there.
  if (hallado && *hallado) CerrarConPlazo(std::move((*hallado)->token));
  if (espera && hallado && !*hallado && !Is(hallado->error(), pkcs11::ErrNoHayTokens)) {
    return Fallo(hallado->error());
  }
  // Ended by a signal: the same message, and no notice waits for a click.
  if (SenalRecibida() != 0) return Fallo(sinToken.Marcado(ErrSenal));
  return Fallo(sinToken);
}

Resultado<> Flujo::Loguear(long documentos) {
  if (auto fin = porSenal(SenalRecibida())) return Fallo(*fin);
  std::expected<void, Desenlace> login;
  int intento = 1;
  for (;;) {
    {
      const Abandonable abandonable([this] { abandonar(); });
      login = loopDelPIN(*apertura_->token,
                         dialogoDeToken(apertura_->info, documentos, p_.ServidorHost()), &pin_, &intento);
    }
    if (login || login.error().fin != Fin::TokenDesconectado || !volverAEsperar(login.error(), intento)) break;
  }
  if (login) return {};
  if (auto fin = porSenal(SenalRecibida())) return Fallo(*fin);
  const Desenlace& d = login.error();
  return Fallo(cancelar(razonDelFin(d.fin).value_or(d.error.mensaje()), d.fin, d.error));
}

bool Flujo::volverAEsperar(Desenlace& desenlace, int& intento) {
  // Nothing was sent for this token yet: one pulled out before the login
  // took is waited for again, unless it is still there (a driver error).
  if (SenalRecibida() != 0 || !apertura_->token->SeFue()) return false;
  log::Escribir("el token se desconectó antes del login: se espera que se conecte de nuevo");
  const std::string antes = apertura_->token->Identidad();
  CerrarConPlazo(std::move(apertura_->token));
  apertura_.reset();
  auto otra = esperarUnToken(desenlace.error);
  if (!otra) {
    // The run ends as the pull would have ended it; a new token that cannot
    // be opened tells its own error.
    if (!Is(otra.error(), pkcs11::ErrTokenDesconectado) && !Is(otra.error(), ErrSenal)) {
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

Resultado<> Flujo::EnviarCertificado() {
  return Hacer(Paso::Certificado, [this] {
    return storage::PostCert(cliente_, p_.StServlet, p_.SessionID, apertura_->token->CertificateDER());
  });
}

Resultado<std::vector<storage::DigestItem>> Flujo::EsperarDigests(const std::string& id) {
  return Hacer(Paso::Digests, [this, &id] { return storage::EsperarDigests(cliente_, p_.RtServlet, id); });
}

Resultado<std::vector<storage::FirmaItem>> Flujo::Firmar(
    const std::vector<storage::DigestItem>& digests, const std::function<void(long)>& progreso,
    const Armar& armar) {
  return Hacer(
      Paso::Firma,
      [&] {
        Resultado<std::vector<storage::FirmaItem>> firmas;
        {
          // A key that asks for the PIN at each signature keeps an empty PIN
          // only on a reader with its own keypad: its instruction stays on the
          // screen until the last signature.
          std::optional<ui::AvisoDeLectora> lectora;
          if (pin_.empty() && apertura_->token->PINEnCadaFirma()) {
            lectora.emplace(static_cast<long>(digests.size()));
          }
          const Abandonable abandonable([this] { abandonar(); });
          firmas = firmarDigests(*apertura_->token, digests, progreso, pin_.empty() ? nullptr : &pin_);
        }
        pin_.Borrar();  // the last signature is made (or will not be)
        return firmas;
      },
      armar);
}

Resultado<> Flujo::EnviarFirmas(const std::vector<storage::FirmaItem>& firmas) {
  // A signal that came before this point still cancels; later ones change nothing.
  if (auto fin = porSenal(IgnorarSenales())) return Fallo(*fin);
  auto r = storage::PostFirmas(cliente_, p_.StServlet, p_.SessionID, firmas);
  if (r) return {};
  return Fallo(fallo(Paso::Firmas, r.error(), {}));
}

}  // namespace sellomar::app
