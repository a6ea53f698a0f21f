// The link to vsmartcard's virtual reader (vpcd): the TCP connection that is the card being in the
// reader, and its frames.
//
// Each frame is a 2-byte big-endian length and that many bytes. One byte is a
// control (power off, power on, reset, the ATR is asked); more is a command
// APDU, answered with the response APDU.
#pragma once

#include <cstdint>
#include <string>

#include "comun.h"

namespace emulador {

constexpr uint8_t kControlApagar = 0;
constexpr uint8_t kControlEncender = 1;
constexpr uint8_t kControlReiniciar = 2;
constexpr uint8_t kControlAtr = 4;

struct Trama {
  enum class Tipo {
    LectorCerro,  // the reader went away (pcscd stopped); the link is closed
    Cortada,      // the connection broke inside a frame; the link is closed
    Control,      // one byte: datos[0]
    Comando,      // anything else, to be answered
  };
  Tipo tipo;
  Bytes datos;
};

class Enlace {
 public:
  // Gives up when `host` is not an IPv4 address (at the first connection).
  Enlace(std::string host, int puerto);
  ~Enlace();
  Enlace(const Enlace&) = delete;
  Enlace& operator=(const Enlace&) = delete;

  bool Conectado() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Puts the card in the reader; false when vpcd is not listening.
  bool Conectar();

  // Takes the card out of the reader.
  void Cerrar();

  // The next frame; call when Fd() is readable.
  Trama Recibir();

  bool Enviar(const Bytes& datos);

 private:
  std::string host_;
  int puerto_;
  int fd_ = -1;
};

}  // namespace emulador
