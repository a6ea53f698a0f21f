// The envelope and the manifest that the retriever answers: the records, how
// they are read from XML and how they are judged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/bytes.h"
#include "comun/error.h"

namespace sellomar::storage {

struct EnvelopeEntry {
  std::string K;
  std::string V;
};

struct Envelope {
  std::string Version;
  std::vector<EnvelopeEntry> Entries;

  // The unescaped value of the first entry with key `clave`, and whether found.
  std::pair<std::string, bool> Get(std::string_view clave) const;
  Resultado<> ValidarV2() const;
};

struct ManifestItem {
  std::string FileID;
  std::string SessionID;
};

struct Manifest {
  std::string Version;
  long long Count = 0;
  std::vector<ManifestItem> Items;

  Resultado<> ValidarV2() const;
};

extern const Error ErrServidorNoSoporta;

// The longest id a server may hand over (a manifest's session id, a digest
// list's id): each goes back to the server and into messages.
inline constexpr std::size_t kMaxLargoId = 1024;
// The most entries an envelope may bring.
inline constexpr std::size_t kMaxEntradasEnvelope = 64;

// Reads an envelope or a manifest from XML bytes.
Resultado<Envelope> leerEnvelope(std::string_view xml);
Resultado<Manifest> leerManifest(std::string_view xml);
// The same from the retriever's Base64 answer, which is decoded straight into
// the XML reader and released before the XML is read. `errorBase64` tells a
// Base64 fault from an XML one.
Resultado<Envelope> leerEnvelopeB64(std::string&& b64, bool& errorBase64);
Resultado<Manifest> leerManifestB64(std::string&& b64, bool& errorBase64);
// Reading stops at the first entry or item past the limit, so that a
// document piling them up costs nothing; these checks refuse it.
// An envelope with more than kMaxEntradasEnvelope entries.
// (revisarConteos also refuses a manifest id longer than kMaxLargoId.)
Resultado<> revisarEntradas(const Envelope& e);

// The checks of a manifest's counts: at least one item, at most the batch
// limit, and `n` either 0 or the number of items.
Resultado<> revisarConteos(const Manifest& m);

Resultado<Bytes> decodificarB64Tolerante(std::string_view texto);
// The same into `destino`, with no copy of the text on the way.
Resultado<> decodificarB64Tolerante(std::string_view texto, std::string& destino);

}  // namespace sellomar::storage
