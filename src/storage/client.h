// The servlet protocol's client side: one process-wide HTTP client, the get
// and put exchanges, and the envelope and manifest that the retriever answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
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

// The rule that every redirect target must pass before a request is sent to
// it (the app sets the link's endpoint rule at start). Without a rule every
// redirect is refused. A redirect from https to http is refused whatever the
// rule says. An empty function removes the rule.
void FijarReglaDeRedireccion(std::function<bool(const std::string& url)> permitida);

// Test seams. Production never calls them.
// Trust only this CA file instead of the system store; an empty name goes back
// to the system store. Test builds start trusting config::CAdePrueba().
void ConfiarSoloEnCA(const std::string& archivoCA);
// The time limit of one exchange, redirects included (30 s by default).
void FijarLimiteDeTiempo(std::chrono::milliseconds limite);

// ---- The transport, exposed for the tests.

// One HTTP request as it leaves the client.
struct PeticionHTTP {
  std::string metodo;  // "POST" or "GET"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string cuerpo;
  // When the whole exchange must be over.
  std::chrono::steady_clock::time_point fin;
  // The most body bytes kept; one more aborts the reading (excedido).
  std::size_t maxCuerpo = 0;
  // A 404 answer ends the reading at once (its body is not wanted).
  bool cortarEn404 = false;
};

struct RespuestaHTTP {
  long estado = 0;
  std::string cuerpo;      // what arrived, at most maxCuerpo bytes
  bool excedido = false;   // the body was longer than maxCuerpo
  std::string ubicacion;   // the absolute redirect target, when any
  std::optional<Error> errorLectura;  // the body could not be read whole
};

using Transporte = std::function<Resultado<RespuestaHTTP>(const PeticionHTTP&)>;

// Stamps the agent's version on every request, then hands it to `base` (or,
// when absent, to the default HTTP transport).
struct agregaLaVersion {
  Transporte base;
  Resultado<RespuestaHTTP> RoundTrip(PeticionHTTP peticion) const;
};

// The form in name order, each name and value escaped ("a b" -> "a+b").
std::string codificarFormulario(std::vector<std::pair<std::string, std::string>> campos);
// Value of a URL query: "%XX" gives the byte and "+" a space; nullopt when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> desescaparValor(std::string_view s);
// Reads an envelope or a manifest from XML bytes.
Resultado<Envelope> leerEnvelope(std::string_view xml);
Resultado<Manifest> leerManifest(std::string_view xml);

}  // namespace sellomar::storage
