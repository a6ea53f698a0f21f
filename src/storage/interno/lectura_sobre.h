// Reading the envelope and the manifest from XML and judging their counts.
// Internal to the server exchange.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "comun/bytes.h"
#include "comun/error.h"
#include "storage/sobre.h"

namespace sellomar::storage {

// The longest id a server may hand over (a manifest's session id, a digest
// list's id): each goes back to the server and into messages.
inline constexpr std::size_t kMaxLargoId = 1024;
// The most entries an envelope may bring.
inline constexpr std::size_t kMaxEntradasEnvelope = 64;

// Reads an envelope or a manifest from XML bytes.
Resultado<Envelope> leerEnvelope(std::string_view xml);
Resultado<Manifest> leerManifest(std::string_view xml);
// A mark on the error of an answer that is not Base64, so that callers tell it
// from an XML fault; the message is the decoder's.
extern const Error ErrBase64Invalido;
// The same from the retriever's Base64 answer, which is decoded straight into
// the XML reader and released before the XML is read. A Base64 fault is marked
// ErrBase64Invalido.
Resultado<Envelope> leerEnvelopeB64(std::string&& b64);
Resultado<Manifest> leerManifestB64(std::string&& b64);
// Reading stops at the first entry or item past the limit, so that a
// document piling them up costs nothing; these checks refuse it.
// An envelope with more than kMaxEntradasEnvelope entries.
// (revisarConteos also refuses a manifest id longer than kMaxLargoId.)
Resultado<> revisarEntradas(const Envelope& e);

// The checks of a manifest's counts: at least one item, at most the batch
// limit, and `n` either 0 or the number of items.
Resultado<> revisarConteos(const Manifest& m);

// Base64 in any of four variants: standard or URL-safe alphabet, with or
// without padding; line breaks skipped.
Resultado<Bytes> decodificarB64Tolerante(std::string_view texto);
// The same into `destino`, with no copy of the text on the way.
Resultado<> decodificarB64Tolerante(std::string_view texto, std::string& destino);

}  // namespace sellomar::storage
