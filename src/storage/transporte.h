// The transport seam of the servlet client: one HTTP request out, one answer
// back, no redirect followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comun/error.h"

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

// 301, 302, 303, 307 and 308: the statuses whose Location may be followed.
inline bool esRedireccion(long estado) {
  return estado == 301 || estado == 302 || estado == 303 || estado == 307 || estado == 308;
}

using Transporte = std::function<Resultado<RespuestaHTTP>(const PeticionHTTP&)>;

// The platform's transport over libcurl: server certificates verified against
// the system's trust store, or only against `archivoCA` when it is not empty;
// proxies from the environment; gzip offered and undone. The connections (one
// handle for the process, created on the first exchange) stay open and are
// reused between exchanges.
Transporte TransporteCurl(std::string archivoCA = {});

// Stamps the agent's version on every request, then hands it to `base` (or,
// when absent, to the curl transport over the system store).
struct agregaLaVersion {
  Transporte base;
  Resultado<RespuestaHTTP> RoundTrip(PeticionHTTP peticion) const;
};

}  // namespace sellomar::storage
