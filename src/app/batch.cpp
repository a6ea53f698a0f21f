// A batch: one PIN, every document signed and returned in one message, or
// every document's session cancelled.
#include <fmt/format.h>

#include <memory>

#include "app/flujos.h"
#include "app/senales.h"
#include "comun/log.h"

namespace sellomar::app {

namespace {

// Every failure cancels the whole batch.
constexpr TablaDePasos kPasosDeLaTanda{
    .certificado = {.texto = "no se pudo enviar el certificado", .error = ElError::Envuelto},
    .digests = {.texto = "el servidor no preparó los documentos"},
    .cuenta = {.texto = "faltan digests"},
    .firma = {.texto = "falló la firma"},
    .firmas = {.texto = "no se pudieron devolver las firmas", .error = ElError::Envuelto},
};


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
  // Its answer changes nothing; one that could not be sent is only logged.
  if (auto r = storage::PostBatchStatus(cliente, p.StServlet, p.SessionID, palabra); !r) {
    log::Logf("tanda: no se pudo enviar {} para {}: {}", palabra, p.SessionID, r.error().mensaje());
  }
}

Resultado<> handleBatch(const Corrida& corrida, const uri::Params& p) {
  const storage::Cliente& cliente = corrida.cliente;
  log::Logf("tanda: manifiesto={} id={}", p.Manifest, p.SessionID);

  // Once the token was found, every failure cancels each document's session,
  // then marks the batch.
  std::optional<storage::Manifest> manifiesto;
  Flujo flujo(corrida, p, kPasosDeLaTanda,
              [&](const storage::Cliente& aviso, const std::string& razon, Fin fin) {
                cancelarTandaEntera(aviso, p, *manifiesto, razon, PalabraDeLaTanda(fin));
              });
  // The token is opened while the manifest is read; its lines follow the
  // manifest's, and a manifest that fails leaves it unused (closed once).
  flujo.EmpezarToken();

  // Before the token: the server is told nothing.
  auto leido = storage::FetchManifest(cliente, p.RtServlet, p.Manifest);
  if (!leido) {
    Error e = Error::Wrap("no se pudo leer la lista de documentos", leido.error());
    // Cut short by a signal: no notice waits for a click.
    if (corrida.interrumpido()) e = e.Marcado(ErrSenal);
    return Fallo(e);
  }
  if (auto r = leido->ValidarV2(); !r) return r;
  manifiesto = std::move(*leido);
  const storage::Manifest& m = *manifiesto;
  const long n = static_cast<long>(m.Items.size());
  log::Logf("tanda: {} documentos", n);

  if (auto r = flujo.AbrirToken(); !r) return r;
  if (auto r = flujo.Loguear(n); !r) return r;
  log::Escribir("Login OK — firmando la tanda");

  if (auto r = flujo.EnviarCertificado(); !r) return r;

  log::Escribir("tanda: esperando a que el servidor prepare los documentos...");
  auto digests = flujo.EsperarDigests(p.Manifest);
  if (!digests) return Fallo(digests.error());
  auto completos = [&]() -> Resultado<> {
    if (static_cast<long>(digests->size()) == n) return {};
    return Fallo(fmt::format(
        "el manifiesto pedía firmar {} documentos y el servidor mandó {} digests — no se firma una "
        "tanda incompleta",
        n, digests->size()));
  };
  if (auto r = flujo.Hacer(Paso::Cuenta, completos); !r) return r;

  // The progress reporter is closed before the token, on every way out.
  std::unique_ptr<ui::Progress> progreso = ui::NewProgress(n);
  const AlSalir cerrarProgreso([&progreso] { progreso->Close(); });

  auto firmas = flujo.Firmar(*digests, [&](long k) { progreso->Update(k); }, [n](const Error& e) {
    log::Logf("tanda: FALLÓ: {}", e.mensaje());
    return Error(fmt::format(
        "falló la firma de la tanda ({}).\n\nNinguno de los {} quedó firmado y los números vuelven "
        "al circuito. Podés volver a intentarlo.",
        e.mensaje(), n));
  });
  if (!firmas) return Fallo(firmas.error());

  if (auto r = flujo.EnviarFirmas(*firmas); !r) return r;
  log::Logf("tanda: {} documentos firmados y enviados", n);
  progreso->Close();
  return {};
}

}  // namespace sellomar::app
