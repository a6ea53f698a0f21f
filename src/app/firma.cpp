// One document: signed under the link's session, or that session cancelled.
#include "app/flujos.h"
#include "comun/log.h"

namespace sellomar::app {

namespace {

// All but the last put's failure cancel the session.
constexpr TablaDePasos kPasosDeUnDocumento{
    .sobre = {.texto = "no se pudo consultar el documento", .error = ElError::Envuelto},
    .validarSobre = {.texto = "envelope inválido"},
    .certificado = {.texto = "no se pudo enviar el certificado", .error = ElError::Envuelto},
    .digests = {.texto = "el servidor no preparó los documentos"},
    .firma = {.texto = "falló la firma"},
    .firmas = {.texto = "no se pudo devolver la firma",
               .error = ElError::Envuelto,
               .alFallar = AlFallar::Informar},
};


}  // namespace

Resultado<> handleSign(const Corrida& corrida, const uri::Params& p) {
  const storage::Cliente& cliente = corrida.cliente;
  log::Logf("fileid={} session={} keystore={}", p.FileID, p.SessionID, p.Keystore);

  // Once the token was found, every failure but the last put's tells the
  // session CANCEL.
  Flujo flujo(corrida, p, kPasosDeUnDocumento, [&](const storage::Cliente& aviso, const std::string&, Fin) {
    (void)storage::PostCancel(aviso, p.StServlet, p.SessionID);
  });

  if (auto r = flujo.AbrirToken(); !r) return r;
  if (auto r = flujo.Loguear(0); !r) return r;
  log::Escribir("Login OK");

  auto sobre = flujo.Hacer(Paso::Sobre, [&] { return storage::FetchEnvelope(cliente, p.RtServlet, p.FileID); });
  if (!sobre) return Fallo(sobre.error());
  if (auto r = flujo.Hacer(Paso::ValidarSobre, [&] { return sobre->ValidarV2(); }); !r) return r;
  if (auto r = flujo.EnviarCertificado(); !r) return r;

  log::Escribir("Esperando a que el servidor prepare el documento...");
  auto digests = flujo.EsperarDigests(p.FileID);
  if (!digests) return Fallo(digests.error());
  auto firmas = flujo.Firmar(*digests, {});
  if (!firmas) return Fallo(firmas.error());

  if (auto r = flujo.EnviarFirmas(*firmas); !r) return r;
  log::Escribir("Firma enviada al backend. Cerrando.");
  return {};
}

}  // namespace sellomar::app
