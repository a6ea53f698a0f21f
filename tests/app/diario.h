// The local test server as the app tests use it: over HTTPS with the test
// CA's certificate, and what its storage endpoint was told, in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "servidor/servidor.h"

namespace sellomar::prueba {

// A started server on 127.0.0.1 ("localhost" in its links) over HTTPS; null
// when it could not start (the reason goes to `motivo`).
inline std::unique_ptr<Servidor> ServidorHTTPS(int pendientes, std::string& motivo) {
  Opciones o;
  o.tls = true;
  o.cert = SELLOMAR_TESTCA_DIR "/servidor.pem";
  o.clave = SELLOMAR_TESTCA_DIR "/servidor.key";
  o.pendientes = pendientes;
  auto s = std::make_unique<Servidor>(o);
  if (!s->Iniciar()) {
    motivo = s->MotivoError();
    return nullptr;
  }
  return s;
}

// Makes the retriever answer 404 for an id.
inline void NoEncontrado(Servidor& s, const std::string& id) {
  Falla f;
  f.endpoint = "rt";
  f.id = id;
  f.estado = 404;
  s.AgregarFalla(f);
}

// Each put as "id:word": "CERT:", "SIGS:" or the control word itself.
inline std::vector<std::string> MensajesAlStorage(const Servidor& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Diario()) {
    if (p.endpoint != "st") continue;
    const std::string palabra = p.dat.rfind("CERT:", 0) == 0   ? "CERT:"
                                : p.dat.rfind("SIGS:", 0) == 0 ? "SIGS:"
                                                               : p.dat;
    out.push_back(p.id + ":" + palabra);
  }
  return out;
}

}  // namespace sellomar::prueba
