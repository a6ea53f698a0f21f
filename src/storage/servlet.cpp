// The servlet operations: fetching the envelope and the manifest, the puts of
// the certificate, the signatures and the control words, and the digest wait.
#include "storage/servlet.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "comun/base64.h"
#include "comun/formato.h"
#include "espera.h"
#include "lectura_sobre.h"
#include "lista_digests.h"

namespace sellomar::storage {
namespace {

// Get, then Base64 with padding (line breaks skipped) decoded into the XML
// reader, then the XML.
template <class Registro>
Resultado<Registro> traerXML(const Cliente& cliente, const std::string& url, const std::string& id,
                             Resultado<Registro> (*leer)(std::string&&),
                             std::string_view prefijoXML) {
  // `id` goes to Get as it is, and a failed get is returned unchanged, without the XML prefix.
  auto r = Get(cliente, url, id);
  if (!r) return Fallo(r.error());
  // The body is moved into the reader, so `r` holds nothing useful afterwards.
  auto registro = leer(std::move(*r));
  if (!registro) {
    // The reader reports both kinds of failure through one error; its cause tells a body that is
    // not Base64 from one that decoded into bad XML. Either way the original error stays wrapped
    // inside.
    if (Is(registro.error(), ErrBase64Invalido)) {
      return Fallo(Error::Wrap("el retriever no devolvió base64 válido", registro.error()));
    }
    return Fallo(Error::Wrap(prefijoXML, registro.error()));
  }
  return registro;
}

// The client for the control words: they are what an interruption asks for,
// so they go out even after one.
Cliente sinInterrupcion(const Cliente& cliente) {
  // The caller's client is const and keeps its interruption check; only this copy, used for a
  // single put, goes without.
  Cliente c = cliente;
  c.reloj.interrumpido = nullptr;
  return c;
}

Error esperaInterrumpida() {
  // The second argument is the cause, which lets callers recognise the interruption with Is
  // instead of by its text.
  return Error("espera de los documentos interrumpida", ErrInterrumpido);
}

}  // namespace

Resultado<Envelope> FetchEnvelope(const Cliente& cliente, const std::string& url,
                                  const std::string& fileid) {
  auto e = traerXML<Envelope>(cliente, url, fileid, &leerEnvelopeB64,
                              "XML malformado en el envelope");
  if (!e) return e;
  // Well-formed XML is not enough: the entries are checked before any caller sees the envelope.
  if (auto r = revisarEntradas(*e); !r) return Fallo(r.error());
  return e;
}

Resultado<Manifest> FetchManifest(const Cliente& cliente, const std::string& url,
                                  const std::string& manifestId) {
  auto m = traerXML<Manifest>(cliente, url, manifestId, &leerManifestB64,
                              "XML malformado en el manifiesto");
  if (!m) return m;
  if (auto r = revisarConteos(*m); !r) return Fallo(r.error());
  return m;
}

Resultado<> PostCert(const Cliente& cliente, const std::string& url, const std::string& id,
                     const Bytes& der) {
  // Stops here, before any exchange, so the server never receives an empty certificate.
  if (der.empty()) return Fallo("el token no devolvió certificado");
  return Put(cliente, url, id, CodificarCert(der));
}

Resultado<> PostFirmas(const Cliente& cliente, const std::string& url, const std::string& id,
                       const std::vector<FirmaItem>& items) {
  // The whole batch is encoded before the put; if that fails, nothing is sent.
  auto texto = CodificarFirmas(items);
  if (!texto) return Fallo(texto.error());
  return Put(cliente, url, id, *texto);
}

Resultado<> PostCancel(const Cliente& cliente, const std::string& url, const std::string& id) {
  return Put(sinInterrupcion(cliente), url, id, "CANCEL");
}

Resultado<> PostBatchStatus(const Cliente& cliente, const std::string& url, const std::string& id,
                            const std::string& palabra) {
  return Put(sinInterrupcion(cliente), url, id, palabra);
}

Resultado<std::vector<DigestItem>> EsperarDigests(const Cliente& cliente, const std::string& url,
                                                  const std::string& id) {
  const Reloj& reloj = cliente.reloj;
  const CalendarioDeEspera& calendario = cliente.espera;
  const auto interrumpido = [&reloj] { return reloj.interrumpido && reloj.interrumpido(); };
  // The deadline is set once, before the first get, so time spent in the gets counts against the
  // limit as well as the pauses.
  const auto fin = reloj.ahora() + calendario.limite;
  auto pausa = calendario.primera;
  // The failure of the latest get, if it failed; it decides which message the timeout gives.
  std::optional<Error> recordado;
  for (;;) {
    if (interrumpido()) return Fallo(esperaInterrumpida());
    auto respuesta = Get(cliente, url, id);
    if (!respuesta) {
      if (Is(respuesta.error(), ErrInterrumpido)) return Fallo(esperaInterrumpida());
      // A failed get does not end the wait: it is kept and the next round tries again.
      recordado = respuesta.error();
    } else {
      auto d = ParsearDigests(std::move(*respuesta));
      // A reply that arrives but cannot be parsed is final, unlike a failed get.
      if (!d) return Fallo(d.error());
      if (!d->pending) return std::move(d->items);
      // The server answered that it is still preparing, so an earlier failure no longer explains a
      // timeout.
      recordado.reset();
    }
    const auto resta = fin - reloj.ahora();
    // Tested after the get, so at least one get is made unless the run is already interrupted,
    // however short the limit.
    if (resta <= std::chrono::nanoseconds::zero()) break;
    // The last pause is cut to what remains: with a pause of 5 s and 2 s left it sleeps 2 s, and
    // one more get follows before the loop ends.
    const auto dormir = std::min<std::chrono::nanoseconds>(pausa, resta);
    reloj.dormir(dormir);
    if (interrumpido()) return Fallo(esperaInterrumpida());
    // The next pause is worked out from the one just slept, within the client's schedule.
    pausa = siguienteEspera(dormir, calendario);
  }
  // Time ran out with the last get failed: the message carries that failure and keeps it as the
  // cause. Otherwise the server was answering but never had the digests ready, which gets the
  // message below.
  if (recordado) {
    return Fallo(Error(
        fmt::format("el servidor no llegó a preparar los documentos en {}: {}",
                    Duracion(calendario.limite), recordado->mensaje()),
        *recordado));
  }
  return Fallo(fmt::format(
      "el servidor está tardando más de lo normal: no preparó los documentos en {}. No se firmó "
      "nada y los números vuelven al circuito — probá de nuevo en un rato",
      Duracion(calendario.limite)));
}

}  // namespace sellomar::storage
