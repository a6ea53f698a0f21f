// The servlet protocol's client: one value per run carrying the transport, the
// redirect rule, the time limits and the clock, and the get and put exchanges.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "comun/error.h"
#include "storage/transporte.h"

namespace sellomar::storage {

// The clock and the sleep of the digest wait.
struct Reloj {
  std::function<std::chrono::steady_clock::time_point()> ahora;
  std::function<void(std::chrono::nanoseconds)> dormir;
  // When set and true, the wait gives up at once (checked after each pause,
  // which may end early).
  std::function<bool()> interrumpido;

  // The monotonic clock and a real sleep.
  static Reloj DelSistema();
};

// Whether a redirect may lead to this absolute URL.
using ReglaDeRedireccion = std::function<bool(const std::string& url)>;

inline constexpr std::chrono::milliseconds kLimiteIntercambio{30'000};
inline constexpr std::chrono::milliseconds kLimiteConexion{10'000};

struct Cliente {
  // Carries each request; every request reaches it through agregaLaVersion.
  Transporte transporte = TransporteCurl();
  // Every redirect target must pass it before a request is sent there; when
  // empty every redirect is refused. A redirect from https to http is refused
  // whatever the rule says.
  ReglaDeRedireccion reglaRedireccion;
  // One exchange, redirects included; and connecting with its TLS handshake.
  std::chrono::milliseconds limiteIntercambio = kLimiteIntercambio;
  std::chrono::milliseconds limiteConexion = kLimiteConexion;
  Reloj reloj = Reloj::DelSistema();
};

// Delivers `dat` for `id` to the endpoint; no error means the server said OK.
Resultado<> Put(const Cliente& cliente, const std::string& url, const std::string& id,
                const std::string& dat);
// The answer for `id`, trimmed.
Resultado<std::string> Get(const Cliente& cliente, const std::string& url, const std::string& id);

// The form in name order, each name and value escaped ("a b" -> "a+b").
std::string codificarFormulario(std::vector<std::pair<std::string, std::string>> campos);

}  // namespace sellomar::storage
