// One document: signed under the link's session, or that session cancelled.
#include "app/flujos.h"
#include "comun/log.h"

namespace sellomar::app {

namespace {

// What the failure of each step logs and returns; all but the last put's
// cancel the session.
constexpr TablaDePasos kPasosDeUnDocumento = [] {
  TablaDePasos t{};
  t[static_cast<size_t>(Paso::Sobre)] = {"no se pudo consultar el documento",
                                         "no se pudo consultar el documento"};
  t[static_cast<size_t>(Paso::ValidarSobre)] = {"envelope inválido", ""};
  t[static_cast<size_t>(Paso::Certificado)] = {"no se pudo enviar el certificado",
                                               "no se pudo enviar el certificado"};
  t[static_cast<size_t>(Paso::Digests)] = {"el servidor no preparó los documentos", ""};
  t[static_cast<size_t>(Paso::Firma)] = {"falló la firma", ""};
  t[static_cast<size_t>(Paso::Firmas)] = {"", "no se pudo devolver la firma", AlFallar::Informar};
  return t;
}();

}  // namespace

Resultado<> handleSign(const Corrida& corrida, const uri::Params& p) {
  const storage::Cliente& cliente = corrida.cliente;
  log::Logf("fileid={} session={} keystore={}", p.FileID, p.SessionID, p.Keystore);

  // Once the token was found, every failure but the last put's tells the
  // session CANCEL.
  Flujo flujo(corrida, p, kPasosDeUnDocumento, [&](const storage::Cliente& aviso, const std::string&, Fin) {
    (void)storage::PostCancel(aviso, p.StServlet, p.SessionID);
  });

  // Failing step: the server is told / the error returned.
  // Token: nothing / Error::Wrap("token no encontrado", e).
  if (auto r = flujo.AbrirToken(); !r) return r;
  // PIN and login: CANCEL / the PIN loop's end.
  if (auto r = flujo.Loguear(0); !r) return r;
  log::Escribir("Login OK");

  // Envelope: CANCEL / Error::Wrap("no se pudo consultar el documento", e), then the check's
  // error unchanged.
  auto sobre = flujo.Hacer(Paso::Sobre, [&] { return storage::FetchEnvelope(cliente, p.RtServlet, p.FileID); });
  if (!sobre) return Fallo(sobre.error());
  if (auto r = flujo.Hacer(Paso::ValidarSobre, [&] { return sobre->ValidarV2(); }); !r) return r;
  // Certificate: CANCEL / Error::Wrap("no se pudo enviar el certificado", e).
  if (auto r = flujo.EnviarCertificado(); !r) return r;

  // Digests, then signing: CANCEL / their errors unchanged.
  log::Escribir("Esperando a que el servidor prepare el documento...");
  auto digests = flujo.EsperarDigests(p.FileID);
  if (!digests) return Fallo(digests.error());
  auto firmas = flujo.Firmar(*digests, {});
  if (!firmas) return Fallo(firmas.error());

  // Signatures: nothing more / Error::Wrap("no se pudo devolver la firma", e).
  if (auto r = flujo.EnviarFirmas(*firmas); !r) return r;
  log::Escribir("Firma enviada al backend. Cerrando.");
  return {};
}

}  // namespace sellomar::app
