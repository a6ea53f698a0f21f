// One document: PIN loop, digest signing and the single-document flow.
#include <fmt/format.h>

#include "app/flujos.h"
#include "comun/base64.h"
#include "comun/log.h"

namespace sellomar::app {

ui::PINDialogInfo dialogoDeToken(const pkcs11::TokenInfo& token, long documentos,
                                 const std::string& servidor) {
  ui::PINDialogInfo info;
  info.Label = token.Label;
  info.Manufacturer = token.Manufacturer;
  info.Subject = token.Subject;
  info.SerialNumber = token.SerialNumber;
  info.ValidUntil = token.ValidUntil;
  info.Retry = false;
  info.Documentos = documentos;
  info.Servidor = servidor;
  return info;
}

Resultado<> pedirPINYLoguear(pkcs11::Token& token, const CancelCallback& cancelar,
                             ui::PINDialogInfo info) {
  for (int intento = 1;; ++intento) {
    if (intento > kMaxIntentosPIN) {
      cancelar("máximo de intentos", "BATCH_CANCEL");
      return Fallo("máximo de intentos alcanzado");
    }
    auto pin = ui::ShowPINDialog(info);
    if (!pin) {
      // The dialog fails only when the user cancels.
      cancelar("cancelado en el PIN", "BATCH_CANCEL");
      return Fallo("el usuario canceló la firma");
    }
    auto login = token.Login(pin->ver());
    pin->Borrar();
    if (login) return {};

    log::Logf("Login intento {}: {}", intento, login.error().mensaje());
    if (Is(login.error(), pkcs11::ErrTokenBloqueado)) {
      cancelar("token bloqueado", "BATCH_FAILED");
      return Fallo("token bloqueado — demasiados PINs incorrectos");
    }
    info.Retry = true;
  }
}

Resultado<std::vector<storage::FirmaItem>> firmarDigests(
    pkcs11::Token& token, const std::vector<storage::DigestItem>& digests,
    const std::function<void(long)>& progreso) {
  const pkcs11::Signer signer = token.GetSigner();
  std::vector<storage::FirmaItem> firmas;
  firmas.reserve(digests.size());
  long k = 0;
  for (const auto& item : digests) {
    ++k;
    if (progreso) progreso(k);
    auto digest = item.Digest();
    if (!digest) return Fallo(digest.error());
    auto firma = signer.Sign(*digest);
    if (!firma) {
      return Fallo(Error::Envolver(fmt::format("el token no pudo firmar el documento {}: {}",
                                               item.ID, firma.error().mensaje()),
                                   firma.error()));
    }
    firmas.push_back({item.ID, base64::Codificar(*firma, base64::Alfabeto::Estandar, true)});
  }
  log::Logf("{} documento(s) firmado(s) por el token", firmas.size());
  return firmas;
}

Resultado<> handleSign(const Corrida& corrida, const uri::Params& p) {
  const storage::Cliente& cliente = corrida.cliente;
  log::Logf("fileid={} session={} keystore={}", p.FileID, p.SessionID, p.Keystore);

  auto apertura = pkcs11::Open("");
  if (!apertura) return Fallo(Error::Wrap("token no encontrado", apertura.error()));
  pkcs11::Token& token = *apertura->token;
  const AlSalir cerrar([&token] { token.Close(); });
  log::Logf("Token detectado: {} ({})", apertura->info.Label, apertura->info.Manufacturer);

  // From here on every failure but the last put tells the server CANCEL.
  auto enviarCancel = [&] { (void)storage::PostCancel(cliente, p.StServlet, p.SessionID); };
  auto cancelarCon = [&](Error e) {
    enviarCancel();
    return Fallo(std::move(e));
  };

  auto login = pedirPINYLoguear(
      token, [&](const std::string&, const std::string&) { enviarCancel(); },
      dialogoDeToken(apertura->info, 0, p.ServidorHost()));
  if (!login) return login;
  log::Escribir("Login OK");

  auto envelope = storage::FetchEnvelope(cliente, p.RtServlet, p.FileID);
  if (!envelope) return cancelarCon(Error::Wrap("no se pudo consultar el documento", envelope.error()));
  if (auto r = envelope->ValidarV2(); !r) return cancelarCon(r.error());

  if (auto r = storage::PostCert(cliente, p.StServlet, p.SessionID, token.CertificateDER()); !r) {
    return cancelarCon(Error::Wrap("no se pudo enviar el certificado", r.error()));
  }

  log::Escribir("Esperando a que el servidor prepare el documento...");
  auto digests = storage::EsperarDigests(cliente, p.RtServlet, p.FileID);
  if (!digests) return cancelarCon(digests.error());

  auto firmas = firmarDigests(token, *digests, {});
  if (!firmas) return cancelarCon(firmas.error());

  if (auto r = storage::PostFirmas(cliente, p.StServlet, p.SessionID, *firmas); !r) {
    return Fallo(Error::Wrap("no se pudo devolver la firma", r.error()));
  }
  log::Escribir("Firma enviada al backend. Cerrando.");
  return {};
}

}  // namespace sellomar::app
