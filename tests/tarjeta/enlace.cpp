// The link to vsmartcard's virtual reader (vpcd): the TCP connection that is the card being in the
// reader, and its frames.
#include "enlace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emulador {
namespace {

bool leerTodo(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool escribirTodo(int fd, const Bytes& m) {
  size_t hecho = 0;
  while (hecho < m.size()) {
    const ssize_t w = write(fd, m.data() + hecho, m.size() - hecho);
    if (w <= 0) return false;
    hecho += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Enlace::Enlace(std::string host, int puerto) : host_(std::move(host)), puerto_(puerto) {
  // A reader that went away shows up as a failed write, not a signal.
  (void)signal(SIGPIPE, SIG_IGN);
}

Enlace::~Enlace() { Cerrar(); }

bool Enlace::Conectar() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(static_cast<uint16_t>(puerto_));
  if (inet_pton(AF_INET, host_.c_str(), &dir.sin_addr) != 1) Morir("dirección inválida: " + host_);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    close(fd);
    return false;
  }
  // Each answer goes out at once: vpcd waits for it.
  const int uno = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  fd_ = fd;
  return true;
}

void Enlace::Cerrar() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

Trama Enlace::Recibir() {
  uint8_t largo[2];
  if (!leerTodo(fd_, largo, 2)) {
    Cerrar();
    return {Trama::Tipo::LectorCerro, {}};
  }
  Bytes m(static_cast<size_t>(largo[0]) << 8 | largo[1]);
  if (!leerTodo(fd_, m.data(), m.size())) {
    Cerrar();
    return {Trama::Tipo::Cortada, {}};
  }
  const auto tipo = m.size() == 1 ? Trama::Tipo::Control : Trama::Tipo::Comando;
  return {tipo, std::move(m)};
}

bool Enlace::Enviar(const Bytes& datos) {
  Bytes m = {static_cast<uint8_t>(datos.size() >> 8), static_cast<uint8_t>(datos.size() & 0xFF)};
  m.insert(m.end(), datos.begin(), datos.end());
  return escribirTodo(fd_, m);
}

}  // namespace emulador
