// A batch: one PIN, every document signed and returned in one message, or
// every document's session cancelled.
#include <fmt/format.h>

#include <memory>

#include "app/flujos.h"
#include "comun/log.h"

namespace sellomar::app {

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

  auto manifiesto = storage::FetchManifest(cliente, p.RtServlet, p.Manifest);
  if (!manifiesto) {
    return Fallo(Error::Wrap("no se pudo leer la lista de documentos", manifiesto.error()));
  }
  if (auto r = manifiesto->ValidarV2(); !r) return r;
  const storage::Manifest& m = *manifiesto;
  const long n = static_cast<long>(m.Items.size());
  log::Logf("tanda: {} documentos", n);

  auto apertura = pkcs11::Open("");
  if (!apertura) return Fallo(Error::Wrap("token no encontrado", apertura.error()));
  pkcs11::Token& token = *apertura->token;
  const AlSalir cerrar([&token] { token.Close(); });
  log::Logf("Token detectado: {} ({})", apertura->info.Label, apertura->info.Manufacturer);

  // After login every failure cancels the whole batch, then reports.
  auto cancelarCon = [&](const std::string& razon, const std::string& palabra, Error e) {
    cancelarTandaEntera(cliente, p, m, razon, palabra);
    return Fallo(std::move(e));
  };

  auto login = pedirPINYLoguear(
      token,
      [&](const std::string& razon, const std::string& palabra) {
        cancelarTandaEntera(cliente, p, m, razon, palabra);
      },
      dialogoDeToken(apertura->info, n, p.ServidorHost()));
  if (!login) return login;
  log::Escribir("Login OK — firmando la tanda");

  if (auto r = storage::PostCert(cliente, p.StServlet, p.SessionID, token.CertificateDER()); !r) {
    return cancelarCon("no se pudo enviar el certificado", "BATCH_FAILED",
                       Error::Wrap("no se pudo enviar el certificado", r.error()));
  }

  log::Escribir("tanda: esperando a que el servidor prepare los documentos...");
  auto digests = storage::EsperarDigests(cliente, p.RtServlet, p.Manifest);
  if (!digests) {
    return cancelarCon("el servidor no preparó los documentos", "BATCH_FAILED", digests.error());
  }
  if (static_cast<long>(digests->size()) != n) {
    return cancelarCon(
        "faltan digests", "BATCH_FAILED",
        Error(fmt::format("el manifiesto pedía firmar {} documentos y el servidor mandó {} digests "
                          "— no se firma una tanda incompleta",
                          n, digests->size())));
  }

  std::unique_ptr<ui::Progress> progreso = ui::NewProgress(n);
  const AlSalir cerrarProgreso([&progreso] { progreso->Close(); });

  auto firmas = firmarDigests(token, *digests, [&](long k) { progreso->Update(k, n); });
  if (!firmas) {
    log::Logf("tanda: FALLÓ: {}", firmas.error().mensaje());
    return cancelarCon(
        "falló la firma", "BATCH_FAILED",
        Error(fmt::format("falló la firma de la tanda ({}).\n\nNinguno de los {} quedó firmado y los "
                          "números vuelven al circuito. Podés volver a intentarlo.",
                          firmas.error().mensaje(), n)));
  }

  if (auto r = storage::PostFirmas(cliente, p.StServlet, p.SessionID, *firmas); !r) {
    return cancelarCon("no se pudieron devolver las firmas", "BATCH_FAILED",
                       Error::Wrap("no se pudieron devolver las firmas", r.error()));
  }
  log::Logf("tanda: {} documentos firmados y enviados", n);
  progreso->Close();
  return {};
}

}  // namespace sellomar::app
