// The transport seam of the servlet client: one HTTP request out, one answer
// back, no redirect followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comun/error.h"
#include "storage/proxy.h"

namespace sellomar::storage {

// One HTTP request as it leaves the client.
struct PeticionHTTP {
  std::string metodo;  // "POST" or "GET"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string cuerpo;
  // When the whole exchange must be over.
  std::chrono::steady_clock::time_point fin;
  // The longest time for connecting and the TLS handshake.
  std::chrono::milliseconds limiteConexion{10'000};
  // The most body bytes kept; one more aborts the reading (excedido).
  std::size_t maxCuerpo = 0;
  // White space before and after the body's other bytes does not count
  // against maxCuerpo (a short answer padded with it is still read whole).
  bool blancosLibres = false;
  // A 404 answer ends the reading at once (its body is not wanted).
  bool cortarEn404 = false;
  // Asked while the exchange is under way (also while it waits for the
  // server); true ends it at once with ErrInterrumpido.
  std::function<bool()> interrumpido;
};

struct RespuestaHTTP {
  long estado = 0;
  std::string cuerpo;      // what arrived, at most maxCuerpo bytes
  bool excedido = false;   // the body was longer than maxCuerpo
  std::string ubicacion;   // the absolute redirect target, when any (its body is never read)
  std::optional<Error> errorLectura;  // the body could not be read whole
};

// 301, 302, 303, 307 and 308: the statuses whose Location may be followed.
inline bool esRedireccion(long estado) {
  return estado == 301 || estado == 302 || estado == 303 || estado == 307 || estado == 308;
}

using Transporte = std::function<Resultado<RespuestaHTTP>(const PeticionHTTP&)>;

// An exchange ended because the caller's interruption callback said so.
extern const Error ErrInterrumpido;

// One HTTP connection pool over libcurl: server certificates verified against
// the system's trust store, or only against `archivoCA` when it is not empty;
// proxies from the environment as curl reads them, or for each request the
// one `proxy` chooses when given; gzip offered and undone. Its one handle is
// made on the first exchange; connections and TLS sessions stay open and are
// reused between exchanges, which take turns on it. Whoever runs the
// exchanges owns it (the run's context, for the program).
class SesionHttp {
 public:
  explicit SesionHttp(std::string archivoCA = {}, ElectorDeProxy proxy = {});
  ~SesionHttp();
  SesionHttp(const SesionHttp&) = delete;
  SesionHttp& operator=(const SesionHttp&) = delete;

  // One request, one answer, no redirect followed.
  Resultado<RespuestaHTTP> Enviar(const PeticionHTTP& peticion);

 private:
  struct Estado;
  std::unique_ptr<Estado> estado_;
};

// A transport over its own session, which lives as long as the transport or
// any copy of it.
Transporte TransporteCurl(std::string archivoCA = {}, ElectorDeProxy proxy = {});

// Stamps the agent's version on every request, then hands it to `base`; with
// no `base` the request goes nowhere and the result is an error.
struct agregaLaVersion {
  Transporte base;
  Resultado<RespuestaHTTP> RoundTrip(PeticionHTTP peticion) const;
};

}  // namespace sellomar::storage
