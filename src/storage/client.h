// The servlet protocol's client side: one process-wide HTTP client, the get
// and put exchanges, and the envelope and manifest that the retriever answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/bytes.h"
#include "comun/error.h"

namespace sellomar::storage {

// Delivers `dat` for `id` to the endpoint; no error means the server said OK.
Resultado<> Put(const std::string& url, const std::string& id, const std::string& dat);
// The answer for `id`, trimmed.
Resultado<std::string> Get(const std::string& url, const std::string& id);

struct EnvelopeEntry {
  std::string K;
  std::string V;
};

struct Envelope {
  std::string XMLName;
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
  std::string XMLName;
  std::string Version;
  long long Count = 0;
  std::vector<ManifestItem> Items;

  Resultado<> ValidarV2() const;
};

extern const Error ErrServidorNoSoporta;

Resultado<Envelope> FetchEnvelope(const std::string& url, const std::string& fileid);
Resultado<Manifest> FetchManifest(const std::string& url, const std::string& manifestId);

Resultado<Bytes> decodificarB64Tolerante(std::string_view texto);

// Test seams. Production never calls them.
// Trust only this CA file instead of the system store.
void ConfiarSoloEnCA(const std::string& archivoCA);
// The time limit of one exchange (30 s by default).
void FijarLimiteDeTiempo(std::chrono::milliseconds limite);

}  // namespace sellomar::storage
