// The flows' skeleton: the steps both flows share once the link was read,
// each failure cancelled in one place, and the signatures sent.
#include "app/flujos.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/interno/flujo.h"
#include "app/plazos.h"
#include "app/senales.h"
#include "comun/log.h"

namespace sellomar::app {

namespace {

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

const DatosDelPaso& TablaDePasos::De(Paso cual) const {
  switch (cual) {
    case Paso::Sobre:
      return sobre;
    case Paso::ValidarSobre:
      return validarSobre;
    case Paso::Certificado:
      return certificado;
    case Paso::Digests:
      return digests;
    case Paso::Cuenta:
      return cuenta;
    case Paso::Firma:
      return firma;
    case Paso::Firmas:
      return firmas;
  }
  return firmas;
}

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
  // leaves its token to close. What it noticed is not written.
  if (pasoDelToken_) {
    if (pasoDelToken_->tarea.Lista()) {
      auto r = pasoDelToken_->tarea.Tomar().apertura;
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
  const DatosDelPaso& datos = pasos_.De(cual);
  Error fin = armar                                 ? armar(e)
              : datos.error == ElError::Envuelto ? Error::Wrap(datos.texto, e)
                                                    : e;
  if (datos.alFallar == AlFallar::Informar) return fin;
  return cancelar(std::string(datos.texto), Fin::PasoFallido, fin);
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
  const Fin fin = corrida_.interrumpido() ? Fin::Senal : Fin::Cancelado;
  cancelar_(fin == Fin::Senal ? conPresupuesto(clienteDeCancelar_) : clienteDeCancelar_,
            *razonDelFin(fin), fin);
}

std::optional<Error> Flujo::porSenal(int senal) {
  if (senal == 0) return std::nullopt;
  log::Logf("señal recibida: {} — cancelando", NombreDeSenal(senal));
  return cancelar(*razonDelFin(Fin::Senal), Fin::Senal, finPorSenal());
}

Error Flujo::cortarPorSenal() {
  log::Logf("señal recibida: {} — cancelando", NombreDeSenal(senalPendiente()));
  return cancelar(*razonDelFin(Fin::Senal), Fin::Senal, finPorSenal());
}

int Flujo::senalPendiente() const { return corrida_.senal ? corrida_.senal() : 0; }

Resultado<> Flujo::Loguear(long documentos) {
  if (auto fin = porSenal(senalPendiente())) return Fallo(*fin);
  std::expected<void, Desenlace> login;
  int intento = 1;
  for (;;) {
    {
      const Abandonable abandonable([this] { abandonar(); });
      login = loopDelPIN(*apertura_->token,
                         dialogoDeToken(apertura_->info, documentos, p_.ServidorHost()),
                         corrida_.interrupcion(), &pin_, &intento);
    }
    if (login || login.error().fin != Fin::TokenDesconectado || !volverAEsperar(login.error(), intento)) break;
  }
  if (login) return {};
  const Desenlace& d = login.error();
  if (d.fin == Fin::Senal) return Fallo(cortarPorSenal());
  return Fallo(cancelar(razonDelFin(d.fin).value_or(d.error.mensaje()), d.fin, d.error));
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
          firmas = firmarDigests(*apertura_->token, digests, progreso, corrida_.interrupcion(),
                                 pin_.empty() ? nullptr : &pin_);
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
