// The servlet protocol's client: one value per run carrying the transport, the
// redirect rule, the time limits and the clock, and the get and put exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "comun/error.h"
#include "comun/reloj.h"
#include "storage/transporte.h"

namespace sellomar::storage {

// The digest wait goes by the run's clock: an exchange under way ends at once
// with ErrInterrumpido when its `interrumpido` turns true, and the wait gives
// up (checked before each get and after each pause).
using sellomar::Reloj;

// The digest wait's schedule: the first get at once, then a pause that starts
// at `primera` and grows by `crecimiento` (times num/den, rounded down to the
// nanosecond) up to `maxima`, until `limite` has passed.
struct CalendarioDeEspera {
  std::chrono::nanoseconds limite = std::chrono::seconds(120);
  std::chrono::nanoseconds primera = std::chrono::milliseconds(500);
  std::chrono::nanoseconds maxima = std::chrono::seconds(2);
  struct {
    long long num = 3;
    long long den = 2;
  } crecimiento;
};

// Whether a redirect may lead to this absolute URL.
using ReglaDeRedireccion = std::function<bool(const std::string& url)>;

inline constexpr std::chrono::milliseconds kLimiteIntercambio{30'000};
inline constexpr std::chrono::milliseconds kLimiteConexion{10'000};

// The longest answer to a put that is read: the protocol expects "OK".
inline constexpr std::size_t kMaxRespuestaPut = 4096;

struct Cliente {
  // Carries each request; every request reaches it through agregaLaVersion.
  // No default: whoever builds the client says which transport (and so which
  // session) carries its requests.
  Transporte transporte;
  // Every redirect target must pass it before a request is sent there; when
  // empty every redirect is refused. A redirect from https to http is refused
  // whatever the rule says.
  ReglaDeRedireccion reglaRedireccion;
  // One exchange, redirects included; and connecting with its TLS handshake.
  std::chrono::milliseconds limiteIntercambio = kLimiteIntercambio;
  std::chrono::milliseconds limiteConexion = kLimiteConexion;
  Reloj reloj = Reloj::DelSistema();
  CalendarioDeEspera espera;
};

// Delivers `dat` for `id` to the endpoint; no error means the server said OK.
Resultado<> Put(const Cliente& cliente, const std::string& url, const std::string& id,
                const std::string& dat);
// The answer for `id`, trimmed.
Resultado<std::string> Get(const Cliente& cliente, const std::string& url, const std::string& id);

}  // namespace sellomar::storage
