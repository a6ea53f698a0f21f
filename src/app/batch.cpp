// A batch: one PIN, every document signed and returned in one message, or
// every document's session cancelled.
#include <fmt/format.h>

#include <memory>

#include "app/flujos.h"
#include "comun/log.h"

namespace sellomar::app {

namespace {

// The batch session's word when the batch stops: the user's own decision
// (cancel, or the PIN attempts used up, or a signal) or a failure.
std::string palabraDeLaTanda(const Error& fin) {
  if (Is(fin, ui::ErrCancelado) || Is(fin, ErrMaximoDeIntentos)) return "BATCH_CANCEL";
  return "BATCH_FAILED";
}

}  // namespace

void cancelarTandaEntera(const storage::Cliente& cliente, const uri::Params& p,
                         const storage::Manifest& m, const std::string& razon,
                         const std::string& palabra) {
  log::Logf("tanda: cancelando las {} sesiones ({})", m.Items.size(), razon);
  for (const auto& item : m.Items) {
    if (auto r = storage::PostCancel(cliente, p.StServlet, item.SessionID); !r) {
      log::Logf("tanda: no se pudo cancelar {}: {}", item.SessionID, r.error().mensaje());
    }
  }
  (void)storage::PostBatchStatus(cliente, p.StServlet, p.SessionID, palabra);
}

Resultado<> handleBatch(const Corrida& corrida, const uri::Params& p) {
  const storage::Cliente& cliente = corrida.cliente;
  log::Logf("tanda: manifiesto={} id={}", p.Manifest, p.SessionID);

  // Before the token: the server is told nothing.
  auto manifiesto = storage::FetchManifest(cliente, p.RtServlet, p.Manifest);
  if (!manifiesto) {
    return Fallo(Error::Wrap("no se pudo leer la lista de documentos", manifiesto.error()));
  }
  if (auto r = manifiesto->ValidarV2(); !r) return r;
  const storage::Manifest& m = *manifiesto;
  const long n = static_cast<long>(m.Items.size());
  log::Logf("tanda: {} documentos", n);

  // Once the token was found, every failure cancels each document's session,
  // then marks the batch.
  Flujo flujo(corrida, p, [&](const std::string& razon, const Error& fin) {
    cancelarTandaEntera(cliente, p, m, razon, palabraDeLaTanda(fin));
  });

  // Failing step: the reason logged / the error returned.
  // Token: nothing told / Error::Wrap("token no encontrado", e).
  if (auto r = flujo.AbrirToken(); !r) return r;
  // PIN and login: the PIN loop's reason / its end.
  if (auto r = flujo.Loguear(n); !r) return r;
  log::Escribir("Login OK — firmando la tanda");

  // Certificate: "no se pudo enviar el certificado" /
  // Error::Wrap("no se pudo enviar el certificado", e).
  if (auto r = flujo.EnviarCertificado(); !r) return r;

  // Digests: "el servidor no preparó los documentos" / the wait's error unchanged.
  log::Escribir("tanda: esperando a que el servidor prepare los documentos...");
  auto digests = flujo.EsperarDigests(p.Manifest);
  if (!digests) return Fallo(digests.error());
  // Count: "faltan digests" / both counts.
  auto completos = [&]() -> Resultado<> {
    if (static_cast<long>(digests->size()) == n) return {};
    return Fallo(fmt::format(
        "el manifiesto pedía firmar {} documentos y el servidor mandó {} digests — no se firma una "
        "tanda incompleta",
        n, digests->size()));
  };
  if (auto r = flujo.Paso("faltan digests", completos, Flujo::Igual); !r) return r;

  // The progress reporter is closed before the token, on every way out.
  std::unique_ptr<ui::Progress> progreso = ui::NewProgress(n);
  const AlSalir cerrarProgreso([&progreso] { progreso->Close(); });

  // Signing: "falló la firma" / a new error that names the cause and the count.
  auto firmas = flujo.Firmar(*digests, [&](long k) { progreso->Update(k, n); }, [n](const Error& e) {
    log::Logf("tanda: FALLÓ: {}", e.mensaje());
    return Error(fmt::format(
        "falló la firma de la tanda ({}).\n\nNinguno de los {} quedó firmado y los números vuelven "
        "al circuito. Podés volver a intentarlo.",
        e.mensaje(), n));
  });
  if (!firmas) return Fallo(firmas.error());

  // Signatures: "no se pudieron devolver las firmas" /
  // Error::Wrap("no se pudieron devolver las firmas", e).
  if (auto r = flujo.EnviarFirmas(*firmas, "no se pudieron devolver las firmas",
                                  "no se pudieron devolver las firmas");
      !r) {
    return r;
  }
  log::Logf("tanda: {} documentos firmados y enviados", n);
  progreso->Close();
  return {};
}

}  // namespace sellomar::app
