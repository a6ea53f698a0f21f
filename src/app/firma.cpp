// One document: signed under the link's session, or that session cancelled.
#include "app/flujos.h"
#include "comun/log.h"

namespace sellomar::app {

Resultado<> handleSign(const Corrida& corrida, const uri::Params& p) {
  const storage::Cliente& cliente = corrida.cliente;
  log::Logf("fileid={} session={} keystore={}", p.FileID, p.SessionID, p.Keystore);

  // Once the token was found, every failure but the last put's tells the
  // session CANCEL.
  Flujo flujo(corrida, p, [&](const std::string&, const Error&) {
    (void)storage::PostCancel(cliente, p.StServlet, p.SessionID);
  });

  // Failing step: the server is told / the error returned.
  // Token: nothing / Error::Wrap("token no encontrado", e).
  if (auto r = flujo.AbrirToken(); !r) return r;
  // PIN and login: CANCEL / the PIN loop's end.
  if (auto r = flujo.Loguear(0); !r) return r;
  log::Escribir("Login OK");

  // Envelope: CANCEL / Error::Wrap("no se pudo consultar el documento", e), then the check's
  // error unchanged.
  auto sobre = flujo.Paso(
      "no se pudo consultar el documento",
      [&] { return storage::FetchEnvelope(cliente, p.RtServlet, p.FileID); },
      Flujo::Prefijo("no se pudo consultar el documento"));
  if (!sobre) return Fallo(sobre.error());
  if (auto r = flujo.Paso("envelope inválido", [&] { return sobre->ValidarV2(); }, Flujo::Igual); !r) {
    return r;
  }
  // Certificate: CANCEL / Error::Wrap("no se pudo enviar el certificado", e).
  if (auto r = flujo.EnviarCertificado(); !r) return r;

  // Digests, then signing: CANCEL / their errors unchanged.
  log::Escribir("Esperando a que el servidor prepare el documento...");
  auto digests = flujo.EsperarDigests(p.FileID);
  if (!digests) return Fallo(digests.error());
  auto firmas = flujo.Firmar(*digests, {}, Flujo::Igual);
  if (!firmas) return Fallo(firmas.error());

  // Signatures: nothing more / Error::Wrap("no se pudo devolver la firma", e).
  if (auto r = flujo.EnviarFirmas(*firmas, std::nullopt, "no se pudo devolver la firma"); !r) return r;
  log::Escribir("Firma enviada al backend. Cerrando.");
  return {};
}

}  // namespace sellomar::app
