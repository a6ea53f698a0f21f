// Signing a list of digests on the token, all or nothing.
#include <fmt/format.h>

#include "app/flujos.h"
#include "app/interno/flujo.h"
#include "app/senales.h"
#include "comun/base64.h"
#include "comun/log.h"

namespace sellomar::app {

// Keeps the failure as the cause but swaps its text for the general disconnection message, so the
// caller logs the detail first.
Error desconectado(const Error& causa) {
  return Error(pkcs11::ErrTokenDesconectado.mensaje(), causa);
}

// Returns one signature per digest, in the same order; any failure or signal drops those already
// made. An empty list succeeds with an empty result. A null pin takes the signer that is given
// none.
Resultado<std::vector<storage::FirmaItem>> firmarDigests(
    pkcs11::Token& token, const std::vector<storage::DigestItem>& digests,
    const std::function<void(long)>& progreso, const ui::Interrupcion& interrumpido,
    const Secreto* pin) {
  const pkcs11::Signer signer = pin != nullptr ? token.GetSigner(*pin) : token.GetSigner();
  std::vector<storage::FirmaItem> firmas;
  firmas.reserve(digests.size());
  long k = 0;
  for (const auto& item : digests) {
    // A signal stops the batch between two signatures.
    if (interrumpido && interrumpido()) return Fallo(finPorSenal());
    // Counted from 1 and reported before signing: if the second of three fails, progreso has
    // received 1 and 2.
    ++k;
    if (progreso) progreso(k);
    auto digest = item.Digest();
    if (!digest) return Fallo(digest.error());
    auto firma = signer.Sign(*digest);
    // Written before the result is checked, so a failed signature's notes reach the log too.
    escribirNotas(token.TomarNotas());
    if (firma) {
      // Nothing leaves that the certificate sent with it would not verify.
      if (auto v = pkcs11::VerificarFirma(token.CertificateDER(), *digest, *firma); !v) firma = Fallo(v.error());
    }
    if (!firma && Is(firma.error(), pkcs11::ErrTokenDesconectado)) {
      log::Logf("el token no pudo firmar el documento {}: {}", item.ID, firma.error().mensaje());
      return Fallo(desconectado(firma.error()));
    }
    // A signature that failed verification also ends here, under its document's ID.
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

}  // namespace sellomar::app
