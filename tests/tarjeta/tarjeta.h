// The PIV application (NIST SP 800-73-4): what the card holds and how it answers each command.
#pragma once

#include <string>

#include "apdu.h"
#include "claves.h"
#include "comun.h"
#include "registro.h"

namespace emulador {

struct AjustesDeTarjeta {
  Ranura r9a, r9c;  // PIV authentication, digital signature
  std::string pin = "123456", puk = "12345678";
  int intentos = 3, intentosPuk = 3;
  Bytes guid;
  // What a command that needs the PIN gets once it is blocked.
  uint16_t respuestaBloqueada = 0;
};

class Tarjeta {
 public:
  // The answer to reset.
  static const Bytes kAtr;

  Tarjeta(AjustesDeTarjeta ajustes, Registro& registro);

  // Power off, power on, reset: the security state is lost.
  void Reiniciar();

  // The response APDU (data and status word) to `a`, taken at `t0`, logged.
  Bytes Responder(double t0, const Apdu& a, Clase clase);

  // Whether part of the last answer still waits for GET RESPONSE.
  bool QuedaRespuesta() const { return !pendiente_.empty(); }

 private:
  using Manejador = uint16_t (Tarjeta::*)(const Apdu&, Bytes&);
  struct Instruccion {
    uint8_t ins;
    Manejador manejar;
    bool encadenable;  // takes command chaining
  };
  static const Instruccion kInstrucciones[];

  uint16_t ejecutar(const Apdu& a, Bytes& out);
  uint16_t select(const Apdu& a, Bytes& out);
  uint16_t getData(const Apdu& a, Bytes& out);
  uint16_t getResponse(const Apdu& a, Bytes& out);
  uint16_t verify(const Apdu& a, Bytes& out);
  uint16_t resetearContador(const Apdu& a, Bytes& out);
  uint16_t cambiarPin(const Apdu& a, Bytes& out);
  uint16_t generalAuthenticate(const Apdu& a, Bytes& out);

  AjustesDeTarjeta c_;
  Registro& registro_;
  int intentos_, intentosPuk_;
  bool verificado_ = false, pinParaFirmar_ = false;
  Bytes pendiente_;  // the rest of a long answer
  Bytes cadena_;     // the pieces of a chained GENERAL AUTHENTICATE
  bool cadenaActiva_ = false;
  uint8_t p1Cadena_ = 0, p2Cadena_ = 0;
  std::string detalle_;  // what the log line says of the object or key
};

}  // namespace emulador
