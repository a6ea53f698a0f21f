// A transport that answers from a table instead of the network, and keeps
// every request it saw: for the protocol rules that need no real connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "storage/client.h"

namespace sellomar::storage::prueba_tabla {

struct Fila {
  std::string url;           // the request URL that this row answers
  long estado = 200;
  std::string cuerpo;
  std::string ubicacion;     // the redirect target, when any
  std::optional<std::string> error;  // no answer at all: the transport's error
  int veces = -1;            // how many requests it answers; -1: all
};

class Tabla {
 public:
  void Agregar(Fila f) { filas_.push_back(std::move(f)); }
  // Every request to `url` gets this status and body.
  void Responder(const std::string& url, long estado, std::string cuerpo) {
    Fila f;
    f.url = url;
    f.estado = estado;
    f.cuerpo = std::move(cuerpo);
    Agregar(std::move(f));
  }
  void Redirigir(const std::string& url, long estado, const std::string& hacia, int veces = -1) {
    Fila f;
    f.url = url;
    f.estado = estado;
    f.ubicacion = hacia;
    f.veces = veces;
    Agregar(std::move(f));
  }
  // Requests to `url` get no answer: the transport fails with `error`.
  void Fallar(const std::string& url, std::string error) {
    Fila f;
    f.url = url;
    f.error = std::move(error);
    Agregar(std::move(f));
  }

  // A client of this table: no redirect rule, the usual limits.
  Cliente ClienteDePrueba() {
    Cliente c;
    c.transporte = [this](const PeticionHTTP& p) { return Contestar(p); };
    return c;
  }
  const std::vector<PeticionHTTP>& Vistas() const { return vistas_; }
  void Limpiar() {
    filas_.clear();
    vistas_.clear();
  }

 private:
  Resultado<RespuestaHTTP> Contestar(const PeticionHTTP& p) {
    vistas_.push_back(p);
    for (auto& f : filas_) {
      if (f.url != p.url || f.veces == 0) continue;
      if (f.veces > 0) --f.veces;
      if (f.error) return Fallo(*f.error);
      RespuestaHTTP r;
      r.estado = f.estado;
      r.ubicacion = f.ubicacion;
      // The transport's contract: at most maxCuerpo bytes kept.
      r.cuerpo = f.cuerpo.substr(0, p.maxCuerpo);
      r.excedido = f.cuerpo.size() > p.maxCuerpo;
      return r;
    }
    return Fallo("la tabla no tiene respuesta para " + p.url);
  }

  std::vector<Fila> filas_;
  std::vector<PeticionHTTP> vistas_;
};

// The value of a header, compared by exact name ("" when absent).
inline std::string Header(const PeticionHTTP& p, const std::string& nombre) {
  for (const auto& [n, v] : p.headers) {
    if (n == nombre) return v;
  }
  return "";
}

}  // namespace sellomar::storage::prueba_tabla
